#include "Core/platform/process/captured_run.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Core/platform/process/child_process.h"
#include "Core/platform/base/unique_fd.h"

namespace kestrune::platform {
namespace {

constexpr std::size_t kChunkBytes = 4095;

int RemainingMs(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

void KillAndReap(ChildProcess& child) {
  child.Kill();
  // SIGKILL cannot be caught; the wait ends as soon as the kernel reaps.
  while (!child.WaitForExit(std::chrono::milliseconds(1000))) {
  }
}

}  // namespace

CapturedRunResult RunCaptured(const std::filesystem::path& program,
                              const std::vector<std::string>& argv,
                              const std::vector<std::string>& envp,
                              const CapturedRunLimits& limits) {
  CapturedRunResult result;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    result.spawn_error = errno;
    return result;
  }
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);

  const auto deadline = std::chrono::steady_clock::now() + limits.deadline;
  SpawnRequest request;
  request.program = program;
  request.argv = argv;
  request.envp = envp;
  request.output_fd = write_end.get();
  ChildProcess child;
  result.spawn_error = ChildProcess::Spawn(request, child);
  write_end.reset();  // the child holds the only write end now
  if (result.spawn_error != 0) {
    return result;
  }

  char buffer[kChunkBytes];
  for (;;) {
    const int wait_ms = RemainingMs(deadline);
    if (wait_ms == 0) {
      result.timed_out = true;
      break;
    }
    pollfd entry{read_end.get(), POLLIN, 0};
    const int ready = ::poll(&entry, 1, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      continue;  // the deadline check above ends the loop
    }
    const ssize_t count = ::read(read_end.get(), buffer, sizeof(buffer));
    if (count < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (count == 0) {
      break;  // every write end is closed
    }
    const auto* nul = static_cast<const char*>(std::memchr(buffer, '\0', static_cast<std::size_t>(count)));
    const std::size_t kept = nul != nullptr ? static_cast<std::size_t>(nul - buffer)
                                            : static_cast<std::size_t>(count);
    result.output.append(buffer, kept);
    if (result.output.size() > limits.output_cap) {
      result.overflowed = true;
      break;
    }
  }

  if (result.timed_out || result.overflowed) {
    KillAndReap(child);
  } else if (!child.WaitForExit(std::chrono::milliseconds(RemainingMs(deadline)))) {
    // The output closed but the child lingers (a grandchild may hold the
    // pipe no longer, yet the child itself does not end).
    result.timed_out = true;
    KillAndReap(child);
  }
  result.exit_code = child.ExitCode().value_or(-1);
  return result;
}

}  // namespace kestrune::platform
