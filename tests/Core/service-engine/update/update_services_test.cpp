// Service stops and starts during an update, against the platform tests'
// small service (kestrune_scm_test_service) under a service manager over a
// temporary product folder, and the file and folder replacements. The test
// process makes itself a child subreaper, so that the double-forked service
// becomes its child and can be reaped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Core/platform/service/linux_service_control_layer.h"
#include "Core/service-engine/update/update_manager.h"
#include "Core/service-engine/update/update_replacement_journal.h"
#include "tests/Core/platform/process/reap_child.h"
#include "tests/Core/service-engine/update/update_test_rig.h"
#include "tests/support/temp_dir.h"

namespace Kestrune {
namespace {

namespace fs = std::filesystem;
namespace platform = kestrune::platform;
using kestrune::testing::ReadFile;
using kestrune::testing::WriteFile;

constexpr const char* kTestServiceName = "ScmTestService";
constexpr auto kServiceRealTimeout = std::chrono::seconds(20);

fs::path ScmTestServiceBinary() {
  return kestrune::testing::BinaryDir() / "bin" / "kestrune_scm_test_service";
}

// Moves a fake clock on by 10 ms every real millisecond while it lives, so
// that the waits of a stop or start run their course quickly while a real
// service does its part.
class FakeClockTicker {
 public:
  explicit FakeClockTicker(kestrune::testing::FakeClock& clock)
      : thread_([&clock](std::stop_token stop) {
          while (!stop.stop_requested()) {
            clock.Advance(std::chrono::milliseconds(10));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}

 private:
  std::jthread thread_;
};

// The events a manager published, from any thread.
class UpdateEventLog {
 public:
  explicit UpdateEventLog(UpdateManager& manager) {
    manager.Subscribe([this](const UpdateEvent& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    });
  }
  std::vector<UpdateEvent> Events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<UpdateEvent> events_;
};

class UpdateServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ASSERT_EQ(layer_.OpenSCManager(platform::kScManagerConnect | platform::kScManagerCreateService,
                                   scm_),
              0u);
    platform::ServiceConfig config;
    config.name = kTestServiceName;
    config.display_name = "Scm Test Service";
    config.binary_path = ScmTestServiceBinary().string();
    platform::ServiceHandle created;
    ASSERT_EQ(layer_.CreateService(scm_, config, platform::kServiceAllAccess, created), 0u);
  }

  // A service left running is ended by the pid its record names, which the
  // layer reports only while that process is still the service's.
  void TearDown() override {
    const std::uint32_t pid = Query().process_id;
    if (pid != 0) {
      ::kill(static_cast<pid_t>(pid), SIGKILL);
      kestrune::testing::ReapChild(static_cast<int>(pid), kServiceRealTimeout);
    }
  }

  UpdateManager& Manager(const platform::Clock& clock) {
    UpdateManagerServices services = rig_.Services();
    services.service_control = &layer_;
    services.clock = &clock;
    manager_ = std::make_unique<UpdateManager>(std::move(services));
    return *manager_;
  }

  platform::ServiceHandle Open() {
    platform::ServiceHandle handle;
    EXPECT_EQ(layer_.OpenService(scm_, kTestServiceName, platform::kServiceAllAccess, handle), 0u);
    return handle;
  }

  platform::ServiceStatusProcess Query() {
    platform::ServiceStatusProcess status;
    EXPECT_EQ(layer_.QueryServiceStatusEx(Open(), status), 0u);
    return status;
  }

  bool WaitForState(std::uint32_t state) {
    const auto deadline = std::chrono::steady_clock::now() + kServiceRealTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Query().status.current_state == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Starts the service through the layer and waits (in real time) for
  // `state`; its pid.
  int Launch(std::uint32_t state) {
    EXPECT_EQ(layer_.StartService(Open()), 0u);
    EXPECT_TRUE(WaitForState(state));
    return static_cast<int>(Query().process_id);
  }

  kestrune::testing::UpdateTestRig rig_;
  fs::path product_ = rig_.temp / "product";
  platform::LinuxServiceControlLayer layer_{product_};
  platform::ManagerHandle scm_;
  std::unique_ptr<UpdateManager> manager_;
  kestrune::testing::UpdateLogCapture log_;
};

// The one test on real time: heartbeats are a second apart on the clock.
TEST_F(UpdateServiceTest, SlowStopGivesAHeartbeatEverySecond) {
  // Stopped after 1.8 s: on a quiet machine seen at the poll 2.2 s after the
  // stop, with heartbeats at 1 s and 2 s. A busy machine may see it later,
  // with one heartbeat more for every further second.
  WriteFile(product_ / "scm-test-service.stop-delay", "1800");
  const int pid = Launch(platform::kServiceRunning);
  ASSERT_GT(pid, 0);
  UpdateManager& manager = Manager(platform::SystemClock());
  UpdateEventLog events(manager);

  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(manager.StopServicesWithProgress({kTestServiceName}, 60000, "svc-1"));
  const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::steady_clock::now() - began)
                                 .count();
  EXPECT_EQ(kestrune::testing::ReapChild(pid, kServiceRealTimeout), 0);

