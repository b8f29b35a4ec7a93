/*
 * Launches child processes for tests and reports how they ended. RunProgram builds the child's
 * environment with MergedEnvironment, spawns the program with stdin on /dev/null and stdout and
 * stderr sharing one pipe, drains that pipe, then reaps the child. RunWithFileSizeLimit instead
 * forks and runs a callback under RLIMIT_FSIZE, and ReapedChildPid forks a child that exits at
 * once.
 */
#include "tests/support/run_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace kestrune::testing {

std::vector<std::string> MergedEnvironment(
    const std::map<std::string, std::optional<std::string>>& environment) {
  // Keyed by name in a std::map, so a variable set twice keeps its last value and the entries come
  // out sorted by name; an environ entry without '=' is dropped.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq == nullptr) continue;
    merged[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
  }
  for (const auto& [name, value] : environment) {
    if (value) {
      merged[name] = *value;
    } else {
      merged.erase(name);
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : merged) env_strings.push_back(name + "=" + value);
  return env_strings;
}

ProgramResult RunProgram(const std::filesystem::path& program,
                         const std::vector<std::string>& args,
                         const std::map<std::string, std::optional<std::string>>& environment) {
  std::vector<std::string> env_strings = MergedEnvironment(environment);
  std::vector<char*> envp;
  // These pointers point into env_strings and argv_strings, which must stay alive and unchanged
  // until posix_spawn has run.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings{program.string()};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child; the dup2 actions give it fresh stdout and
  // stderr descriptors without that flag.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // After spawning, the parent drops the file actions and its own copy of the write end, so the
  // read loop below sees end of file once the child and its descendants close theirs.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    throw std::runtime_error("posix_spawn failed: " + std::string(std::strerror(rc)));
  }

  ProgramResult result;
  char buffer[4096];
  // The pipe is drained before waitpid, because a child writing more than the pipe buffer holds
  // would otherwise block and never exit.
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

pid_t ReapedChildPid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

ChildOutcome RunWithFileSizeLimit(std::uint64_t limit_bytes, const std::function<int()>& body) {
  const pid_t child = ::fork();
  // A failed fork returns the default outcome: exit_code -1 and signal 0.
  if (child < 0) return {};
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{static_cast<rlim_t>(limit_bytes), static_cast<rlim_t>(limit_bytes)};
    // 254 marks a failed setrlimit and 255 an exception from body; only the low 8 bits of the exit
    // value survive, so a body returning 256 reads as 0.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(254);
    int result = 255;
    try {
      result = body();
    } catch (...) {
    }
    // _exit: the child must not run the test's exit handlers or flush its
    // copy of the parent's stdio buffers.
    ::_exit(result);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return {};
  }
  ChildOutcome outcome;
  if (WIFEXITED(status)) {
    outcome.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.signal = WTERMSIG(status);
  }
  return outcome;
}

}  // namespace kestrune::testing
