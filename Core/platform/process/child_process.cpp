/*
 * Starts child programs with posix_spawn and tracks each one through a pidfd so that later status
 * checks, waits and kills reach only that child. SpawnSetup turns a SpawnRequest into file actions
 * and spawn attributes, and Spawn either gets a pidfd for the new pid or kills and reaps the child
 * at once. ExitCode, WaitForExit and Kill all work through that pidfd: ExitCode reaps the child on
 * its first sight of the end and caches the code, which the other two check before acting. The
 * file also builds explicit child environments, maps errno values to Windows error codes and sends
 * SIGKILL through a pidfd from signal-handler context.
 */
#include "Core/platform/process/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Core/platform/process/process_watch.h"

extern char** environ;

namespace kestrune::platform {
namespace {

// An ended-by-signal status is reported as this base plus the signal number, so SIGTERM (15) gives
// 143 and SIGKILL (9) gives 137.
constexpr int kSignalExitBase = 128;
// Dispositions that the parent set to ignore would otherwise survive exec, so these signals are
// reset to their default actions in the child.
constexpr int kDefaultSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD};
constexpr int kInheritedDescriptor = 3;  // where a request's inherited descriptor goes

// Owns the spawn attribute and file-action objects for one call.
class SpawnSetup {
 public:
  // Both objects are initialised before Prepare runs, so the destructor can always destroy them,
  // even when Prepare failed partway.
  explicit SpawnSetup(const SpawnRequest& request) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
    error_ = Prepare(request);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  int error() const { return error_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  int Prepare(const SpawnRequest& request) {
    if (int rc = posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0)) return rc;
    // File actions run in the order they are added, so these dup2 copies are made before the
    // closefrom below closes the original descriptors.
    if (request.output_fd) {
      // dup2 clears close-on-exec on the copies, so an O_CLOEXEC pipe end
      // reaches the child on 1 and 2 only.
      if (int rc = posix_spawn_file_actions_adddup2(&actions_, *request.output_fd, STDOUT_FILENO)) return rc;
      if (int rc = posix_spawn_file_actions_adddup2(&actions_, *request.output_fd, STDERR_FILENO)) return rc;
    } else {
      if (int rc = posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0)) return rc;
      if (int rc = posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0)) return rc;
    }
    int first_closed = kInheritedDescriptor;
    if (request.inherited_fd) {
      // Like the output descriptor, the copy loses close-on-exec; the
      // original, at 4 or above, is closed with the rest.
      if (int rc = posix_spawn_file_actions_adddup2(&actions_, *request.inherited_fd,
                                                    kInheritedDescriptor)) {
        return rc;
      }
      first_closed = kInheritedDescriptor + 1;
    }
    // In the child this closes every descriptor from first_closed upward: from 3 without an
    // inherited descriptor, or from 4 with one, which also closes the inherited original.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions_, first_closed)) return rc;
    if (!request.working_directory.empty()) {
      if (int rc = posix_spawn_file_actions_addchdir_np(&actions_, request.working_directory.c_str())) {
        return rc;
      }
    }
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal_number : kDefaultSignals) sigaddset(&defaults, signal_number);
    if (int rc = posix_spawnattr_setsigmask(&attributes_, &empty)) return rc;
    if (int rc = posix_spawnattr_setsigdefault(&attributes_, &defaults)) return rc;
    // SETSID puts the child in a new session, so signals sent to the parent's terminal or process
    // group do not reach it.
    const short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    return posix_spawnattr_setflags(&attributes_, flags);
  }

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
  int error_ = 0;
};

// The result points into `strings` and ends with a null entry, as posix_spawn expects, so
// `strings` must stay alive and unchanged while the pointers are used.
std::vector<char*> PointerArray(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

int ChildProcess::Spawn(const SpawnRequest& request, ChildProcess& child) {
  child.Reset();
  // Refused before any setup: at 3 the dup2 would be a no-op that keeps close-on-exec, and 0 to 2
  // are the standard descriptors.
  if (request.inherited_fd && *request.inherited_fd <= kInheritedDescriptor) return EINVAL;
  SpawnSetup setup(request);
  if (setup.error() != 0) return setup.error();

  // These copies give PointerArray the mutable strings it needs and keep the pointers valid until
  // posix_spawn returns.
  std::vector<std::string> argv = request.argv;
  std::vector<std::string> envp = request.envp;
  auto argv_pointers = PointerArray(argv);
  auto envp_pointers = PointerArray(envp);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, request.program.c_str(), setup.actions(), setup.attributes(),
                               argv_pointers.data(), envp_pointers.data());
  if (rc != 0) return rc;

  // The child stays our unreaped zombie until we wait for it, so the pidfd
  // cannot miss it even when it has exited already.
  ProcessWatch watch = WatchProcess(pid);
  if (!watch.pidfd.valid()) {
    // Without a pidfd the child cannot be tracked safely; end it at once,
    // while its id is certainly still ours.
    ::kill(pid, SIGKILL);
    // Reaps the killed child and retries only when waitpid is interrupted, so no zombie is left
    // behind.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return watch.error;
  }
  child.pid_ = pid;
  child.pidfd_ = std::move(watch.pidfd);
  return 0;
}