  const auto heartbeats = events.Events();
  ASSERT_GE(heartbeats.size(), 2u);
  EXPECT_LE(static_cast<std::int64_t>(heartbeats.size()), whole_seconds);
  for (const UpdateEvent& event : heartbeats) {
    EXPECT_EQ(event.stage, UpdateStage::StoppingServices);
    EXPECT_EQ(event.message, "Stopping service ScmTestService (svc-1)");
    EXPECT_EQ(event.component_id, "svc-1");
    EXPECT_DOUBLE_EQ(event.progress, 0.25);
    EXPECT_FALSE(event.terminal);
  }
  for (std::size_t i = 1; i < heartbeats.size(); ++i) {
    EXPECT_GE(heartbeats[i].timestamp - heartbeats[i - 1].timestamp, 10'000'000);  // 1 s in ticks
  }
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{});
}

TEST_F(UpdateServiceTest, StoppedServiceIsDoneAtOnceWithoutHeartbeat) {
  UpdateManager& manager = Manager(rig_.clock);  // never advanced
  UpdateEventLog events(manager);
  EXPECT_TRUE(manager.StopServicesWithProgress({kTestServiceName}, 60000, "svc"));
  EXPECT_TRUE(events.Events().empty());
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{});
}

TEST_F(UpdateServiceTest, StartThenStopRoundTrip) {
  UpdateManager& manager = Manager(rig_.clock);
  FakeClockTicker ticker(rig_.clock);
  EXPECT_TRUE(manager.StartServicesWithProgress({kTestServiceName}, 60000, "svc"));
  const auto running = Query();
  EXPECT_EQ(running.status.current_state, platform::kServiceRunning);
  EXPECT_TRUE(manager.StopServicesWithProgress({kTestServiceName}, 60000, "svc"));
  EXPECT_EQ(kestrune::testing::ReapChild(static_cast<int>(running.process_id),
                                         kServiceRealTimeout),
            0);
  EXPECT_EQ(Query().status.current_state, platform::kServiceStopped);
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{});
}

TEST_F(UpdateServiceTest, StopIgnoredForTheWholeLimitEndsTheProcess) {
  WriteFile(product_ / "scm-test-service.ignore-stop", "");
  const int pid = Launch(platform::kServiceRunning);
  ASSERT_GT(pid, 0);
  UpdateManager& manager = Manager(rig_.clock);
  {
    FakeClockTicker ticker(rig_.clock);
    EXPECT_TRUE(manager.StopServicesWithProgress({kTestServiceName}, 300, "svc"));
  }
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"WARN Service ScmTestService did not stop within "
                                                   "300 ms; terminating PID " +
                                                   std::to_string(pid)});
  EXPECT_EQ(kestrune::testing::ReapChild(pid, kServiceRealTimeout), 128 + SIGKILL);
}

// A start already under way counts only once the service runs: held in
// START_PENDING, the start fails at its limit; released, it succeeds with
// the same process.
TEST_F(UpdateServiceTest, AStartUnderWayCountsOnlyOnceItRuns) {
  WriteFile(product_ / "scm-test-service.hold", "");
  const int pid = Launch(platform::kServiceStartPending);
  UpdateManager& manager = Manager(rig_.clock);
  {
    FakeClockTicker ticker(rig_.clock);
    EXPECT_FALSE(manager.StartServicesWithProgress({kTestServiceName}, 1000, "svc"));
  }
  EXPECT_EQ(log_.Lines(),
            std::vector<std::string>{"ERROR Service ScmTestService failed to reach RUNNING state"});
  log_.Clear();
  WriteFile(product_ / "scm-test-service.release", "");
  {
    FakeClockTicker ticker(rig_.clock);
    EXPECT_TRUE(manager.StartServicesWithProgress({kTestServiceName}, 60000, "svc"));
  }
  EXPECT_EQ(Query().status.current_state, platform::kServiceRunning);
  EXPECT_EQ(Query().process_id, static_cast<std::uint32_t>(pid));
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{});
}

