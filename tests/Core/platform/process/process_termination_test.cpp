// Ending processes by name, against sleepers started under program names
// no other process has: the sleep program copied into a temporary folder
// under a name made of this test process's pid. Every sleeper is this
// process's child and is reaped before its test ends.
#include "Core/platform/process/process_termination.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>

#include "Core/platform/base/ascii_case.h"
#include "Core/platform/process/child_process.h"
#include "Core/platform/process/process_identity.h"
#include "tests/Core/hardware-monitoring/process-monitoring/fake_process_source.h"
#include "tests/support/fake_clock.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;
using kestrune::testing::FakeClock;
using kestrune::testing::FakeProcessSource;
using kestrune::testing::TempDir;

constexpr auto kEndLimit = std::chrono::seconds(10);
constexpr auto kReapLimit = std::chrono::seconds(10);

class EndProcessesByNameTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (ChildProcess& dummy : dummies_) {
      dummy.Kill();
      dummy.WaitForExit(kReapLimit);
    }
  }

  // A program name of this test process alone, in mixed case.
  static std::string UniqueName(std::string_view tag) {
    return "KestruneEnd" + std::string(tag) + "-" + std::to_string(::getpid());
  }

  // Starts a sleeper whose executable file is named `file_name`.
  ChildProcess& StartDummy(const std::string& file_name) {
    const fs::path program = dir_ / file_name;
    if (!fs::exists(program)) fs::copy_file("/usr/bin/sleep", program);
    SpawnRequest request;
    request.program = program;
    request.argv = {program.string(), "60"};
    request.envp = EnvironmentWith({});
    request.working_directory = "/";
    ChildProcess& dummy = dummies_.emplace_back();
    EXPECT_EQ(ChildProcess::Spawn(request, dummy), 0) << program;
    return dummy;
  }

  static bool Killed(ChildProcess& dummy) {
    return dummy.WaitForExit(kReapLimit) && dummy.ExitCode() == 128 + SIGKILL;
  }
  static bool Running(ChildProcess& dummy) { return !dummy.ExitCode().has_value(); }

  TempDir dir_{"kestrune-end"};
  std::deque<ChildProcess> dummies_;  // a deque keeps references valid
};

TEST_F(EndProcessesByNameTest, EndsEveryMatchIgnoringCaseWithOrWithoutExe) {
  const struct {
    const char* row;
    const char* file_suffix;
    std::string (*request)(const std::string& file_name);
  } rows[] = {
      {"same name", "", [](const std::string& n) { return n; }},
      {"lower case", "", [](const std::string& n) { return ToLowerAscii(n); }},
      {"upper case with .EXE", "", [](const std::string& n) { return ToUpperAscii(n) + ".EXE"; }},
      {"file named .exe", ".exe", [](const std::string& n) { return ToLowerAscii(n); }},
  };
  int index = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.row);
    const std::string file_name = UniqueName("Row" + std::to_string(index++)) + row.file_suffix;
    ChildProcess& first = StartDummy(file_name);
    ChildProcess& second = StartDummy(file_name);
    // A longer name is another program.
    ChildProcess& bystander = StartDummy(file_name + "2");

    EXPECT_TRUE(EndProcessesByName(row.request(file_name), kEndLimit));
    EXPECT_TRUE(Killed(first));
    EXPECT_TRUE(Killed(second));
    EXPECT_TRUE(Running(bystander));
  }
}

TEST_F(EndProcessesByNameTest, NoMatchIsTrueAndWaitsForNothing) {
  // Only a request that ends in ".exe" may drop it, never the process's name.
  const std::string name = UniqueName("Absent");
  ChildProcess& suffixed = StartDummy(name + ".exe");
  FakeClock clock;

  EXPECT_TRUE(EndProcessesByName(name, kEndLimit, SystemProcessSource(), clock));
  EXPECT_TRUE(Running(suffixed));
  EXPECT_TRUE(clock.Waits().empty());
}

TEST_F(EndProcessesByNameTest, LeavesItselfReusedPidsAndGoneProcessesAlone) {
  const std::string name = UniqueName("Listed");
  ChildProcess& listed = StartDummy(name);
  ChildProcess& reused = StartDummy(name);
  const auto listed_identity = ReadProcessIdentity(listed.pid());
  const auto reused_identity = ReadProcessIdentity(reused.pid());
  const auto own_start = OwnStartTime();
  ASSERT_TRUE(listed_identity && reused_identity && own_start);

  FakeProcessSource source;
  const auto list = [&source, &name](int pid, std::uint64_t start_time) {
    FakeProcessSource::Process process;
    process.start_time = start_time;
    process.name = name;
    source.Set(static_cast<std::uint32_t>(pid), process);
  };
  list(::getpid(), *own_start);
  list(listed.pid(), listed_identity->start_time);
  // The snapshot saw another process under this pid before it was reused.
  list(reused.pid(), reused_identity->start_time + 1);
  list(kestrune::testing::ReapedChildPid(), 1);

  EXPECT_TRUE(EndProcessesByName(name, kEndLimit, source));
  EXPECT_TRUE(Killed(listed));
  EXPECT_TRUE(Running(reused));
}

TEST_F(EndProcessesByNameTest, FailsWithoutASnapshot) {
  FakeProcessSource source;
  source.FailSnapshots(true);
  EXPECT_FALSE(EndProcessesByName(UniqueName("Any"), kEndLimit, source));
}

}  // namespace
}  // namespace kestrune::platform
