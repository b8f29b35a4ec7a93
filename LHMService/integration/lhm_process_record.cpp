/*
 * Keeps a process-wide record of companion process ids and their pidfds, guarded by one mutex.
 * Each pidfd is also copied into a signal-safe set, so the console-control handler can kill
 * through it without taking the mutex.
 */
#include "LHMService/integration/lhm_process_record.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "Core/platform/process/child_process.h"
#include "Core/platform/process/console_control.h"

namespace kestrune::hardware {
namespace {

// An id may be recorded without a pidfd; such a process is tracked but cannot be killed here.
struct ProcessRecord {
  std::mutex mutex;  // RecordedLHMProcessIdsMutex
  std::set<std::uint32_t> ids;  // RecordedLHMProcessIds; guarded by mutex
  std::map<std::uint32_t, platform::UniqueFd> pidfds;  // guarded by mutex
};

// Created during static initialisation and destroyed by an exit handler
// registered before the clean-up, so the clean-up always finds it.
ProcessRecord* g_record = nullptr;

// Zero-initialised, so the signal handler can read it at any time.
constinit platform::SignalSafePidfdSet g_signal_mirror;

void DestroyRecord() {
  delete g_record;
  g_record = nullptr;
}

// Runs during static initialisation. Exit handlers run in reverse order of registration, so
// KillRecordedLHMProcesses runs before DestroyRecord and still finds the record.
[[maybe_unused]] const bool g_record_installed = [] {
  g_record = new ProcessRecord;
  std::atexit(&DestroyRecord);
  std::atexit(&KillRecordedLHMProcesses);
  platform::InstallConsoleControlSignals(&LHMConsoleCtrlHandler);
  return true;
}();

}  // namespace

void RecordLHMProcess(std::uint32_t pid, platform::UniqueFd pidfd) {
  if (g_record == nullptr) return;
  std::lock_guard lock(g_record->mutex);
  // A pid that is already recorded keeps its existing entry and pidfd; the new one is not stored.
  if (!g_record->ids.insert(pid).second) return;
  if (pidfd.valid()) {
    // The mirror holds only the raw descriptor number, while the map owns the descriptor itself.
    g_signal_mirror.Add(pidfd.get());
    g_record->pidfds[pid] = std::move(pidfd);
  }
}

void ForgetLHMProcess(std::uint32_t pid) {
  if (g_record == nullptr) return;
  std::lock_guard lock(g_record->mutex);
  g_record->ids.erase(pid);
  if (auto it = g_record->pidfds.find(pid); it != g_record->pidfds.end()) {
    // The mirror drops the number before the owning entry is erased, so the handler never holds a
    // descriptor whose owner is gone.
    g_signal_mirror.Remove(it->second.get());
    g_record->pidfds.erase(it);
  }
}

std::vector<std::uint32_t> RecordedLHMProcessIds() {
  if (g_record == nullptr) return {};
  std::lock_guard lock(g_record->mutex);
  return std::vector<std::uint32_t>(g_record->ids.begin(), g_record->ids.end());
}

void KillRecordedLHMProcesses() {
  if (g_record == nullptr) return;
  std::lock_guard lock(g_record->mutex);
  // Ids without a pidfd are skipped here but still cleared below.
  for (std::uint32_t pid : g_record->ids) {
    const auto it = g_record->pidfds.find(pid);
    if (it == g_record->pidfds.end()) continue;
    platform::KillThroughPidfd(it->second.get());
    platform::KillThroughPidfd(it->second.get());
    g_signal_mirror.Remove(it->second.get());
  }
  g_record->ids.clear();
  g_record->pidfds.clear();
}

bool LHMConsoleCtrlHandler(std::uint32_t event) noexcept {
  switch (event) {
    case platform::kCtrlCEvent:
    case platform::kCtrlBreakEvent:
    case platform::kCtrlCloseEvent:
    case platform::kCtrlShutdownEvent:
      // KillAll reads only the mirror, never the mutex-guarded record, so it works even while
      // another thread holds the mutex.
      g_signal_mirror.KillAll();
      break;
    default:
      break;
  }
  // Every event, handled or not, returns false.
  return false;
}

}  // namespace kestrune::hardware