// The mask `field` ("SigBlk", "SigIgn") of the process's main thread, as
// its status file shows it; 0 when unreadable.
std::uint64_t SignalMaskOf(int pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  }
  return 0;
}

constexpr std::uint64_t kSigtermBit = 1ull << (SIGTERM - 1);

// What a stop does with a service that has a process: one that takes the
// stop ends by itself; one that refuses it (a starting service takes no
// controls: a program that never reports, one that also ignores SIGTERM,
// and one whose dispatcher holds the stop until it runs) is ended at once,
// long before the limit.
TEST_F(UpdateServiceTest, AStopEndsAServiceThatRefusesIt) {
  const struct {
    const char* name;
    std::string script;  // the service's program; empty: the test service
    bool hold;           // the test service stays START_PENDING
    std::uint32_t state;
    bool ignores_sigterm;
  } rows[] = {
      {"accepted", "", false, platform::kServiceRunning, false},
      {"never reports", "#!/bin/sh\nexec sleep 1000\n", false, platform::kServiceStartPending,
       false},
      {"never reports, ignores SIGTERM", "#!/bin/sh\ntrap '' TERM\nexec sleep 1000\n", false,
       platform::kServiceStartPending, true},
      {"still starting", "", true, platform::kServiceStartPending, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    log_.Clear();
    const bool refused = row.state != platform::kServiceRunning;
    std::string name = kTestServiceName;
    if (!row.script.empty()) {
      name = "ScmScriptService" + std::to_string(&row - rows);
      const fs::path program = product_ / (name + ".sh");
      WriteFile(program, row.script);
      fs::permissions(program, fs::perms::owner_all);
      platform::ServiceConfig config;
      config.name = name;
      config.display_name = name;
      config.binary_path = program.string();
      platform::ServiceHandle created;
      ASSERT_EQ(layer_.CreateService(scm_, config, platform::kServiceAllAccess, created), 0u);
    }
    const fs::path hold = product_ / "scm-test-service.hold";
    if (row.hold) WriteFile(hold, "");
    platform::ServiceHandle handle;
    ASSERT_EQ(layer_.OpenService(scm_, name, platform::kServiceAllAccess, handle), 0u);
    ASSERT_EQ(layer_.StartService(handle), 0u);
    platform::ServiceStatusProcess status;
    // In its final form: the shell gone into sleep, or the test service
    // with its dispatcher holding the stop signals.
    const auto settled = [&] {
      if (layer_.QueryServiceStatusEx(handle, status) != 0 || status.process_id == 0 ||
          status.status.current_state != row.state) {
        return false;
      }
      const int pid = static_cast<int>(status.process_id);
      if (!row.script.empty()) {
        std::error_code ec;
        return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename() ==
               "sleep";
      }
      return (SignalMaskOf(pid, "SigBlk") & kSigtermBit) != 0;
    };
    const auto deadline = std::chrono::steady_clock::now() + kServiceRealTimeout;
    while (!settled() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A row that fails leaves no process behind: what was not reaped is
    // killed and reaped.
    struct Leftover {
      int pid = 0;
      std::optional<int> ended;
      ~Leftover() {
        if (pid <= 0 || ended) return;
        ::kill(pid, SIGKILL);
        kestrune::testing::ReapChild(pid, kServiceRealTimeout);
      }
    } leftover;
    leftover.pid = static_cast<int>(status.process_id);
    ASSERT_TRUE(settled());
    const int pid = leftover.pid;
    EXPECT_EQ((SignalMaskOf(pid, "SigIgn") & kSigtermBit) != 0, row.ignores_sigterm);

    UpdateManager& manager = Manager(rig_.clock);
    const auto began = rig_.clock.SteadyNow();
    {
      FakeClockTicker ticker(rig_.clock);
      EXPECT_TRUE(manager.StopServicesWithProgress({name}, 60000, "svc"));
    }
    EXPECT_LT(rig_.clock.SteadyNow() - began, std::chrono::seconds(30));
    leftover.ended = kestrune::testing::ReapChild(pid, kServiceRealTimeout);
    EXPECT_EQ(leftover.ended, refused ? 128 + SIGKILL : 0);
    ASSERT_EQ(layer_.QueryServiceStatusEx(handle, status), 0u);
    EXPECT_EQ(status.status.current_state, platform::kServiceStopped);
    EXPECT_EQ(log_.Lines(),
              refused ? std::vector<std::string>{"WARN Service " + name +
                                                 " refused the stop (1061); terminating PID " +
                                                 std::to_string(pid)}
                      : std::vector<std::string>{});
    std::error_code ignored;
    fs::remove(hold, ignored);
  }
}

TEST_F(UpdateServiceTest, StartThatNeverRunsFailsAtTheLimit) {
  WriteFile(product_ / "scm-test-service.hold", "");
  UpdateManager& manager = Manager(rig_.clock);
  {
    FakeClockTicker ticker(rig_.clock);
    EXPECT_FALSE(manager.StartServicesWithProgress({kTestServiceName}, 1000, "svc"));
  }
  EXPECT_EQ(log_.Lines(),
            std::vector<std::string>{"ERROR Service ScmTestService failed to reach RUNNING state"});
}

struct MissingServiceCase {
  const char* name;
  bool stop;
  std::string service;
  bool fake_layer;  // the fake manager knows every name
  std::string line;
};

void PrintTo(const MissingServiceCase& row, std::ostream* out) { *out << row.name; }

class UpdateMissingServiceTable : public UpdateServiceTest,
                                  public ::testing::WithParamInterface<MissingServiceCase> {};

TEST_P(UpdateMissingServiceTable, CountsAsDone) {
  const MissingServiceCase& row = GetParam();
  UpdateManagerServices services = rig_.Services();
  if (!row.fake_layer) services.service_control = &layer_;
  rig_.service_control.SetState(platform::kServiceRunning);
  UpdateManager manager(std::move(services));
  EXPECT_TRUE(row.stop ? manager.StopServicesWithProgress({row.service}, 60000, "svc")
                       : manager.StartServicesWithProgress({row.service}, 60000, "svc"));
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{row.line});
  EXPECT_EQ(rig_.service_control.Queries(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UpdateMissingServiceTable,
    ::testing::Values(
        MissingServiceCase{"StopUnknown", true, "NoSuchService", false,
                           "WARN Service NoSuchService does not exist; treating as stopped"},
        MissingServiceCase{"StartUnknown", false, "NoSuchService", false,
                           "WARN Service NoSuchService does not exist; skipping start"},
        // The companion runs under the service, never as a service of its own.
        MissingServiceCase{"StopCompanion", true, "KestruneLHMService", true,
                           "WARN Service KestruneLHMService does not exist; treating as stopped"},
        MissingServiceCase{"StartCompanion", false, "KestruneLHMService", true,
                           "WARN Service KestruneLHMService does not exist; skipping start"}));

struct ServiceListCase {
  const char* name;
  std::vector<std::string> names;
  bool result;
  std::vector<std::string> lines;
};

void PrintTo(const ServiceListCase& row, std::ostream* out) { *out << row.name; }

class UpdateServiceListTable : public ::testing::TestWithParam<ServiceListCase> {};

// Names are handled in order, empty ones skipped; the first failure ends
// the list, so later names are never opened.
TEST_P(UpdateServiceListTable, StopsAtTheFirstFailure) {
  const ServiceListCase& row = GetParam();
  kestrune::testing::UpdateTestRig rig;
  rig.service_control.open_service_error = platform::kErrorAccessDenied;
  UpdateManager manager(rig.Services());
  for (const bool stop : {true, false}) {
    kestrune::testing::UpdateLogCapture log;
    EXPECT_EQ(stop ? manager.StopServicesWithProgress(row.names, 60000, "svc")
                   : manager.StartServicesWithProgress(row.names, 60000, "svc"),
              row.result);
    EXPECT_EQ(log.Lines(), row.lines);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UpdateServiceListTable,
    ::testing::Values(
        ServiceListCase{"FirstFails", {"A", "", "B"}, false, {"ERROR OpenServiceW failed for A (5)"}},
        ServiceListCase{"EmptySkipped", {"", "B"}, false, {"ERROR OpenServiceW failed for B (5)"}},
        ServiceListCase{"EmptyList", {}, true, {}}));

TEST(UpdateDesktopEndTest, NoMatchingProcessIsDone) {
  kestrune::testing::UpdateTestRig rig;
  UpdateManager manager(rig.Services());
  EXPECT_TRUE(manager.TerminateProcessesByName(
      "kestrune-no-such-program-" + std::to_string(::getpid()) + ".exe",
      std::chrono::milliseconds(100)));
}

// --- File and folder replacement ---

int SystemRename(const fs::path& from, const fs::path& to, unsigned flags) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0 ? 0 : errno;
}

class UpdateReplaceTest : public ::testing::Test {
 protected:
  // A manager whose renames go through `rename`.
  UpdateManager& Manager(UpdateRenameFunction rename = {}) {
    UpdateManagerServices services = rig_.Services();
    services.rename = std::move(rename);
    manager_ = std::make_unique<UpdateManager>(std::move(services));
    return *manager_;
  }

  // A cache file as the fetch leaves it: private.
  fs::path Package(const std::string& content) {
    const fs::path path = rig_.temp / "cache" / "package.bin";
    WriteFile(path, content);
    fs::permissions(path, fs::perms(0600));
    return path;
  }

  // A staged folder holding index.html with `content`, private as work
  // folders are.
  fs::path Staged(const std::string& content) {
    const fs::path path = rig_.temp / "work" / "stage";
    WriteFile(path / "index.html", content);
    fs::permissions(path, fs::perms(0700));
    return path;
  }

  static fs::perms Mode(const fs::path& path) { return fs::status(path).permissions(); }

  kestrune::testing::UpdateTestRig rig_;
  std::unique_ptr<UpdateManager> manager_;
  kestrune::testing::UpdateLogCapture log_;
  fs::path bin_ = rig_.executable_folder;
};

TEST_F(UpdateReplaceTest, NewFileGetsTheModeItsContentNeeds) {
  const std::vector<std::pair<std::string, fs::perms>> rows = {
      {"\x7f" "ELF\x02\x01", fs::perms(0755)}, {"#!/bin/sh\n", fs::perms(0755)},
      {"plain", fs::perms(0644)}, {"", fs::perms(0644)}};
  UpdateManager& manager = Manager();
  for (const auto& [content, mode] : rows) {
    const fs::path target = bin_ / "new" / "tool";
    fs::remove_all(bin_ / "new");
    ASSERT_TRUE(manager.CopyFileWithBackup(Package(content), target));
    EXPECT_EQ(ReadFile(target), content);
    EXPECT_EQ(Mode(target), mode) << content;
    EXPECT_FALSE(fs::exists(bin_ / "new" / "tool.bak"));
    EXPECT_FALSE(fs::exists(bin_ / "new" / "tool.tmp"));
  }
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{});
}

TEST_F(UpdateReplaceTest, ReplacedFileKeepsItsModeAndABackup) {
  const fs::path target = bin_ / "app.dll";
  WriteFile(target, "old");
  fs::permissions(target, fs::perms(0750));
  WriteFile(bin_ / "app.dll.bak", "older");
  WriteFile(bin_ / "app.dll.tmp", "left by a crash");
  ASSERT_TRUE(Manager().CopyFileWithBackup(Package("new"), target));
  EXPECT_EQ(ReadFile(target), "new");
  EXPECT_EQ(Mode(target), fs::perms(0750));
  EXPECT_EQ(ReadFile(bin_ / "app.dll.bak"), "old");
  EXPECT_FALSE(fs::exists(bin_ / "app.dll.tmp"));
}

TEST_F(UpdateReplaceTest, FailedFileRenameLeavesTheTargetAndNoTemporary) {
  const fs::path target = bin_ / "KestruneUpdater";
  WriteFile(target, "old");
  UpdateManager& manager =
      Manager([](const fs::path&, const fs::path&, unsigned) { return EACCES; });
  EXPECT_FALSE(manager.CopyFileWithBackup(Package("new"), target));
  EXPECT_EQ(ReadFile(target), "old");
  EXPECT_FALSE(fs::exists(bin_ / "KestruneUpdater.tmp"));
  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("ERROR CopyFileWithBackup failed: ")) << lines[0];

  // A source that cannot be read fails the same way.
  EXPECT_FALSE(Manager().CopyFileWithBackup(rig_.temp / "missing", target));
  EXPECT_EQ(ReadFile(target), "old");
  EXPECT_FALSE(fs::exists(bin_ / "KestruneUpdater.tmp"));
}

TEST_F(UpdateReplaceTest, FolderTakesThePlaceOfTheOldOneWhichBecomesTheBackup) {
  const fs::path ui = rig_.temp / "inst" / "ui";
  WriteFile(ui / "index.html", "old");
  fs::permissions(ui, fs::perms(0750));
  WriteFile(rig_.temp / "inst" / "ui.bak" / "stale.html", "older");
  const fs::path staged = Staged("new");
  UpdateManager& manager = Manager();
  ASSERT_TRUE(manager.ReplaceDirectoryWithBackup(staged, ui));
  EXPECT_EQ(ReadFile(ui / "index.html"), "new");
  EXPECT_EQ(Mode(ui), fs::perms(0750));
  EXPECT_EQ(ReadFile(rig_.temp / "inst" / "ui.bak" / "index.html"), "old");
  EXPECT_FALSE(fs::exists(rig_.temp / "inst" / "ui.bak" / "stale.html"));
  EXPECT_FALSE(fs::exists(staged));

  // Where nothing stood, the staged folder moves in with 0755.
  const fs::path fresh = rig_.temp / "inst" / "fresh" / "ui";
  ASSERT_TRUE(manager.ReplaceDirectoryWithBackup(Staged("first"), fresh));
  EXPECT_EQ(ReadFile(fresh / "index.html"), "first");
  EXPECT_EQ(Mode(fresh), fs::perms(0755));
  EXPECT_FALSE(fs::exists(rig_.temp / "inst" / "fresh" / "ui.bak"));
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{});
}

