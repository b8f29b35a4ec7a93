// The service-manager layer against a real tiny service
// (kestrune_scm_test_service), each test in a temporary data root. The test
// process makes itself a child subreaper so that the double-forked service
// becomes its child: exit statuses can be collected and zombies observed.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Core/platform/process/child_process.h"
#include "Core/platform/service/linux_service_control_layer.h"
#include "Core/platform/process/process_identity.h"
#include "Core/platform/service/service_records.h"
#include "tests/Core/platform/process/reap_child.h"
#include "tests/support/temp_dir.h"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;
using kestrune::testing::BinaryDir;
using kestrune::testing::ReadFile;
using kestrune::testing::TempDir;
using kestrune::testing::WriteFile;

constexpr const char* kName = "ScmTestService";
constexpr auto kRealTimeout = std::chrono::seconds(20);

fs::path TestServiceBinary() { return BinaryDir() / "bin" / "kestrune_scm_test_service"; }

std::optional<int> Reap(int pid) { return kestrune::testing::ReapChild(pid, kRealTimeout); }

// Helpers are public so that the table's rows can call them.
class ServiceControlLayerTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ASSERT_EQ(layer_.OpenSCManager(kScManagerConnect | kScManagerCreateService, manager_), 0u);
  }

  void TearDown() override {
    // The sleeper first, so that a record naming it finds no live process.
    if (sleeper_.valid()) {
      sleeper_.Kill();
      sleeper_.WaitForExit(kRealTimeout);
    }
    // Leftovers are stopped by the pid in their status record, never by name.
    const auto record = ReadRecord();
    // A row may record this test process itself.
    if (record && record->pid > 0 && record->pid != static_cast<int>(::getpid()) &&
        IsSameLiveProcess(record->pid, record->start_time)) {
      ::kill(record->pid, SIGKILL);
      Reap(record->pid);
    }
  }

  fs::path Product() const { return data_.path() / "Kestrune"; }

  std::uint32_t Create(const std::string& binary, const std::string& name = kName) {
    ServiceConfig config;
    config.name = name;
    config.display_name = "Scm Test Service";
    config.description = "test";
    config.binary_path = binary;
    ServiceHandle handle;
    return layer_.CreateService(manager_, config, kServiceAllAccess, handle);
  }

  ServiceHandle Open(const std::string& name = kName) {
    ServiceHandle handle;
    EXPECT_EQ(layer_.OpenService(manager_, name, kServiceAllAccess, handle), 0u);
    return handle;
  }

  ServiceStatusProcess Query() {
    ServiceStatusProcess status;
    EXPECT_EQ(layer_.QueryServiceStatusEx(Open(), status), 0u);
    return status;
  }

  bool WaitForState(std::uint32_t state) {
    const auto deadline = std::chrono::steady_clock::now() + kRealTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Query().status.current_state == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Creates and starts the test service and waits for RUNNING; its pid.
  int StartRunning() {
    EXPECT_EQ(Create(TestServiceBinary().string()), 0u);
    EXPECT_EQ(layer_.StartService(Open()), 0u);
    EXPECT_TRUE(WaitForState(kServiceRunning));
    return static_cast<int>(Query().process_id);
  }

  std::uint32_t Stop() {
    ServiceStatus status;
    return layer_.ControlService(Open(), kServiceControlStop, status);
  }

  std::uint32_t Terminate(std::uint32_t pid) { return layer_.TerminateServiceProcess(Open(), pid); }

  // Creates the service with a RUNNING record naming `pid`, `start_time`
  // and the boot id `boot_id`.
  void RecordAsRunning(int pid, std::uint64_t start_time, const std::string& boot_id) {
    EXPECT_EQ(Create(TestServiceBinary().string()), 0u);
    ServiceStatusRecord record;
    record.status.service_type = kServiceWin32OwnProcess;
    record.status.current_state = kServiceRunning;
    record.status.controls_accepted = kServiceAcceptStop;
    record.pid = pid;
    record.start_time = start_time;
    record.boot_id = boot_id;
    EXPECT_EQ(ReplaceFileAtomically(layer_.StatusRecordPath(kName), SerializeStatusRecord(record),
                                    0600),
              0);
  }

  // A RUNNING record that names this test process, with its start time
  // moved by `start_time_offset` and the boot id `boot_id`.
  void RecordThisProcessAsRunning(std::uint64_t start_time_offset, const std::string& boot_id) {
    RecordAsRunning(static_cast<int>(::getpid()), OwnStartTime().value_or(0) + start_time_offset,
                    boot_id);
  }

  // Starts a process that is no service (ended in TearDown); its pid.
  int StartSleeper() {
    SpawnRequest request;
    request.program = "/usr/bin/sleep";
    request.argv = {"/usr/bin/sleep", "60"};
    request.envp = EnvironmentWith({});
    EXPECT_EQ(ChildProcess::Spawn(request, sleeper_), 0);
    return sleeper_.pid();
  }

  // A SIGKILL takes effect asynchronously, so a sleeper that was wrongly
  // signalled is given a moment to show it.
  bool SleeperLives() { return !sleeper_.WaitForExit(std::chrono::milliseconds(50)); }

  // Records a sleeper as the running service, with its start time moved by
  // `start_time_offset` and the boot id `boot_id`, and asks to end it. The
  // sleeper must live on.
  std::uint32_t TerminateForeignRecord(std::uint64_t start_time_offset,
                                       const std::string& boot_id) {
    const int pid = StartSleeper();
    const auto identity = ReadProcessIdentity(pid);
    EXPECT_TRUE(identity);
    RecordAsRunning(pid, (identity ? identity->start_time : 0) + start_time_offset, boot_id);
    const std::uint32_t code = Terminate(static_cast<std::uint32_t>(pid));
    EXPECT_TRUE(SleeperLives());
    return code;
  }

  std::optional<ServiceStatusRecord> ReadRecord() const {
    return ParseStatusRecord(ReadFile(layer_.StatusRecordPath(kName)));
  }

  // Runs the test service directly in a forked child that first writes a
  // START_PENDING record for itself (pid + `pid_offset`, token
  // `record_token`) and then executes the service with the launch variables
  // `name` and `token` (nothing leaves a variable out). Its exit code.
  std::optional<int> RunDirectly(const std::optional<std::string>& name,
                                 const std::optional<std::string>& token,
                                 const std::string& record_token, int pid_offset) {
    const std::string binary = TestServiceBinary().string();
    const pid_t child = ::fork();
    if (child == 0) {
      ServiceStatusRecord record;
      record.status.service_type = kServiceWin32OwnProcess;
      record.status.current_state = kServiceStartPending;
      record.pid = static_cast<int>(::getpid()) + pid_offset;
      record.start_time = OwnStartTime().value_or(0);
      record.token = record_token;
      ReplaceFileAtomically(layer_.StatusRecordPath(kName), SerializeStatusRecord(record), 0600);
      ::unsetenv(kScmServiceVariable);
      ::unsetenv(kScmTokenVariable);
      if (name) ::setenv(kScmServiceVariable, name->c_str(), 1);
      if (token) ::setenv(kScmTokenVariable, token->c_str(), 1);
      if (::chdir(Product().c_str()) != 0) ::_exit(90);
      ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
      ::_exit(91);
    }
    const std::optional<int> exit_code = Reap(child);
    // The made-up record goes with the run: a pid next to the child's, with
    // the child's start time, can name an unrelated process that started in
    // the same clock tick (another test, under a parallel run), which
    // TearDown would then kill.
    std::error_code ignored;
    fs::remove(layer_.StatusRecordPath(kName), ignored);
    return exit_code;
  }

  TempDir data_;
  LinuxServiceControlLayer layer_{Product()};
  ManagerHandle manager_;
  ChildProcess sleeper_;
};

