// kestrune-sc against a temporary data root and the layer's tiny test
// service: its output lines, its error lines and exit codes, and the
// foreground run that keeps its pid.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "Core/platform/process/child_process.h"
#include "Core/platform/service/linux_service_control_layer.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kestrune::platform::ChildProcess;
using kestrune::platform::EnvironmentWith;
using kestrune::platform::LinuxServiceControlLayer;
using kestrune::platform::ManagerHandle;
using kestrune::platform::ServiceConfig;
using kestrune::platform::ServiceHandle;
using kestrune::platform::SpawnRequest;
using kestrune::platform::kScManagerCreateService;
using kestrune::platform::kServiceAllAccess;
using kestrune::testing::BinaryDir;
using kestrune::testing::ProgramResult;
using kestrune::testing::RunProgram;
using kestrune::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

constexpr const char* kName = "ScmTestService";

class KestruneScTest : public ::testing::Test {
 protected:
  // Runs before each test and registers the test service in a layer rooted at data_/Kestrune, so
  // every test starts with one installed service that has never been started. If any ASSERT here
  // fails, gtest skips the test body.
  void SetUp() override {
    // Services started by the tool become children of this process.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ManagerHandle manager;
    // A result of 0u is success. The handle is opened with the create right so that CreateService
    // below can add the service.
    ASSERT_EQ(layer_.OpenSCManager(kScManagerCreateService, manager), 0u);
    ServiceConfig config;
    config.name = kName;
    config.display_name = kName;
    config.binary_path = (BinaryDir() / "bin" / "kestrune_scm_test_service").string();
    ServiceHandle service;
    ASSERT_EQ(layer_.CreateService(manager, config, kServiceAllAccess, service), 0u);
  }

  // Runs the built tool as "kestrune-sc <command> <name>" with ProgramData set to the temporary
  // folder. The tool then sees the service that SetUp registered there, and each call is a
  // separate process.
  ProgramResult Sc(const std::string& command, const std::string& name = kName) {
    return RunProgram(BinaryDir() / "bin" / "kestrune-sc", {command, name},
                      {{"ProgramData", data_.path().string()}});
  }

  // data_ must be declared before layer_: members are built in declaration order, and layer_'s
  // initializer reads data_.path().
  TempDir data_;
  LinuxServiceControlLayer layer_{data_.path() / "Kestrune"};
};

// One service is taken through start, a refused second start, and stop. Each step is a separate
// tool process.
TEST_F(KestruneScTest, StartQueryStop) {
  const ProgramResult started = Sc("start");
  ASSERT_EQ(started.exit_code, 0) << started.output;
  // MatchesRegex must match the whole output. The PID line accepts any positive number without a
  // leading zero.
  EXPECT_THAT(started.output, MatchesRegex("STATE: 4 RUNNING\nPID: [1-9][0-9]*\nWIN32_EXIT_CODE: 0\n"
                                           "CHECKPOINT: 0\nWAIT_HINT: 0\n"));

  EXPECT_THAT(Sc("query").output, HasSubstr("STATE: 4 RUNNING\n"));
  // Starting a service that is already running fails with exit code 1 and error 1056, and it stays
  // running for the stop below.
  const ProgramResult second = Sc("start");
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.output, "error 1056: An instance of the service is already running.\n");

  const ProgramResult stopped = Sc("stop");
  EXPECT_EQ(stopped.exit_code, 0) << stopped.output;
  // After the stop, the PID line reads 0.
  EXPECT_THAT(stopped.output, HasSubstr("STATE: 1 STOPPED\nPID: 0\nWIN32_EXIT_CODE: 0\n"));
}

TEST_F(KestruneScTest, ErrorsAreTheWindowsCodesWithExitCode1) {
  // A name that was never registered fails before the command is carried out.
  const ProgramResult unknown = Sc("query", "NoSuchService");
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.output,
            "error 1060: The specified service does not exist as an installed service.\n");

  // The service was registered but never started in this test, so stop is refused with 1062.
  const ProgramResult not_started = Sc("stop");
  EXPECT_EQ(not_started.exit_code, 1);
  EXPECT_EQ(not_started.output, "error 1062: The service has not been started.\n");

  // "restart" is refused with error 87. Only that prefix is checked, not the rest of the message.
  const ProgramResult usage = Sc("restart");
  EXPECT_EQ(usage.exit_code, 1);
  EXPECT_THAT(usage.output, HasSubstr("error 87: "));
}

// "run" keeps the service in the tool's own process. The query must report that process's pid, and
// SIGINT ends it with exit code 0.
TEST_F(KestruneScTest, RunKeepsThePidAndStopsOnInterrupt) {
  SpawnRequest request;
  request.program = BinaryDir() / "bin" / "kestrune-sc";
  // The request carries the full argv, so argv[0] is given explicitly.
  request.argv = {"kestrune-sc", "run", kName};
  // Uses the same ProgramData as Sc, so the spawned run and the later queries share one data root.
  request.envp = EnvironmentWith({{"ProgramData", data_.path().string()}});
  request.working_directory = data_.path();
  ChildProcess child;
  ASSERT_EQ(ChildProcess::Spawn(request, child), 0);

  // Polls every 10 ms for up to 20 s until query reports RUNNING. If the deadline passes, the last
  // output is checked below and the expectation fails.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  ProgramResult query;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    query = Sc("query");
  } while (query.output.find("RUNNING") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline);
  // The recorded PID equals the pid of the spawned kestrune-sc itself, not the pid of some other
  // process it started.
  EXPECT_THAT(query.output, HasSubstr("PID: " + std::to_string(child.pid()) + "\n"));

  // While the foreground run is active, a second run is refused with the same error as a second
  // start.
  const ProgramResult refused = Sc("run");
  EXPECT_EQ(refused.output, "error 1056: An instance of the service is already running.\n");

  // SIGINT must make the run stop the service and exit with code 0 within 20 s.
  ASSERT_EQ(::kill(child.pid(), SIGINT), 0);
  ASSERT_TRUE(child.WaitForExit(std::chrono::seconds(20)));
  EXPECT_EQ(child.ExitCode(), 0);
}

}  // namespace