struct FolderRenameCase {
  const char* name;
  // Given the staged, target and backup paths, what a rename does: an errno
  // to fail it, or -1 to let it happen.
  std::function<int(const fs::path& from, const fs::path& to, unsigned flags,
                    const fs::path& staged, const fs::path& target)>
      inject;
  bool replaced;
};

void PrintTo(const FolderRenameCase& row, std::ostream* out) { *out << row.name; }

class UpdateFolderRenameTable : public UpdateReplaceTest,
                                public ::testing::WithParamInterface<FolderRenameCase> {};

// The target always holds a whole folder afterwards: the new one, or the
// old one put back.
TEST_P(UpdateFolderRenameTable, TargetIsNeverLeftEmpty) {
  const FolderRenameCase& row = GetParam();
  const fs::path ui = rig_.temp / "inst" / "ui";
  WriteFile(ui / "index.html", "old");
  const fs::path staged = Staged("new");
  UpdateManager& manager = Manager([&](const fs::path& from, const fs::path& to, unsigned flags) {
    const int injected = row.inject(from, to, flags, staged, ui);
    return injected >= 0 ? injected : SystemRename(from, to, flags);
  });
  EXPECT_EQ(manager.ReplaceDirectoryWithBackup(staged, ui), row.replaced);
  EXPECT_EQ(ReadFile(ui / "index.html"), row.replaced ? "new" : "old");
  if (row.replaced) {
    EXPECT_EQ(ReadFile(rig_.temp / "inst" / "ui.bak" / "index.html"), "old");
    EXPECT_EQ(log_.Lines(), std::vector<std::string>{});
  } else {
    const auto lines = log_.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("ERROR ReplaceDirectoryWithBackup failed: ")) << lines[0];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UpdateFolderRenameTable,
    ::testing::Values(
        // The old folder cannot become the backup after the exchange: the
        // exchange is undone.
        FolderRenameCase{"BackupAfterExchangeFails",
                         [](const fs::path&, const fs::path& to, unsigned flags, const fs::path&,
                            const fs::path& target) {
                           fs::path backup = target;
                           backup += ".bak";
                           return flags == 0 && to == backup ? EIO : -1;
                         },
                         false},
        // A file system without the exchange: the two plain renames.
        FolderRenameCase{"WithoutExchange",
                         [](const fs::path&, const fs::path&, unsigned flags, const fs::path&,
                            const fs::path&) { return flags == RENAME_EXCHANGE ? EINVAL : -1; },
                         true},
        // ... whose second rename fails: the backup goes back.
        FolderRenameCase{"WithoutExchangeMoveInFails",
                         [](const fs::path& from, const fs::path&, unsigned flags,
                            const fs::path& staged, const fs::path&) {
                           if (flags == RENAME_EXCHANGE) return ENOSYS;
                           return from == staged ? EXDEV : -1;
                         },
                         false},
        // Any other refusal of the exchange changes nothing.
        FolderRenameCase{"ExchangeRefused",
                         [](const fs::path&, const fs::path&, unsigned flags, const fs::path&,
                            const fs::path&) { return flags == RENAME_EXCHANGE ? EACCES : -1; },
                         false}));