// Maps a direct run's exit code back to the dispatcher's result.
std::uint32_t DispatcherResult(std::optional<int> exit_code) {
  if (!exit_code) return 0xFFFFFFFF;
  if (*exit_code == 63) return kErrorFailedServiceControllerConnect;
  return static_cast<std::uint32_t>(*exit_code);
}

// The exit code a query reports once the record reads STOPPED.
std::uint32_t StoppedExitCode(const ServiceStatusProcess& status) {
  return status.status.current_state == kServiceStopped ? status.status.win32_exit_code
                                                        : 0xFFFFFFFF;
}

struct LayerCase {
  const char* name;
  std::function<std::uint32_t(ServiceControlLayerTest&)> act;
  std::uint32_t expected;
};

void PrintTo(const LayerCase& row, std::ostream* out) { *out << row.name; }

class ServiceControlLayerTable : public ServiceControlLayerTest,
                                 public ::testing::WithParamInterface<LayerCase> {};

TEST_P(ServiceControlLayerTable, GivesTheWindowsCode) {
  EXPECT_EQ(GetParam().act(*this), GetParam().expected);
}

// One row per error code of the layer and per way a service can be gone.
INSTANTIATE_TEST_SUITE_P(
    Rows, ServiceControlLayerTable,
    ::testing::Values(
        LayerCase{"CreateTwice",
                  [](ServiceControlLayerTest& t) {
                    EXPECT_EQ(t.Create(TestServiceBinary().string()), 0u);
                    return t.Create(TestServiceBinary().string());
                  },
                  kErrorServiceExists},
        LayerCase{"OpenUnknownName",
                  [](ServiceControlLayerTest& t) {
                    ServiceHandle handle;
                    return t.layer_.OpenService(t.manager_, "NoSuchService", kServiceAllAccess,
                                                 handle);
                  },
                  kErrorServiceDoesNotExist},
        LayerCase{"OpenNameThatIsAPath",
                  [](ServiceControlLayerTest& t) {
                    ServiceHandle handle;
                    return t.layer_.OpenService(t.manager_, "../scm", kServiceAllAccess, handle);
                  },
                  kErrorInvalidName},
        LayerCase{"StartWhileRunning",
                  [](ServiceControlLayerTest& t) {
                    t.StartRunning();
                    return t.layer_.StartService(t.Open());
                  },
                  kErrorServiceAlreadyRunning},
        LayerCase{"StartWithMissingBinary",
                  [](ServiceControlLayerTest& t) {
                    EXPECT_EQ(t.Create("/nonexistent/KestruneService"), 0u);
                    return t.layer_.StartService(t.Open());
                  },
                  kErrorFileNotFound},
        LayerCase{"StopNeverStarted",
                  [](ServiceControlLayerTest& t) {
                    EXPECT_EQ(t.Create(TestServiceBinary().string()), 0u);
                    return t.Stop();
                  },
                  kErrorServiceNotActive},
        LayerCase{"StopAfterStop",
                  [](ServiceControlLayerTest& t) {
                    const int pid = t.StartRunning();
                    EXPECT_EQ(t.Stop(), 0u);
                    EXPECT_TRUE(t.WaitForState(kServiceStopped));
                    EXPECT_EQ(Reap(pid), 0);
                    return t.Stop();
                  },
                  kErrorServiceNotActive},
        LayerCase{"PauseControl",
                  [](ServiceControlLayerTest& t) {
                    t.StartRunning();
                    ServiceStatus status;
                    return t.layer_.ControlService(t.Open(), kServiceControlPause, status);
                  },
                  kErrorInvalidServiceControl},
        LayerCase{"KilledAndStillAZombie",
                  [](ServiceControlLayerTest& t) {
                    const int pid = t.StartRunning();
                    EXPECT_EQ(::kill(pid, SIGKILL), 0);
                    // Not reaped yet: wait until the kernel shows it as a zombie.
                    for (int i = 0; i < 2000; ++i) {
                      const auto identity = ReadProcessIdentity(pid);
                      if (identity && identity->state == 'Z') break;
                      std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    }
                    const std::uint32_t code = StoppedExitCode(t.Query());
                    EXPECT_EQ(t.Stop(), kErrorServiceNotActive);
                    EXPECT_EQ(t.Terminate(static_cast<std::uint32_t>(pid)), kErrorInvalidParameter);
                    Reap(pid);
                    return code;
                  },
                  kErrorProcessAborted},
        LayerCase{"KilledAndReaped",
                  [](ServiceControlLayerTest& t) {
                    const int pid = t.StartRunning();
                    EXPECT_EQ(::kill(pid, SIGKILL), 0);
                    EXPECT_EQ(Reap(pid), 128 + SIGKILL);
                    EXPECT_EQ(t.Terminate(static_cast<std::uint32_t>(pid)), kErrorInvalidParameter);
                    return StoppedExitCode(t.Query());
                  },
                  kErrorProcessAborted},
        LayerCase{"PidReusedByAnotherProcess",
                  [](ServiceControlLayerTest& t) {
                    // The record names this test process, but with another
                    // start time: it must read as dead and never be signalled.
                    t.RecordThisProcessAsRunning(1, ReadBootId().value_or(""));
                    EXPECT_EQ(t.Stop(), kErrorServiceNotActive);
                    return StoppedExitCode(t.Query());
                  },
                  kErrorProcessAborted},
        LayerCase{"RecordOfAnEarlierBoot",
                  [](ServiceControlLayerTest& t) {
                    // Pid and start time match this test process, but the
                    // record was written in another boot (a power cut left
                    // it RUNNING): it must read as dead and never be
                    // signalled.
                    t.RecordThisProcessAsRunning(0, "00000000-0000-4000-8000-000000000000");
                    EXPECT_EQ(t.Stop(), kErrorServiceNotActive);
                    return StoppedExitCode(t.Query());
                  },
                  kErrorProcessAborted},
        LayerCase{"RecordWithoutBootIdStillNamesItsProcess",
                  [](ServiceControlLayerTest& t) {
                    t.RecordThisProcessAsRunning(0, "");
                    return t.Query().status.current_state;
                  },
                  kServiceRunning},
        LayerCase{"TerminateWithoutStopRight",
                  [](ServiceControlLayerTest& t) {
                    const int pid = t.StartRunning();
                    ServiceHandle query_only;
                    EXPECT_EQ(t.layer_.OpenService(t.manager_, kName, kServiceQueryStatus,
                                                   query_only),
                              0u);
                    const std::uint32_t code = t.layer_.TerminateServiceProcess(
                        query_only, static_cast<std::uint32_t>(pid));
                    EXPECT_EQ(t.Query().status.current_state, kServiceRunning);
                    return code;
                  },
                  kErrorAccessDenied},
        LayerCase{"TerminateNeverStarted",
                  [](ServiceControlLayerTest& t) {
                    EXPECT_EQ(t.Create(TestServiceBinary().string()), 0u);
                    return t.Terminate(static_cast<std::uint32_t>(t.StartSleeper()));
                  },
                  kErrorInvalidParameter},
        LayerCase{"TerminatePidNotInTheRecord",
                  [](ServiceControlLayerTest& t) {
                    // The caller's pid is not the one the record names (say
                    // the service was started again since it looked).
                    t.StartRunning();
                    const std::uint32_t code =
                        t.Terminate(static_cast<std::uint32_t>(t.StartSleeper()));
                    EXPECT_TRUE(t.SleeperLives());
                    EXPECT_EQ(t.Query().status.current_state, kServiceRunning);
                    return code;
                  },
                  kErrorInvalidParameter},
        LayerCase{"TerminateReusedPid",
                  [](ServiceControlLayerTest& t) {
                    // The record's pid now belongs to another process.
                    return t.TerminateForeignRecord(1, ReadBootId().value_or(""));
                  },
                  kErrorInvalidParameter},
        LayerCase{"TerminateRecordOfAnEarlierBoot",
                  [](ServiceControlLayerTest& t) {
                    // Pid and start time match, but the record is stale.
                    return t.TerminateForeignRecord(0, "00000000-0000-4000-8000-000000000000");
                  },
                  kErrorInvalidParameter},
        LayerCase{"DispatcherWithoutVariables",
                  [](ServiceControlLayerTest& t) {
                    return DispatcherResult(t.RunDirectly(std::nullopt, std::nullopt, "ab", 0));
                  },
                  kErrorFailedServiceControllerConnect},
        LayerCase{"DispatcherWithWrongToken",
                  [](ServiceControlLayerTest& t) {
                    return DispatcherResult(t.RunDirectly(kName, "0123", "4567", 0));
                  },
                  kErrorFailedServiceControllerConnect},
        LayerCase{"DispatcherWithAnotherPidInRecord",
                  [](ServiceControlLayerTest& t) {
                    return DispatcherResult(t.RunDirectly(kName, "0123", "0123", 1));
                  },
                  kErrorFailedServiceControllerConnect},
        LayerCase{"DispatcherForAnotherName",
                  [](ServiceControlLayerTest& t) {
                    return DispatcherResult(t.RunDirectly("OtherService", "0123", "0123", 0));
                  },
                  kErrorFailedServiceControllerConnect}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceControlLayerTest, StartedServiceRunsDetachedWithoutLaunchVariables) {
  const int pid = StartRunning();
  ASSERT_GT(pid, 0);
  const fs::path proc = fs::path("/proc") / std::to_string(pid);

  const std::string environ = ReadFile(proc / "environ");
  EXPECT_FALSE(environ.empty());
  EXPECT_EQ(environ.find(kScmServiceVariable), std::string::npos);
  EXPECT_EQ(environ.find(kScmTokenVariable), std::string::npos);
  EXPECT_EQ(fs::read_symlink(proc / "cwd"), Product());
  EXPECT_EQ(fs::read_symlink(proc / "fd" / "0"), "/dev/null");
  EXPECT_EQ(fs::read_symlink(proc / "fd" / "2"), "/dev/null");
  EXPECT_NE(::getsid(pid), ::getsid(0));

  // The token was used once and is gone from the record.
  const auto record = ReadRecord();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->pid, pid);
  EXPECT_EQ(record->token, "");
  // The service's reports name the boot, so the record dies with it.
  EXPECT_EQ(record->boot_id, ReadBootId().value_or("?"));

  struct stat st{};
  ASSERT_EQ(::stat(layer_.StatusRecordPath(kName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(layer_.scm_folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_EQ(Stop(), 0u);
  EXPECT_TRUE(WaitForState(kServiceStopped));
  EXPECT_EQ(Query().status.win32_exit_code, 0u);
  EXPECT_EQ(Reap(pid), 0);
}

TEST_F(ServiceControlLayerTest, RelativeDataRootReachesTheServiceResolved) {
  // The service starts inside the product folder; a relative root handed down
  // unchanged would make it nest a new product folder in itself.
  const std::string saved = std::getenv("ProgramData") ? std::getenv("ProgramData") : "";
  const fs::path relative = fs::relative(data_.path(), fs::current_path());
  ASSERT_TRUE(relative.is_relative());
  ::setenv("ProgramData", relative.c_str(), 1);
  const int pid = StartRunning();
  ::setenv("ProgramData", saved.c_str(), 1);
  ASSERT_GT(pid, 0);

  const std::string environ = ReadFile(fs::path("/proc") / std::to_string(pid) / "environ");
  const std::string expected = "ProgramData=" + data_.path().string();
  EXPECT_NE(environ.find(expected + '\0'), std::string::npos) << environ;

  EXPECT_EQ(Stop(), 0u);
  EXPECT_TRUE(WaitForState(kServiceStopped));
  EXPECT_EQ(Reap(pid), 0);
}

TEST_F(ServiceControlLayerTest, BinaryPathWithBlankStarts) {
  const fs::path folder = data_.path() / "folder with blank";
  fs::create_directories(folder);
  const fs::path binary = folder / "scm test service";
  fs::create_symlink(TestServiceBinary(), binary);

  ASSERT_EQ(Create(binary.string()), 0u);
  ASSERT_EQ(layer_.StartService(Open()), 0u);
  ASSERT_TRUE(WaitForState(kServiceRunning));
  const int pid = static_cast<int>(Query().process_id);
  EXPECT_EQ(Stop(), 0u);
  EXPECT_EQ(Reap(pid), 0);
}

TEST_F(ServiceControlLayerTest, StopSignalBeforeStopIsAcceptedIsHeldUntilItIs) {
  WriteFile(Product() / "scm-test-service.hold", "");
  ASSERT_EQ(Create(TestServiceBinary().string()), 0u);
  ASSERT_EQ(layer_.StartService(Open()), 0u);

  // Wait until the service's own START_PENDING report (token consumed).
  std::optional<ServiceStatusRecord> record;
  const auto deadline = std::chrono::steady_clock::now() + kRealTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    record = ReadRecord();
    if (record && record->token.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(record && record->token.empty());
  EXPECT_EQ(Stop(), kErrorServiceCannotAcceptCtrl);
  ASSERT_EQ(::kill(record->pid, SIGTERM), 0);

  WriteFile(Product() / "scm-test-service.release", "");
  EXPECT_EQ(Reap(record->pid), 0);
  EXPECT_EQ(StoppedExitCode(Query()), 0u);
}

TEST_F(ServiceControlLayerTest, ForegroundRunKeepsThePid) {
  ASSERT_EQ(Create(TestServiceBinary().string()), 0u);
  const pid_t child = ::fork();
  if (child == 0) {
    LinuxServiceControlLayer layer(Product());
    ManagerHandle manager;
    ServiceHandle service;
    if (layer.OpenSCManager(kScManagerConnect, manager) != 0 ||
        layer.OpenService(manager, kName, kServiceStart, service) != 0) {
      ::_exit(92);
    }
    layer.ExecServiceInPlace(service);
    ::_exit(93);
  }
  ASSERT_TRUE(WaitForState(kServiceRunning));
  EXPECT_EQ(Query().process_id, static_cast<std::uint32_t>(child));
  EXPECT_EQ(Stop(), 0u);
  EXPECT_EQ(Reap(child), 0);
}

TEST_F(ServiceControlLayerTest, ServiceIgnoringItsStopIsTerminated) {
  WriteFile(Product() / "scm-test-service.ignore-stop", "");
  const int pid = StartRunning();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(Stop(), 0u);

  EXPECT_EQ(Terminate(static_cast<std::uint32_t>(pid)), 0u);
  // Ended, not yet reaped: the record already reads as an aborted process.
  const ServiceStatusProcess after = Query();
  EXPECT_EQ(after.status.current_state, kServiceStopped);
  EXPECT_EQ(after.status.win32_exit_code, kErrorProcessAborted);
  EXPECT_EQ(after.process_id, 0u);
  EXPECT_EQ(Reap(pid), 128 + SIGKILL);
  EXPECT_EQ(Terminate(static_cast<std::uint32_t>(pid)), kErrorInvalidParameter);

  // The manager's state is whole: only the record and the lock remain, and
  // the service starts and stops again as usual.
  std::vector<std::string> run_files;
  for (const auto& entry : fs::directory_iterator(layer_.scm_folder() / "run")) {
    run_files.push_back(entry.path().filename().string());
  }
  std::sort(run_files.begin(), run_files.end());
  EXPECT_EQ(run_files, (std::vector<std::string>{"ScmTestService.lock", "ScmTestService.status"}));
  fs::remove(Product() / "scm-test-service.ignore-stop");
  ASSERT_EQ(layer_.StartService(Open()), 0u);
  ASSERT_TRUE(WaitForState(kServiceRunning));
  const int second = static_cast<int>(Query().process_id);
  EXPECT_NE(second, pid);
  EXPECT_EQ(Stop(), 0u);
  EXPECT_EQ(Reap(second), 0);
  EXPECT_EQ(StoppedExitCode(Query()), 0u);
}

TEST_F(ServiceControlLayerTest, StopDelayIsReportedAsStopPending) {
  WriteFile(Product() / "scm-test-service.stop-delay", "300");
  const int pid = StartRunning();
  ASSERT_GT(pid, 0);
  const auto stop_sent = std::chrono::steady_clock::now();
  EXPECT_EQ(Stop(), 0u);

  ASSERT_TRUE(WaitForState(kServiceStopPending));
  EXPECT_EQ(Query().status.wait_hint, 300u);
  EXPECT_EQ(Query().process_id, static_cast<std::uint32_t>(pid));
  ASSERT_TRUE(WaitForState(kServiceStopped));
  EXPECT_GE(std::chrono::steady_clock::now() - stop_sent, std::chrono::milliseconds(300));
  EXPECT_EQ(Query().status.win32_exit_code, 0u);
  EXPECT_EQ(Reap(pid), 0);
}

TEST_F(ServiceControlLayerTest, StateFolderOpenToOthersIsRefused) {
  fs::permissions(layer_.scm_folder() / "run", fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::add);
  ManagerHandle manager;
  EXPECT_EQ(layer_.OpenSCManager(kScManagerConnect, manager), kErrorAccessDenied);
}

}  // namespace
}  // namespace kestrune::platform
