#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Core/platform/base/unique_fd.h"

namespace kestrune::platform {

// What to start: the program (never searched on PATH), its full argv
// (argv[0] included), an explicit environment of "NAME=value" entries and
// the child's working folder. With `output_fd` set, the child's
// descriptors 1 and 2 are that descriptor (say the write end of a pipe)
// instead of /dev/null; descriptor 0 stays /dev/null.
//
// With `inherited_fd` set, that descriptor becomes the child's descriptor 3
// (say the read end of a pipe a program reads its instructions from). It
// must be 4 or above, or Spawn refuses with EINVAL: at 3 the copy would be a
// no-op that keeps close-on-exec, and 0 to 2 are the child's standard
// descriptors. Callers move it there with fcntl(F_DUPFD_CLOEXEC, 10), so
// this process never leaks it to another child.
struct SpawnRequest {
  std::filesystem::path program;
  std::vector<std::string> argv;
  std::vector<std::string> envp;
  std::filesystem::path working_directory;
  std::optional<int> output_fd = std::nullopt;
  std::optional<int> inherited_fd = std::nullopt;
};

// A child process this process started, held through a pidfd so that
// checks, waits and kills can never reach an unrelated process that reused
// its id. The child stays a zombie until this object reaps it, so nothing
// else in the process may reap children it did not start (no waitpid(-1),
// no SIGCHLD set to SIG_IGN).
//
// The child starts in its own session, with an empty signal mask and
// SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE and SIGCHLD at their default
// actions, /dev/null on descriptors 0 to 2 (or the request's output
// descriptor on 1 and 2), the request's inherited descriptor on 3 when it
// names one, and no other descriptor inherited. No shell and no fork are
// involved (posix_spawn).
//
// Threading: not synchronised; one owner at a time. DuplicatePidfd's result
// may be used from any thread, including a signal handler.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() = default;
  ChildProcess(ChildProcess&&) noexcept = default;
  ChildProcess& operator=(ChildProcess&&) noexcept = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `request` into `child`. Returns 0, or the errno of the failure
  // (posix_spawn reports exec failures such as EACCES or ENOEXEC this way;
  // EINVAL for an inherited descriptor below 4).
  static int Spawn(const SpawnRequest& request, ChildProcess& child);

  // True while this object holds a child (running or ended).
  bool valid() const { return pid_ != 0; }
  int pid() const { return pid_; }

  // Nothing while the child runs; once it ended, its exit status, or 128 +
  // the number of the signal that ended it. The first call that sees the
  // end reaps the child; the code is kept.
  std::optional<int> ExitCode();

  // Sends SIGKILL through the pidfd. Returns 0 or the errno (ESRCH once the
  // child was reaped).
  int Kill();

  // Waits until the child ended or `timeout` passed, then reaps it. True
  // when it ended.
  bool WaitForExit(std::chrono::milliseconds timeout);

  // A second descriptor of the child's pidfd, for a record kept elsewhere.
  UniqueFd DuplicatePidfd() const;

  // Forgets the child (closing the pidfd) without waiting for it.
  void Reset();

 private:
  int pid_ = 0;
  UniqueFd pidfd_;
  std::optional<int> exit_code_;
};

// This process's environment with `overrides` replacing or adding entries,
// as "NAME=value" strings, for a child's explicit environment. The process
// environment itself is never changed: setenv races with getenv on other
// threads.
std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string>& overrides);

// The Windows system error code a spawn or kill errno is reported with
// (EACCES -> 5, ENOENT -> 2, ENOEXEC -> 193, ENOMEM -> 8; other values
// pass through).
std::uint32_t WindowsErrorFromErrno(int error_number);

// SIGKILL through a pidfd. Async-signal-safe; returns 0 or the errno.
int KillThroughPidfd(int pidfd) noexcept;

}  // namespace kestrune::platform