// One run replaces each target twice: the backup keeps what stood there
// before the run, and the journal puts every target back from it, the
// newest first, or removes what was new.
TEST_F(UpdateReplaceTest, ARunKeepsItsFirstBackupAndPutsEveryTargetBack) {
  struct Row {
    const char* name;
    bool folder;
    bool existed;
    bool exchange = true;  // the file system can exchange two folders
  };
  const std::vector<Row> rows = {
      {"file over an old one", false, true},
      {"file where none was", false, false},
      {"folder over an old one", true, true},
      {"folder where none was", true, false},
      {"folder over an old one, without exchange", true, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path target = rig_.temp / "inst" / "bin" / (row.folder ? "ui" : "app.dll");
    fs::path backup = target;
    backup += ".bak";
    fs::remove_all(target);
    fs::remove_all(backup);
    const auto content = [&] {
      return ReadFile(row.folder ? target / "index.html" : target);
    };
    if (row.existed) WriteFile(row.folder ? target / "index.html" : target, "original");
    // Another target, replaced once between the two, is put back first.
    const fs::path other = bin_ / "other.bin";
    WriteFile(other, "other original");
    UpdateManager& manager =
        Manager([&row](const fs::path& from, const fs::path& to, unsigned flags) {
          return !row.exchange && flags == RENAME_EXCHANGE ? EINVAL : SystemRename(from, to, flags);
        });
    ReplacementJournal journal;
    const auto replace = [&](const std::string& bytes) {
      return row.folder ? manager.ReplaceDirectoryWithBackup(Staged(bytes), target, journal)
                        : manager.CopyFileWithBackup(Package(bytes), target, journal);
    };

    ASSERT_TRUE(replace("first"));
    ASSERT_TRUE(manager.CopyFileWithBackup(Package("other new"), other, journal));
    ASSERT_TRUE(replace("second"));
    EXPECT_EQ(content(), "second");
    EXPECT_EQ(fs::exists(backup), row.existed);
    if (row.existed) {
      EXPECT_EQ(ReadFile(row.folder ? backup / "index.html" : backup), "original");
    }
    EXPECT_FALSE(fs::exists(rig_.temp / "work" / "stage"));

    log_.Clear();
    journal.RestoreAll(rig_.clock);
    EXPECT_TRUE(journal.Empty());
    if (row.existed) {
      EXPECT_EQ(content(), "original");
    } else {
      EXPECT_FALSE(fs::exists(target));
    }
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_EQ(ReadFile(other), "other original");
    EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"WARN Restored " + other.native(),
                                                      "WARN Restored " + target.native()}));
    // Nothing is left beside the target but what was there before.
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(target.parent_path())) {
      beside.push_back(entry.path().filename().string());
    }
    std::sort(beside.begin(), beside.end());
    std::vector<std::string> expected = {"other.bin"};
    if (row.existed) expected.push_back(target.filename().string());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(beside, expected);
    fs::remove(other);
  }
}

// A target whose backup has gone cannot be put back: that is said, and
// the others are still restored.
TEST_F(UpdateReplaceTest, ARestoreThatFailsIsLoggedAndTheOthersGoOn) {
  const fs::path first = bin_ / "first.bin";
  const fs::path second = bin_ / "second.bin";
  WriteFile(first, "first original");
  WriteFile(second, "second original");
  UpdateManager& manager = Manager();
  ReplacementJournal journal;
  ASSERT_TRUE(manager.CopyFileWithBackup(Package("new"), first, journal));
  ASSERT_TRUE(manager.CopyFileWithBackup(Package("new"), second, journal));
  fs::remove(bin_ / "second.bin.bak");

  journal.RestoreAll(rig_.clock);
  EXPECT_EQ(ReadFile(first), "first original");
  EXPECT_EQ(ReadFile(second), "new");
  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("ERROR Failed to restore " + second.native() + ": "))
      << lines[0];
  EXPECT_EQ(lines[1], "WARN Restored " + first.native());
}

}  // namespace
}  // namespace Kestrune