std::optional<int> ChildProcess::ExitCode() {
  // Once a code is cached the child is already reaped, so waitid is not called again. Without a
  // pidfd, the cached value (or nothing) is returned.
  if (exit_code_ || !pidfd_.valid()) return exit_code_;
  siginfo_t info;
  std::memset(&info, 0, sizeof(info));
  int rc;
  do {
    // WNOHANG makes the call return at once. Without WNOWAIT, a successful call that finds an
    // ended child also reaps it.
    rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG);
  } while (rc < 0 && errno == EINTR);
  // With WNOHANG and a running child, waitid succeeds without filling info, so the zeroed si_pid
  // shows that the child has not ended.
  if (rc < 0 || info.si_pid == 0) return std::nullopt;  // still running
  exit_code_ = info.si_code == CLD_EXITED ? info.si_status : kSignalExitBase + info.si_status;
  return exit_code_;
}

int ChildProcess::Kill() {
  if (!pidfd_.valid()) return EBADF;
  // A reaped child is gone, so no signal is sent.
  if (exit_code_) return ESRCH;
  return KillThroughPidfd(pidfd_.get());
}

bool ChildProcess::WaitForExit(std::chrono::milliseconds timeout) {
  // With no child held, nothing is left to wait for.
  if (!pidfd_.valid()) return true;
  if (exit_code_) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (ExitCode()) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{pidfd_.get(), POLLIN, 0};
    // The pidfd becomes readable when the child ends. The loop then goes back to ExitCode, which
    // reaps the child and returns true. An EINTR, or the timeout running out, also leads back to
    // the top.
    const int rc = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno != EINTR) return ExitCode().has_value();
  }
}

UniqueFd ChildProcess::DuplicatePidfd() const {
  if (!pidfd_.valid()) return UniqueFd();
  // F_DUPFD_CLOEXEC gives the lowest free descriptor and sets close-on-exec on it, so the copy is
  // not passed on to later children.
  return UniqueFd(::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0));
}

void ChildProcess::Reset() {
  pid_ = 0;
  pidfd_.reset();
  exit_code_.reset();
}

std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> entries;
  // Entries without '=' are dropped. Overridden names are skipped here and added at the end in the
  // map's sorted order: with PATH=/bin in environ and {PATH: /x} as overrides, only PATH=/x
  // appears, and it comes last.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    if (equals == nullptr) continue;
    const std::string name(*entry, static_cast<std::size_t>(equals - *entry));
    if (overrides.count(name) != 0) continue;
    entries.emplace_back(*entry);
  }
  for (const auto& [name, value] : overrides) entries.push_back(name + "=" + value);
  return entries;
}

std::uint32_t WindowsErrorFromErrno(int error_number) {
  switch (error_number) {
    // EPERM maps to the same code as EACCES, and ENOTDIR to the same code as ENOENT.
    case EACCES:
    case EPERM:
      return 5;  // ERROR_ACCESS_DENIED
    case ENOENT:
    case ENOTDIR:
      return 2;  // ERROR_FILE_NOT_FOUND
    case ENOEXEC:
      return 193;  // ERROR_BAD_EXE_FORMAT
    case ENOMEM:
      return 8;  // ERROR_NOT_ENOUGH_MEMORY
    default:
      return static_cast<std::uint32_t>(error_number);
  }
}

int KillThroughPidfd(int pidfd) noexcept {
  // errno is saved and restored so that a call from a signal handler leaves the interrupted code's
  // errno unchanged. The failure code is read before the restore.
  const int saved = errno;
  const long rc = ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  const int result = rc == 0 ? 0 : errno;
  errno = saved;
  return result;
}

}  // namespace kestrune::platform
