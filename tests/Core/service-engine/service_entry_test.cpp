// The service entry over the real service manager: started from a shell
// it installs and starts itself; the service then stops cleanly on a STOP
// control or SIGTERM, and a fault under the service leaves its dump and
// reads as STOPPED with 1067. The executable is a probe with stand-in
// start-up and shutdown sequences.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "Core/platform/service/linux_service_control_layer.h"
#include "tests/Core/platform/process/reap_child.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kestrune::platform::LinuxServiceControlLayer;
using kestrune::platform::ManagerHandle;
using kestrune::platform::ServiceHandle;
using kestrune::platform::ServiceStatus;
using kestrune::platform::ServiceStatusProcess;
using kestrune::platform::kErrorProcessAborted;
using kestrune::platform::kScManagerConnect;
using kestrune::platform::kServiceControlStop;
using kestrune::platform::kServiceQueryStatus;
using kestrune::platform::kServiceRunning;
using kestrune::platform::kServiceStop;
using kestrune::platform::kServiceStopped;
using kestrune::testing::BinaryDir;
using kestrune::testing::ReadFile;
using kestrune::testing::RunProgram;
using kestrune::testing::TempDir;
using kestrune::testing::WriteFile;
using ::testing::HasSubstr;

constexpr const char* kName = "KestruneService";
constexpr auto kRealTimeout = std::chrono::seconds(30);

class ServiceEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Makes this test process the reaper for orphaned descendants; the service detaches into its
    // own session (checked below), so without this Reap could not wait on it or read its exit
    // status.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // Written under the same data root that RunFromShell passes as ProgramData, so the probe's
    // start-up reads LOG_LEVEL=INFO, and the INFO lines checked below are written.
    WriteFile(Product() / "config" / "kestrune.conf", "LOG_LEVEL=INFO\n");
  }

  void TearDown() override {
    // A leftover service is stopped by the pid of its record only.
    const auto status = Query();
    // A zero pid is skipped: kill(0, SIGKILL) would signal the test's own process group.
    if (status.process_id != 0) {
      ::kill(static_cast<int>(status.process_id), SIGKILL);
      // Reaping after the kill keeps the killed service from staying a zombie of this subreaper.
      Reap(static_cast<int>(status.process_id));
    }
    // Sanitizer reports of the service go to files; there must be none.
    for (const auto& entry : fs::directory_iterator(data_.path())) {
      // Sanitizer log_path is set to data_/san in RunFromShell, so each report lands in a file
      // whose name starts with "san."; its content is printed on failure.
      EXPECT_THAT(entry.path().filename().string(), ::testing::Not(::testing::StartsWith("san.")))
          << ReadFile(entry.path());
    }
  }

  fs::path Product() const { return data_.path() / "Kestrune"; }

  // Runs the probe as a shell would.
  int RunFromShell() {
    const std::string reports = (data_.path() / "san").string();
    // The handle_* options leave SEGV, BUS, FPE, ILL and abort to the service's own crash
    // handlers, which the fault test relies on for the crash log and dump. Both sanitizers write
    // their reports under the data root, where TearDown looks for them.
    return RunProgram(BinaryDir() / "bin" / "kestrune_service_entry_probe", {},
                      {{"ProgramData", data_.path().string()},
                       {"ASAN_OPTIONS", "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:"
                                        "handle_sigill=0:handle_abort=0:log_path=" + reports},
                       {"UBSAN_OPTIONS", "halt_on_error=1:log_path=" + reports},
                       {"KESTRUNE_EVENTLOG_FILE", std::nullopt},
                       {"DEV_VERBOSE_CONSOLE", std::nullopt}})
        .exit_code;
  }

  // If either open fails, for example before the service is installed, the status object is
  // returned as constructed, not as an error.
  ServiceStatusProcess Query() {
    LinuxServiceControlLayer layer(Product());
    ManagerHandle manager;
    ServiceHandle service;
    ServiceStatusProcess status;
    if (layer.OpenSCManager(kScManagerConnect, manager) == 0 &&
        layer.OpenService(manager, kName, kServiceQueryStatus, service) == 0) {
      layer.QueryServiceStatusEx(service, status);
    }
    return status;
  }

  // Polls Query every 10 ms and returns false once kRealTimeout has passed without the state being
  // seen.
  bool WaitForState(std::uint32_t state) {
    const auto deadline = std::chrono::steady_clock::now() + kRealTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Query().status.current_state == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The service is our child through the subreaper.
  static std::optional<int> Reap(int pid) { return kestrune::testing::ReapChild(pid, kRealTimeout); }

  std::string EngineLog() const { return ReadFile(Product() / "log" / "service_engine.log"); }
  std::string MainLog() const { return ReadFile(Product() / "log" / "service_main.log"); }

  // The search restarts one character after each match, so overlapping matches count: "aa" in
  // "aaa" gives 2.
  static std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  TempDir data_;
};

