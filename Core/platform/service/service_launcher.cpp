/*
 * Starts a service program two ways. LaunchDetached builds the exec arrays, opens a pid pipe and a
 * release pipe, and forks a middle child that calls setsid, forks the final process, writes its
 * pid up the pid pipe and exits. The caller reaps the middle child, runs before_release with the
 * pid, then writes or withholds the release byte that the final process waits for before it sets
 * up and calls execve. ExecInPlace does the same setup in the calling process.
 */
#include "Core/platform/service/service_launcher.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "Core/platform/process/pipe_write.h"

namespace kestrune::platform {
namespace {

// The plan as the C arrays execve wants, built before any fork.
class ExecArrays {
 public:
  // The pointers borrow the plan's strings, so the plan must outlive the arrays; building them
  // before fork keeps allocation out of the children.
  explicit ExecArrays(const LaunchPlan& plan) {
    for (const auto& arg : plan.argv) argv_.push_back(const_cast<char*>(arg.c_str()));
    argv_.push_back(nullptr);
    for (const auto& entry : plan.envp) envp_.push_back(const_cast<char*>(entry.c_str()));
    envp_.push_back(nullptr);
  }
  char* const* argv() const { return argv_.data(); }
  char* const* envp() const { return envp_.data(); }

 private:
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

// Signal mask and actions as a freshly started program expects them.
void ResetSignals() noexcept {
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  struct sigaction action{};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (signal_number == SIGKILL || signal_number == SIGSTOP) continue;
    ::sigaction(signal_number, &action, nullptr);  // EINVAL for glibc's own: fine
  }
}

// The final process of LaunchDetached. Only async-signal-safe calls.
[[noreturn]] void RunReleasedProgram(int release_fd, const char* program, char* const* argv,
                                     char* const* envp, const char* working_directory) noexcept {
  // Blocks until the caller writes the byte or closes the pipe; a close reads 0 and the process
  // exits 127 without running the program.
  char go = 0;
  ssize_t n;
  do {
    n = ::read(release_fd, &go, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) ::_exit(127);
  // Each step that fails exits 127, so the program never runs in a half-prepared process.
  if (::chdir(working_directory) != 0) ::_exit(127);
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd < 0) ::_exit(127);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::dup2(null_fd, fd) < 0) ::_exit(127);
  }
  ::close_range(3, ~0U, 0);
  // execve keeps the signal mask and ignored dispositions, so the caller's blocked stop signals
  // would otherwise reach the program.
  ResetSignals();
  ::execve(program, argv, envp);
  ::_exit(127);
}

// Loops over short and interrupted reads; end of file before all bytes of the pid gives false.
bool ReadPid(int fd, pid_t& pid) {
  char* out = reinterpret_cast<char*>(&pid);
  std::size_t done = 0;
  while (done < sizeof pid) {
    const ssize_t n = ::read(fd, out + done, sizeof pid - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes the release byte. A final process killed before it read gives
// EPIPE, never a SIGPIPE that ends the caller.
int WriteReleaseByte(int fd) {
  const char go = 1;
  const ssize_t n = WriteWithoutSigpipe(fd, &go, 1);
  if (n == 1) return 0;
  // A zero-byte write, or a failure without errno, is reported as EPIPE.
  return n < 0 && errno != 0 ? errno : EPIPE;
}

}  // namespace

int LaunchDetached(const LaunchPlan& plan, const std::function<bool(int pid)>& before_release) {
  const ExecArrays arrays(plan);
  const char* program = plan.program.c_str();
  const char* working_directory = plan.working_directory.c_str();

  int pid_pipe[2];
  int release_pipe[2];
  // O_CLOEXEC keeps these ends out of any program that another thread execs meanwhile.
  if (::pipe2(pid_pipe, O_CLOEXEC) != 0) return errno;
  if (::pipe2(release_pipe, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(pid_pipe[0]);
    ::close(pid_pipe[1]);
    return error;
  }

  const pid_t middle = ::fork();
  if (middle < 0) {
    const int error = errno;
    for (int fd : {pid_pipe[0], pid_pipe[1], release_pipe[0], release_pipe[1]}) ::close(fd);
    return error;
  }
  if (middle == 0) {
    // Middle child: a new session, then the final process, then gone.
    ::close(pid_pipe[0]);
    ::close(release_pipe[1]);
    // When the middle child fails here or at the fork, the pid pipe closes empty and the caller
    // returns ECHILD.
    if (::setsid() < 0) ::_exit(1);
    const pid_t final_pid = ::fork();
    if (final_pid < 0) ::_exit(1);
    if (final_pid == 0) {
      ::close(pid_pipe[1]);
      RunReleasedProgram(release_pipe[0], program, arrays.argv(), arrays.envp(),
                         working_directory);
    }
    const char* bytes = reinterpret_cast<const char*>(&final_pid);
    std::size_t done = 0;
    while (done < sizeof final_pid) {
      const ssize_t n = ::write(pid_pipe[1], bytes + done, sizeof final_pid - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }

  ::close(pid_pipe[1]);
  ::close(release_pipe[0]);
  pid_t final_pid = 0;
  const bool have_pid = ReadPid(pid_pipe[0], final_pid);
  ::close(pid_pipe[0]);
  int status = 0;
  // Reaping the middle child, which exits right after writing the pid, leaves the final process
  // with no parent here.
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  // Without a positive pid nothing is released; closing the pipe below ends any final process
  // still waiting.
  if (!have_pid || final_pid <= 0) {
    error = ECHILD;
  } else if (!before_release(static_cast<int>(final_pid))) {
    error = ECANCELED;
  } else {
    error = WriteReleaseByte(release_pipe[1]);
  }
  // Closing without the byte makes a waiting final process exit.
  ::close(release_pipe[1]);
  return error;
}

int ExecInPlace(const LaunchPlan& plan) {
  const ExecArrays arrays(plan);
  // chdir comes first so its failure leaves the process unchanged; after close_range, a failed
  // execve returns with descriptors above 2 already closed.
  if (::chdir(plan.working_directory.c_str()) != 0) return errno;
  ::close_range(3, ~0U, 0);
  ResetSignals();
  ::execve(plan.program.c_str(), arrays.argv(), arrays.envp());
  return errno;
}

}  // namespace kestrune::platform
