/*
 * Tests how DbOperationsHandler groups processes for an alert and how it stores those groups in
 * alert_processes. The static GroupAlertProcesses takes CPU, memory, GPU, network and disk views
 * and merges their rows per process. It then merges the processes into groups keyed by the
 * lower-cased executable name, summing and ranking their figures. The fixture tests drive
 * CaptureProcessesForAlert on a real temporary database, with the shared FakeHardwareMonitor
 * singleton answering the monitor's views. The handler only captures while a monitor is set on it,
 * so each fixture test sets one first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Core/database/alert.h"
#include "Core/database/db_operations_handler.h"
#include "Core/hardware-monitoring/hardware_monitor.h"
#include "tests/Core/database/database_test_env.h"
#include "tests/Core/hardware-monitoring/fake_hardware_monitor/fake_hardware_monitor.h"

namespace Kestrune::Database::testing {
namespace {

using Group = DbOperationsHandler::AlertProcessGroup;
using kestrune::hardware::ProcessInfo;
using kestrune::testing::FakeHardwareMonitor;
using Views = std::vector<ProcessInfo>;

// Fills only pid, name and path; every figure keeps its default of zero.
ProcessInfo Row(std::uint32_t pid, const std::string& name, const std::string& path = {}) {
  ProcessInfo row;
  row.pid = pid;
  row.name = name;
  row.executable_path = path;
  return row;
}
ProcessInfo Cpu(std::uint32_t pid, const std::string& name, double cpu, std::uint64_t memory = 0,
                const std::string& path = {}) {
  ProcessInfo row = Row(pid, name, path);
  row.cpu_percent = cpu;
  row.memory_mb = memory;
  return row;
}

// Linear search by key; returns nullptr when no group has that key.
const Group* Find(const std::vector<Group>& groups, const std::string& key) {
  for (const Group& group : groups) {
    if (group.key == key) return &group;
  }
  return nullptr;
}

TEST(AlertProcessGroupsTest, ProcessesOfOneExecutableFormOneGroup) {
  struct Case {
    const char* name;
    Views cpu;
    std::string key;
    std::string display_name;
    double cpu_total;
  };
  // The key is the lower-cased file name of the path, else of the name, with .exe stripped. The
  // display name comes from the lowest pid, so chrome is named by pid 10, and its CPU is 10 + 5 +
  // 2 = 17. Both separators split a path, ".exe" alone is kept whole, a nameless process takes its
  // key, and a trailing separator falls back to the name.
  const Case cases[] = {
      {"three browsers, named by the lowest pid",
       {Cpu(30, "chrome.exe", 2), Cpu(10, "chrome.exe", 10), Cpu(20, "Chrome.exe", 5)},
       "chrome", "chrome.exe", 17},
      {"letter case of the name", {Cpu(2, "Code.exe", 4), Cpu(1, "code.exe", 1)}, "code",
       "code.exe", 5},
      {"the path's file name wins over the name",
       {Cpu(1, "foo", 1, 0, "C:\\Tools\\Foo.EXE"), Cpu(2, "bar", 2, 0, "/opt/Tools/Foo.EXE")},
       "foo", "foo", 3},
      {"a short .exe name keeps its suffix", {Cpu(1, ".exe", 1)}, ".exe", ".exe", 1},
      {"a nameless process is named by its key", {Cpu(1, "", 1, 0, "/usr/bin/sleep")}, "sleep",
       "sleep", 1},
      {"a path ending in a separator keeps the name", {Cpu(1, "Kworker", 1, 0, "/proc/")},
       "kworker", "Kworker", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The four braces are the empty memory, GPU, network and disk views.
    const auto groups = DbOperationsHandler::GroupAlertProcesses(c.cpu, {}, {}, {}, {});
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].key, c.key);
    EXPECT_EQ(groups[0].name, c.display_name);
    EXPECT_DOUBLE_EQ(groups[0].cpu_percent, c.cpu_total);
  }
}

TEST(AlertProcessGroupsTest, ViewsMergePerProcessAndConvertRates) {
  ProcessInfo game = Cpu(7, "game", 40, 900);
  game.gpu_percent = 80;
  ProcessInfo editor = Cpu(8, "editor", 1, 300);
  editor.gpu_percent = 99;  // the memory view brings no GPU figure
  ProcessInfo uploader = Row(9, "uploader");
  uploader.network_bytes_per_sec = 2'097'152;
  ProcessInfo writer = Row(10, "writer");
  writer.disk_bytes_per_sec = 1'048'576;
  // Pid 1 appears twice in one view: the later row replaces the earlier one, so its figures are
  // not summed.
  const Views cpu = {Cpu(1, "shell", 3, 50), Cpu(1, "shell", 5, 60)};  // the later row counts

  const auto groups =
      DbOperationsHandler::GroupAlertProcesses(cpu, {editor}, {game}, {uploader}, {writer});
  ASSERT_EQ(groups.size(), 5u);
  const Group* shell = Find(groups, "shell");
  EXPECT_DOUBLE_EQ(shell->cpu_percent, 5);
  EXPECT_DOUBLE_EQ(shell->memory_mb, 60);
  const Group* from_gpu = Find(groups, "game");  // brings its CPU and memory along
  EXPECT_DOUBLE_EQ(from_gpu->cpu_percent, 40);
  EXPECT_DOUBLE_EQ(from_gpu->memory_mb, 900);
  EXPECT_DOUBLE_EQ(from_gpu->gpu_percent, 80);
  const Group* from_memory = Find(groups, "editor");
  EXPECT_DOUBLE_EQ(from_memory->memory_mb, 300);
  // A row from the memory view adds only its memory, so its gpu_percent of 99 is dropped.
  EXPECT_EQ(from_memory->gpu_percent, 0.0);
  EXPECT_EQ(from_memory->network_mbps, 0.0);
  EXPECT_EQ(from_memory->disk_mbps, 0.0);
  // Rates in bytes per second are divided by 1048576, so 2097152 B/s becomes 2.0 MB/s.
  EXPECT_DOUBLE_EQ(Find(groups, "uploader")->network_mbps, 2.0);
  EXPECT_DOUBLE_EQ(Find(groups, "writer")->disk_mbps, 1.0);
}

TEST(AlertProcessGroupsTest, PositiveTotalsRankWithoutGapsAndZerosRank999) {
  const Views cpu = {Cpu(1, "a", 30, 5), Cpu(2, "b", 0, 0), Cpu(3, "c", 12, 9), Cpu(4, "d", 0, 1)};
  const auto groups = DbOperationsHandler::GroupAlertProcesses(cpu, {}, {}, {}, {});
  // Positive totals rank from 1, largest first. For memory, c (9), a (5) and d (1) take 1, 2 and
  // 3, while b's 0 gets 999, as does every zero disk total.
  const std::pair<const char*, std::array<std::int32_t, 3>> expected[] = {
      {"a", {1, 2, 999}}, {"b", {999, 999, 999}}, {"c", {2, 1, 999}}, {"d", {999, 3, 999}}};
  for (const auto& [key, ranks] : expected) {
    SCOPED_TRACE(key);
    const Group* group = Find(groups, key);
    EXPECT_EQ(group->rank_cpu, ranks[0]);
    EXPECT_EQ(group->rank_memory, ranks[1]);
    EXPECT_EQ(group->rank_disk, ranks[2]);
  }
}

// The capture on a real temporary database, with the facade's test double
// answering the views.
class AlertCaptureTest : public ::testing::Test {
 protected:
  // The fake monitor is one process-wide instance, so its scenario is reset before and after each
  // test.
  AlertCaptureTest() {
    FakeHardwareMonitor::Instance().Reset();
    EXPECT_TRUE(stack_.OpenWithSchema());
  }
  // The handler's pointer is cleared before `monitor_` is destroyed after this body, and only then
  // is the stack shut down.
  ~AlertCaptureTest() override {
    stack_.handler.ClearHardwareMonitor(&monitor_);
    stack_.handler.Shutdown();
    FakeHardwareMonitor::Instance().Reset();
  }

  // Only four views are set here, the same four that the capture's log line counts.
  void SetViews(Views cpu, Views memory = {}, Views gpu = {}, Views network = {}) {
    FakeHardwareMonitor::Instance().Update([&](FakeHardwareMonitor::Scenario& scenario) {
      scenario.cpu_view = std::move(cpu);
      scenario.memory_view = std::move(memory);
      scenario.gpu_view = std::move(gpu);
      scenario.network_view = std::move(network);
    });
  }
  std::int64_t StoredRows() { return connection_.Int("SELECT COUNT(*) FROM alert_processes"); }

  // `stack_` is declared first so that `connection_` can be built from its database.
  DatabaseStack stack_;
  ManagerConnection connection_{stack_.db};
  kestrune::hardware::HardwareMonitor monitor_;
};

TEST_F(AlertCaptureTest, StoresOneAggregatedRowPerGroup) {
  stack_.handler.SetHardwareMonitor(&monitor_);
  ProcessInfo uploader = Row(9, "uploader");
  uploader.network_bytes_per_sec = 2'097'152;
  SetViews({Cpu(10, "chrome.exe", 10, 100), Cpu(11, "chrome.exe", 5, 50), Cpu(2, "sshd", 1, 4)},
           {}, {}, {uploader});

  const DbResult result = stack_.handler.CaptureProcessesForAlert("A1");
  EXPECT_TRUE(result.success) << result.message;
  EXPECT_EQ(result.rows_affected, 3);
  const Rows rows = connection_.Query(
      "SELECT alert_id, process_name, process_pid, cpu_percent, memory_mb, gpu_percent, "
      "network_mbps, disk_mbps, rank_cpu, rank_memory, rank_disk, user_name, command_line "
      "FROM alert_processes ORDER BY process_name");
  // One row per group, with pid 0, an empty user and "<aggregated>" as the command line. Chrome
  // sums to 15.0 CPU and 150.0 memory. The uploader has neither, so it ranks 999 but shows its 2.0
  // MB/s of network.
  const Rows expected = {
      {"A1", "chrome.exe", "0", "15.0", "150.0", "0.0", "0.0", "0.0", "1", "1", "999", "",
       "<aggregated>"},
      {"A1", "sshd", "0", "1.0", "4.0", "0.0", "0.0", "0.0", "2", "2", "999", "", "<aggregated>"},
      {"A1", "uploader", "0", "0.0", "0.0", "0.0", "2.0", "0.0", "999", "999", "999", "",
       "<aggregated>"},
  };
  EXPECT_EQ(rows, expected);

  // The same alert again: the rows exist already, which is no failure.
  const DbResult again = stack_.handler.CaptureProcessesForAlert("A1");
  EXPECT_TRUE(again.success) << again.message;
  EXPECT_EQ(again.rows_affected, 3);
  EXPECT_EQ(StoredRows(), 3);
}

TEST_F(AlertCaptureTest, GroupsSharingADisplayNameEachKeepTheirRow) {
  stack_.handler.SetHardwareMonitor(&monitor_);
  struct Case {
    const char* name;
    Views cpu;
    Rows stored;  // process_name, cpu_percent, memory_mb
  };
  // Both groups of the first case display "python3": the venv group is stored under that name and
  // the other under its key "python3.11". In the second case, the group keyed by "/opt/a" takes
  // "shared". The other group's key is also "shared", so it becomes "shared (2)".
  const Case cases[] = {
      {"python3 of two interpreters: the later group is stored under its key",
       {Cpu(1, "python3", 10, 100, "/usr/bin/python3.11"),
        Cpu(2, "python3", 5, 50, "/opt/venv/bin/python3"),
        Cpu(3, "python3", 1, 10, "/opt/venv/bin/python3")},
       {{"python3", "6.0", "60.0"}, {"python3.11", "10.0", "100.0"}}},
      {"the key is taken too: it gets a number",
       {Cpu(1, "shared", 1, 2, "/opt/a"), Cpu(2, "shared", 3, 4)},
       {{"shared", "1.0", "2.0"}, {"shared (2)", "3.0", "4.0"}}},
  };
  // A new alert id per case, S1 then S2, keeps each case's rows apart in the one table.
  int alert = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string alert_id = "S" + std::to_string(++alert);
    SetViews(c.cpu);
    const DbResult result = stack_.handler.CaptureProcessesForAlert(alert_id);
    EXPECT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.rows_affected, static_cast<std::int32_t>(c.stored.size()));
    EXPECT_EQ(connection_.Query("SELECT process_name, cpu_percent, memory_mb FROM "
                                "alert_processes WHERE alert_id = '" +
                                alert_id + "' ORDER BY process_name"),
              c.stored);
  }
}

TEST_F(AlertCaptureTest, ARepeatedCaptureWithSharedDisplayNamesStoresNothingNew) {
  stack_.handler.SetHardwareMonitor(&monitor_);
  SetViews({Cpu(1, "python3", 10, 100, "/usr/bin/python3.11"),
            Cpu(2, "python3", 5, 50, "/opt/venv/bin/python3")});
  ASSERT_TRUE(stack_.handler.CaptureProcessesForAlert("A1").success);
  const Rows first = connection_.Query("SELECT * FROM alert_processes ORDER BY process_name");
  ASSERT_EQ(first.size(), 2u);

  // The repeat reproduces the same two names, the renamed one included, so it reports 2 and leaves
  // every column unchanged.
  const DbResult again = stack_.handler.CaptureProcessesForAlert("A1");
  EXPECT_TRUE(again.success) << again.message;
  EXPECT_EQ(again.rows_affected, 2);
  EXPECT_EQ(connection_.Query("SELECT * FROM alert_processes ORDER BY process_name"), first);
}

TEST_F(AlertCaptureTest, AnOlderTableWithoutDiskColumnsGetsElevenColumnRows) {
  stack_.handler.SetHardwareMonitor(&monitor_);
  // The table is dropped on the writer and recreated without disk_mbps and rank_disk; the capture
  // still succeeds and fills the eleven columns it finds.
  ASSERT_EQ(stack_.ExecOnWriter("DROP TABLE alert_processes"), "");
  ASSERT_EQ(connection_.Exec("CREATE TABLE alert_processes (alert_id TEXT NOT NULL, process_name "
                             "TEXT NOT NULL, process_pid INTEGER, cpu_percent REAL, memory_mb "
                             "REAL, gpu_percent REAL, network_mbps REAL, rank_cpu INTEGER, "
                             "rank_memory INTEGER, user_name TEXT, command_line TEXT, "
                             "UNIQUE(alert_id, process_name))"),
            "");
  SetViews({Cpu(1, "sshd", 2, 8)});
  EXPECT_TRUE(stack_.handler.CaptureProcessesForAlert("A2").success);
  EXPECT_EQ(connection_.Query("SELECT process_name, cpu_percent, rank_cpu, rank_memory, "
                              "command_line FROM alert_processes"),
            (Rows{{"sshd", "2.0", "1", "1", "<aggregated>"}}));
}

TEST_F(AlertCaptureTest, ReportsWhatItCouldNotDo) {
  LogCapture log;
  SetViews({Cpu(1, "sshd", 2, 8)});

  // No hardware monitor stored.
  DbResult result = stack_.handler.CaptureProcessesForAlert("A1");
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "Hardware monitor not available");
  EXPECT_EQ(result.code, 0);

  // Five empty views: nothing to store, and that is a success.
  stack_.handler.SetHardwareMonitor(&monitor_);
  SetViews({});
  result = stack_.handler.CaptureProcessesForAlert("A1");
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.rows_affected, 0);
  EXPECT_TRUE(log.Has("[DB] Captured (aggregated) 0 process groups for alert A1 (CPU list: 0, "
                      "Memory list: 0, GPU list: 0, Network list: 0)"));

  // Rows the database refuses are a failure, not a capture.
  log.Clear();
  // The trigger aborts every insert; the message counts the failed groups out of all groups, and
  // no success line is logged.
  ASSERT_EQ(connection_.Exec("CREATE TRIGGER refuse BEFORE INSERT ON alert_processes "
                             "BEGIN SELECT RAISE(ABORT, 'refused'); END"),
            "");
  SetViews({Cpu(1, "sshd", 2, 8), Cpu(2, "cron", 1, 2)});
  result = stack_.handler.CaptureProcessesForAlert("A3");
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "Failed to store 2 of 2 process groups");
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(StoredRows(), 0);
  EXPECT_FALSE(log.Has("[DB] Captured (aggregated)"));
}

TEST_F(AlertCaptureTest, TheAlertRecordStoresUnderItsId) {
  stack_.handler.SetHardwareMonitor(&monitor_);
  SetViews({Cpu(1, "sshd", 2, 8)});
  Alert alert;
  alert.alert_id = "ALERT-7";
  // The Alert overload stores its rows under the record's alert_id.
  EXPECT_TRUE(stack_.handler.CaptureProcessesForAlert(alert).success);
  EXPECT_EQ(connection_.Text("SELECT alert_id FROM alert_processes"), "ALERT-7");
}

TEST_F(AlertCaptureTest, ClearingForgetsOnlyTheMonitorItNames) {
  kestrune::hardware::HardwareMonitor newer;
  stack_.handler.SetHardwareMonitor(&monitor_);
  stack_.handler.SetHardwareMonitor(&newer);
  // Clearing with a pointer that is not the current monitor leaves `newer` in place, so the next
  // capture still succeeds.
  stack_.handler.ClearHardwareMonitor(&monitor_);  // an older owner going away
  SetViews({Cpu(1, "sshd", 2, 8)});
  EXPECT_TRUE(stack_.handler.CaptureProcessesForAlert("A1").success);

  stack_.handler.ClearHardwareMonitor(&newer);
  EXPECT_EQ(stack_.handler.CaptureProcessesForAlert("A2").message,
            "Hardware monitor not available");
}

}  // namespace
}  // namespace Kestrune::Database::testing