TEST_F(ServiceEntryTest, InstallsStartsAndStopsCleanly) {
  // The first shell run fails to reach the dispatcher, which is logged as an error with 1063, and
  // then installs and starts the service.
  ASSERT_EQ(RunFromShell(), 0);
  ASSERT_TRUE(WaitForState(kServiceRunning));
  const int pid = static_cast<int>(Query().process_id);
  EXPECT_THAT(EngineLog(), HasSubstr("[ERROR] [service_engine]"));
  EXPECT_THAT(EngineLog(), HasSubstr("StartServiceCtrlDispatcher failed: 1063"));
  EXPECT_THAT(EngineLog(), HasSubstr("Service installed successfully"));
  // The service runs in a session other than the test's own.
  EXPECT_NE(::getsid(pid), ::getsid(0));

  // A second start while it runs changes nothing.
  ASSERT_EQ(RunFromShell(), 0);
  EXPECT_THAT(EngineLog(), HasSubstr("[WARN] [service_engine]"));
  EXPECT_THAT(EngineLog(), HasSubstr("Service already exists"));
  // The running service keeps its pid, so the second shell run started no second instance.
  EXPECT_EQ(static_cast<int>(Query().process_id), pid);

  LinuxServiceControlLayer layer(Product());
  ManagerHandle manager;
  ServiceHandle service;
  ASSERT_EQ(layer.OpenSCManager(kScManagerConnect, manager), 0u);
  ASSERT_EQ(layer.OpenService(manager, kName, kServiceStop, service), 0u);
  ServiceStatus status;
  // Sends STOP through the same control layer, with stop rights on the service handle.
  ASSERT_EQ(layer.ControlService(service, kServiceControlStop, status), 0u);
  EXPECT_EQ(Reap(pid), 0);
  EXPECT_EQ(Query().status.current_state, kServiceStopped);
  EXPECT_EQ(Query().status.win32_exit_code, 0u);

  const std::string log = EngineLog();
  // Each search starts at the previous match, so the four lines must appear in this order; later
  // text may repeat earlier lines.
  std::size_t at = 0;
  for (const char* line : {"SERVICE_CONTROL_STOP received", "Worker thread stopped",
                           "Cleaning up resources", "Service stopped"}) {
    at = log.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << log;
  }
  EXPECT_THAT(MainLog(), HasSubstr("probe services stopped"));
}

TEST_F(ServiceEntryTest, TwoSigtermsGiveOneShutdown) {
  ASSERT_EQ(RunFromShell(), 0);
  ASSERT_TRUE(WaitForState(kServiceRunning));
  const int pid = static_cast<int>(Query().process_id);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ::kill(pid, SIGTERM);
  EXPECT_EQ(Reap(pid), 0);
  EXPECT_EQ(Query().status.current_state, kServiceStopped);
  // One "probe services stopped" line shows that the two signals led to one run of the shutdown
  // hook.
  EXPECT_EQ(Count(MainLog(), "probe services stopped"), 1u);
  EXPECT_THAT(EngineLog(), HasSubstr("SERVICE_CONTROL_STOP received"));
}

TEST_F(ServiceEntryTest, FaultUnderTheServiceLeavesDumpAndReadsAsAborted) {
  ASSERT_EQ(RunFromShell(), 0);
  ASSERT_TRUE(WaitForState(kServiceRunning));
  // Wait for the start-up stand-in, so that logging is set up.
  const auto deadline = std::chrono::steady_clock::now() + kRealTimeout;
  while (MainLog().find("probe services started") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const int pid = static_cast<int>(Query().process_id);
  ASSERT_EQ(::kill(pid, SIGSEGV), 0);
  // The test expects Reap to report death by a signal as 128 plus the signal number.
  EXPECT_EQ(Reap(pid), 128 + SIGSEGV);

  const auto status = Query();
  EXPECT_EQ(status.status.current_state, kServiceStopped);
  // The record reads as stopped with kErrorProcessAborted, not exit code 0 as after a clean stop.
  EXPECT_EQ(status.status.win32_exit_code, kErrorProcessAborted);
  EXPECT_THAT(ReadFile(Product() / "log" / "kestrune_crash.log"),
              HasSubstr("Exception code: 0xc0000005 (ACCESS VIOLATION - Memory access error)\n"
                        "Exception at address: 0x"));
  bool dump = false;
  for (const auto& entry : fs::directory_iterator(Product() / "crash-dumps")) {
    // rfind at position 0 is a prefix test: a dump counts only if the file begins with the header
    // line.
    dump = dump || ReadFile(entry.path()).rfind("KESTRUNE-LINUX-DUMP 1\n", 0) == 0;
  }
  EXPECT_TRUE(dump);
}

}  // namespace
