#pragma once

#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <thread>

namespace kestrune::testing {

// Waits (in real time) for the child `pid` of this process to end and reaps
// it: its exit code, 128 + the signal that ended it, or nothing on time-out
// or when `pid` is not a child. Tests that make themselves a child
// subreaper use it for the services they start, which are double-forked.
inline std::optional<int> ReapChild(int pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    }
    if (r < 0) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

}  // namespace kestrune::testing
