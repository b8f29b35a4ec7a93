/*
 * Tests RunCaptured, which runs a program with a given argv and environment and returns its
 * combined stdout and stderr, its exit code, and flags for timeout, output overflow and spawn
 * failure. Shell wraps "/bin/sh -c" with a fixed two-entry environment and optional limits. The
 * last test also checks the mapping from errno values to Windows error codes.
 */
#include "Core/platform/process/captured_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "Core/platform/process/child_process.h"

namespace kestrune::platform {
namespace {

using std::chrono::milliseconds;

const std::vector<std::string> kEnvironment = {"PATH=/usr/bin:/bin", "LC_ALL=C"};

CapturedRunResult Shell(const std::string& script, CapturedRunLimits limits = {}) {
  return RunCaptured("/bin/sh", {"sh", "-c", script}, kEnvironment, limits);
}

TEST(CapturedRunTest, CollectsBothStreamsAndTheExitCode) {
  const CapturedRunResult result = Shell("printf out; printf err >&2; exit 3");
  EXPECT_EQ(result.spawn_error, 0);
  EXPECT_EQ(result.exit_code, 3);
  // Both streams land in one buffer in the order written, here "out" then "err".
  EXPECT_EQ(result.output, "outerr");
  EXPECT_FALSE(result.timed_out || result.overflowed);
}

TEST(CapturedRunTest, ChildSeesTheFixedEnvironmentAndOnlyThreeDescriptors) {
  const CapturedRunResult result = Shell("env | sort; ls /proc/self/fd; readlink /proc/self/fd/0");
  EXPECT_EQ(result.exit_code, 0);
  // Only the given entries (the shell adds PWD and friends of its own).
  EXPECT_NE(result.output.find("LC_ALL=C\n"), std::string::npos);
  EXPECT_EQ(result.output.find("HOME="), std::string::npos);
  // 0, 1, 2 and the listing's own descriptor (3) only.
  EXPECT_NE(result.output.find("0\n1\n2\n3\n/dev/null\n"), std::string::npos) << result.output;
}

TEST(CapturedRunTest, KeepsEachChunkUpToItsFirstNul) {
  const CapturedRunResult result = Shell("printf 'ab\\000cd'");
  // For "ab\0cd", the NUL and everything after it in that chunk are dropped, leaving "ab".
  EXPECT_EQ(result.output, "ab");
}

TEST(CapturedRunTest, KillsAHungChildAtTheDeadline) {
  const auto start = std::chrono::steady_clock::now();
  CapturedRunLimits limits;
  limits.deadline = milliseconds(300);
  const CapturedRunResult result = Shell("printf started; exec sleep 60", limits);
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.output, "started");
  // The kill is reported as 128 plus the signal number, and SIGKILL is 9.
  EXPECT_EQ(result.exit_code, 128 + 9);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(CapturedRunTest, StopsAFloodAtTheCap) {
  CapturedRunLimits limits;
  limits.output_cap = 100000;
  const CapturedRunResult result = RunCaptured("/usr/bin/yes", {"yes"}, kEnvironment, limits);
  EXPECT_TRUE(result.overflowed);
  EXPECT_GT(result.output.size(), 100000u);
  // The bounds let the output pass the 100000-byte cap by 1 to 4095 bytes before the flood is
  // stopped.
  EXPECT_LE(result.output.size(), 100000u + 4095u);
  EXPECT_EQ(result.exit_code, 128 + 9);
}

TEST(CapturedRunTest, ReportsASpawnFailure) {
  const CapturedRunResult result = RunCaptured("/no/such/program", {"x"}, kEnvironment);
  EXPECT_EQ(result.spawn_error, ENOENT);
  // ENOENT maps to 2, EACCES to 5 and ENOEXEC to 193.
  EXPECT_EQ(WindowsErrorFromErrno(result.spawn_error), 2u);
  EXPECT_EQ(WindowsErrorFromErrno(EACCES), 5u);
  EXPECT_EQ(WindowsErrorFromErrno(ENOEXEC), 193u);
  // With no child started, exit_code stays -1.
  EXPECT_EQ(result.exit_code, -1);
}

}  // namespace
}  // namespace kestrune::platform
