// The companion program never outlives the process that started it, however
// that process ends: killed, closed through its console, or exiting without
// stopping its client. A small host program plays the service.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "Core/platform/process/child_process.h"
#include "Core/platform/process/process_watch.h"
#include "tests/fakes/companion_test_fixture.h"
#include "tests/support/eventually.h"

namespace kestrune::hardware::testing {
namespace {

namespace fs = std::filesystem;
using kestrune::testing::ReadFile;
using kestrune::testing::Eventually;
using std::chrono::milliseconds;

bool EndsWithin(const platform::UniqueFd& pidfd, milliseconds timeout) {
  pollfd entry{pidfd.get(), POLLIN, 0};
  return ::poll(&entry, 1, static_cast<int>(timeout.count())) == 1;
}

class LifetimeTest : public CompanionTest {
 protected:
  void TearDown() override {
    // A host left waiting by a failed check would never end on its own.
    if (host_.valid() && !host_.ExitCode()) {
      host_.Kill();
      host_.WaitForExit(std::chrono::seconds(10));
    }
    CompanionTest::TearDown();
  }

  // Starts the host program; it writes its companion's pid to a file.
  platform::ChildProcess& StartHost(const std::string& mode, const std::optional<fs::path>& folder) {
    platform::SpawnRequest request;
    request.program = kestrune::testing::ClientHostProgram();
    request.argv = {request.program.string(), mode, PidFile().string()};
    if (folder) request.argv.push_back(folder->string());
    request.envp = platform::EnvironmentWith({{"ProgramData", D().string()}});
    request.working_directory = "/";
    EXPECT_EQ(platform::ChildProcess::Spawn(request, host_), 0);
    return host_;
  }

  fs::path PidFile() const { return Temp("companion.pid"); }

  // A pidfd for the companion the host started, once it reported it.
  platform::UniqueFd WatchCompanion() {
    EXPECT_TRUE(Eventually([&] { return fs::exists(PidFile()); }, std::chrono::seconds(20)));
    const int pid = std::atoi(ReadFile(PidFile()).c_str());
    auto watch = platform::WatchProcess(pid);
    EXPECT_TRUE(watch.pidfd.valid()) << "companion " << pid << " not running";
    return std::move(watch.pidfd);
  }

  platform::ChildProcess host_;
};

TEST_F(LifetimeTest, StandInEndsWithinASecondOfTheServiceBeingKilled) {
  const fs::path stand_in = kestrune::testing::StandInCompanionProgram();
  if (!fs::exists(stand_in)) GTEST_SKIP() << "stand-in companion not built";
  platform::ChildProcess& host = StartHost("wait", std::nullopt);  // E is the host's own folder
  platform::UniqueFd companion = WatchCompanion();
  ASSERT_TRUE(companion.valid());
  ASSERT_TRUE(fs::exists(Endpoint()));

  ASSERT_EQ(host.Kill(), 0);
  ASSERT_TRUE(host.WaitForExit(std::chrono::seconds(10)));
  EXPECT_TRUE(EndsWithin(companion, milliseconds(1000)));
  EXPECT_TRUE(Eventually([&] { return !fs::exists(Endpoint()); }, milliseconds(1000)))
      << "socket left behind";
  if (!EndsWithin(companion, milliseconds(0))) platform::KillThroughPidfd(companion.get());
}

TEST_F(LifetimeTest, ConsoleCloseKillsTheRecordedCompanionBeforeTheServiceEnds) {
  // This companion does not watch its parent: only the handler can end it.
  Install(Candidate1(), {{"parent_watch", "0"}});
  platform::ChildProcess& host = StartHost("wait", E());
  platform::UniqueFd companion = WatchCompanion();
  ASSERT_TRUE(companion.valid());

  ASSERT_EQ(::kill(host.pid(), SIGHUP), 0);  // our unreaped child: the pid is still its own
  ASSERT_TRUE(host.WaitForExit(std::chrono::seconds(10)));
  EXPECT_EQ(host.ExitCode(), 128 + SIGHUP) << "the default action still ends the service";
  const bool ended = EndsWithin(companion, milliseconds(1000));
  EXPECT_TRUE(ended);
  if (!ended) platform::KillThroughPidfd(companion.get());
}

TEST_F(LifetimeTest, ExitCleanUpKillsACompanionThatWasNotStopped) {
  Install(Candidate1(), {{"parent_watch", "0"}});
  platform::ChildProcess& host = StartHost("exit", E());
  platform::UniqueFd companion = WatchCompanion();
  ASSERT_TRUE(companion.valid());

  ASSERT_TRUE(host.WaitForExit(std::chrono::seconds(10)));
  EXPECT_EQ(host.ExitCode(), 0);
  const bool ended = EndsWithin(companion, milliseconds(1000));
  EXPECT_TRUE(ended);
  if (!ended) platform::KillThroughPidfd(companion.get());
}

}  // namespace
}  // namespace kestrune::hardware::testing
