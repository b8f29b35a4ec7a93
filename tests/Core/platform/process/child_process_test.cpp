/*
 * Tests ChildProcess on Linux. It covers exit codes, exec failures returned by Spawn as errno
 * values, and the child's environment, working directory, session and descriptor table. It also
 * checks that a single inherited descriptor is passed as the child's fd 3, and that the child can
 * be killed through a duplicated pidfd. Request builds a SpawnRequest with argv[0] set to the
 * program path, an environment from EnvironmentWith({}) and "/" as the working directory; the
 * tests then change individual fields. The child is observed through /proc.
 */
#include "Core/platform/process/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Core/platform/process/pipe_write.h"
#include "tests/support/temp_dir.h"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;
using testing::BinaryDir;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

SpawnRequest Request(const fs::path& program, std::vector<std::string> args = {}) {
  SpawnRequest request;
  request.program = program;
  request.argv.push_back(program.string());
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  request.envp = EnvironmentWith({});
  request.working_directory = "/";
  return request;
}

fs::path InheritedFdChild() { return BinaryDir() / "bin" / "kestrune_inherited_fd_child"; }

// Keeps only NUL-terminated entries, so "a\0b" gives {"a"}; each entry in /proc/<pid>/environ ends
// in a NUL.
std::vector<std::string> SplitNul(const std::string& text) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : text) {
    if (c == '\0') {
      parts.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  return parts;
}

TEST(ChildProcessTest, ExitCodeIsStatusOr128PlusSignal) {
  ChildProcess ok;
  ASSERT_EQ(ChildProcess::Spawn(Request("/usr/bin/true"), ok), 0);
  ASSERT_TRUE(ok.WaitForExit(std::chrono::seconds(10)));
  EXPECT_EQ(ok.ExitCode(), 0);

  ChildProcess failing;
  ASSERT_EQ(ChildProcess::Spawn(Request("/usr/bin/false"), failing), 0);
  ASSERT_TRUE(failing.WaitForExit(std::chrono::seconds(10)));
  EXPECT_EQ(failing.ExitCode(), 1);

  ChildProcess sleeper;
  ASSERT_EQ(ChildProcess::Spawn(Request("/usr/bin/sleep", {"30"}), sleeper), 0);
  // ExitCode stays empty while the child runs.
  EXPECT_EQ(sleeper.ExitCode(), std::nullopt);
  EXPECT_FALSE(sleeper.WaitForExit(std::chrono::milliseconds(20)));
  EXPECT_EQ(sleeper.Kill(), 0);
  ASSERT_TRUE(sleeper.WaitForExit(std::chrono::seconds(10)));
  EXPECT_EQ(sleeper.ExitCode(), 128 + SIGKILL);
  EXPECT_EQ(sleeper.Kill(), ESRCH) << "a reaped child is never signalled again";
}

TEST(ChildProcessTest, ReportsExecFailuresAsErrno) {
  TempDir dir("kestrune-spawn");
  const fs::path not_executable = dir / "plain";
  WriteFile(not_executable, "#!/bin/sh\nexit 0\n");
  // Mode 0644 removes the execute bits, so exec fails with EACCES, while the executable plain text
  // below has no "#!" line and gives ENOEXEC.
  fs::permissions(not_executable, fs::perms(0644));
  const fs::path not_a_program = dir / "text";
  WriteFile(not_a_program, "just text\n");
  fs::permissions(not_a_program, fs::perms(0755));

  const struct {
    fs::path program;
    int error;
  } cases[] = {
      {dir / "missing", ENOENT},
      {not_executable, EACCES},
      {not_a_program, ENOEXEC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    ChildProcess child;
    EXPECT_EQ(ChildProcess::Spawn(Request(c.program), child), c.error);
    // A failed Spawn leaves the ChildProcess invalid.
    EXPECT_FALSE(child.valid());
  }
}

TEST(ChildProcessTest, ChildGetsExplicitEnvironmentFolderAndOnlyNullDescriptors) {
  TempDir dir("kestrune-spawn");
  // A descriptor without close-on-exec that the child must not inherit.
  const int leaked = ::dup(STDOUT_FILENO);
  ASSERT_GE(leaked, 0);

  SpawnRequest request = Request("/usr/bin/sleep", {"30"});
  request.envp = EnvironmentWith({{"KESTRUNE_SPAWN_TEST", "yes"}, {"PATH", "/nowhere"}});
  request.working_directory = dir.path();
  ChildProcess child;
  ASSERT_EQ(ChildProcess::Spawn(request, child), 0);
  ::close(leaked);
  const std::string proc = "/proc/" + std::to_string(child.pid());

  // Right after the exec the new image's environment may not be readable
  // yet; it appears within moments.
  auto environ_entries = SplitNul(ReadFile(proc + "/environ"));
  // Polls up to 200 times at 5 ms, about one second in all.
  for (int tries = 0; environ_entries.empty() && tries < 200; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    environ_entries = SplitNul(ReadFile(proc + "/environ"));
  }
  EXPECT_NE(std::find(environ_entries.begin(), environ_entries.end(), "KESTRUNE_SPAWN_TEST=yes"),
            environ_entries.end());
  EXPECT_NE(std::find(environ_entries.begin(), environ_entries.end(), "PATH=/nowhere"),
            environ_entries.end());
  // Exactly one PATH entry: the given PATH takes the place of any other rather than being added
  // next to it.
  EXPECT_EQ(std::count_if(environ_entries.begin(), environ_entries.end(),
                          [](const std::string& e) { return e.rfind("PATH=", 0) == 0; }),
            1);
  // Spawn does not set the requested variables in this process.
  EXPECT_EQ(getenv("KESTRUNE_SPAWN_TEST"), nullptr) << "our own environment is untouched";
  EXPECT_EQ(fs::read_symlink(proc + "/cwd"), dir.path());

  // The program opens files of its own while it starts (locale data); an
  // inherited descriptor would stay, so wait until the starting is over.
  std::vector<std::pair<std::string, fs::path>> descriptors;
  for (int tries = 0; tries < 200; ++tries) {
    descriptors.clear();
    for (const auto& entry : fs::directory_iterator(proc + "/fd")) {
      std::error_code ec;
      descriptors.emplace_back(entry.path().filename().string(), fs::read_symlink(entry.path(), ec));
    }
    std::sort(descriptors.begin(), descriptors.end());
    // After 200 tries without reaching three entries, the comparison below still runs and reports
    // what was seen.
    if (descriptors.size() == 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(descriptors, (std::vector<std::pair<std::string, fs::path>>{
                             {"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}}));
  // getsid returning the child's own pid means the child leads its own session.
  EXPECT_EQ(::getsid(child.pid()), child.pid()) << "own session";

  EXPECT_EQ(child.Kill(), 0);
  EXPECT_TRUE(child.WaitForExit(std::chrono::seconds(10)));
}

TEST(ChildProcessTest, InheritedDescriptorIsTheChildsFourthAndLast) {
  TempDir dir("kestrune-spawn");
  int ends[2];
  // Both ends are close-on-exec, so they reach the child only through inherited_fd.
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd write_end(ends[1]);
  // Moved up as callers do, so that the copy onto 3 is never a no-op.
  UniqueFd read_end(::fcntl(ends[0], F_DUPFD_CLOEXEC, 10));
  ::close(ends[0]);
  ASSERT_GE(read_end.get(), 10);
  // A descriptor without close-on-exec that the child must not inherit.
  const int leaked = ::dup(STDOUT_FILENO);
  ASSERT_GE(leaked, 0);

  const fs::path report = dir / "report";
  SpawnRequest request = Request(InheritedFdChild(), {report.string()});
  request.inherited_fd = read_end.get();
  ChildProcess child;
  ASSERT_EQ(ChildProcess::Spawn(request, child), 0);
  ::close(leaked);
  // Closing our copy leaves the child as the only reader, so if it exits early the writes below
  // fail instead of blocking.
  read_end.reset();

  // More than a pipe holds, every byte value included: the child reads
  // while this side writes, up to the end of file the close gives it.
  std::string blob(200000, '\0');
  // 7 has no common factor with 256, so i * 7 runs through all 256 byte values, NUL included.
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 7);
  std::size_t written = 0;
  while (written < blob.size()) {
    const ssize_t n =
        WriteWithoutSigpipe(write_end.get(), blob.data() + written, blob.size() - written);
    ASSERT_GT(n, 0) << std::strerror(errno);
    written += static_cast<std::size_t>(n);
  }
  // Closing the only write end gives the child its end of file.
  write_end.reset();

  ASSERT_TRUE(child.WaitForExit(std::chrono::seconds(20)));
  EXPECT_EQ(child.ExitCode(), 0);
  const std::string text = ReadFile(report);
  const std::size_t line_end = text.find('\n');
  ASSERT_NE(line_end, std::string::npos) << text;
  // The child's first line lists its open descriptors; "0 1 2 3" shows the inherited one arrived
  // as 3 and nothing else leaked. The rest of the report must equal the blob byte for byte.
  EXPECT_EQ(text.substr(0, line_end), "0 1 2 3");
  EXPECT_TRUE(text.compare(line_end + 1, std::string::npos, blob) == 0)
      << "the child read " << text.size() - line_end - 1 << " of " << blob.size() << " bytes";
}

TEST(ChildProcessTest, RefusesAnInheritedDescriptorBelowFour) {
  // Each of these values, 3 included, is refused with EINVAL and leaves the ChildProcess invalid.
  for (int fd : {0, 2, 3}) {
    SCOPED_TRACE(fd);
    SpawnRequest request = Request("/usr/bin/true");
    request.inherited_fd = fd;
    ChildProcess child;
    EXPECT_EQ(ChildProcess::Spawn(request, child), EINVAL);
    EXPECT_FALSE(child.valid());
  }
}

TEST(ChildProcessTest, DuplicatedPidfdKillsFromElsewhere) {
  ChildProcess child;
  ASSERT_EQ(ChildProcess::Spawn(Request("/usr/bin/sleep", {"30"}), child), 0);
  // The copy is a separate UniqueFd that refers to the same child.
  UniqueFd copy = child.DuplicatePidfd();
  ASSERT_TRUE(copy.valid());
  // The kill goes through the copy, while the original object still reaps the child and reports
  // 128 + SIGKILL.
  EXPECT_EQ(KillThroughPidfd(copy.get()), 0);
  ASSERT_TRUE(child.WaitForExit(std::chrono::seconds(10)));
  EXPECT_EQ(child.ExitCode(), 128 + SIGKILL);
}

}  // namespace
}  // namespace kestrune::platform
