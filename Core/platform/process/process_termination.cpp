#include "Core/platform/process/process_termination.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "Core/platform/base/ascii_case.h"
#include "Core/platform/process/child_process.h"
#include "Core/platform/process/process_identity.h"
#include "Core/platform/process/process_watch.h"

namespace kestrune::platform {
namespace {

// How often an ended process is looked for while waiting.
constexpr auto kEndedPoll = std::chrono::milliseconds(10);
constexpr std::string_view kWindowsProgramSuffix = ".exe";

// True once the process the pidfd holds has ended (zombies included).
bool PidfdShowsEnd(int pidfd) {
  pollfd entry{pidfd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&entry, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

void WaitUntilEnded(int pidfd, std::chrono::milliseconds wait_limit, const Clock& clock) {
  const Clock::SteadyTime deadline = clock.SteadyNow() + wait_limit;
  while (!PidfdShowsEnd(pidfd) && clock.SteadyNow() < deadline) clock.SleepFor(kEndedPoll);
}

// Signals the process `seen` names and waits for it. False when it runs
// but could not be held or signalled.
bool EndProcess(const ProcessToken& seen, std::chrono::milliseconds wait_limit,
                const Clock& clock) {
  const ProcessWatch watch = WatchProcess(static_cast<int>(seen.pid));
  if (!watch.pidfd) return watch.error == ESRCH;
  // Held now: from here on the pid cannot pass to another process.
  if (!IsSameLiveProcess(static_cast<int>(seen.pid), seen.start_time)) return true;
  const int error = KillThroughPidfd(watch.pidfd.get());
  if (error == ESRCH) return true;
  if (error != 0) return false;
  WaitUntilEnded(watch.pidfd.get(), wait_limit, clock);
  return true;
}

}  // namespace

bool EndProcessesByName(std::string_view name, std::chrono::milliseconds wait_limit,
                        const ProcessSource& source, const Clock& clock) {
  const auto snapshot = source.Snapshot();
  if (!snapshot) return false;
  const std::string wanted = ToLowerAscii(name);
  std::string stem;
  if (wanted.size() > kWindowsProgramSuffix.size() && wanted.ends_with(kWindowsProgramSuffix)) {
    stem = wanted.substr(0, wanted.size() - kWindowsProgramSuffix.size());
  }
  const auto own_pid = static_cast<std::uint32_t>(::getpid());
  bool all_signalled = true;
  for (const ProcessSnapshotEntry& entry : *snapshot) {
    // Pid 0 is the snapshot's synthetic idle entry.
    if (entry.token.pid == 0 || entry.token.pid == own_pid || wanted.empty()) continue;
    const std::string seen = ToLowerAscii(entry.exe_name);
    if (seen != wanted && (stem.empty() || seen != stem)) continue;
    if (!EndProcess(entry.token, wait_limit, clock)) all_signalled = false;
  }
  return all_signalled;
}

}  // namespace kestrune::platform
