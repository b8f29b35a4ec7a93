// The monitor's queued writes of software changes and degradation rows, on
// a database stack of their own.
#include "Core/system-monitoring/system_monitor_thread_safe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Core/system-monitoring/software_change.h"
#include "tests/Core/database/database_test_env.h"

namespace Kestrune::SystemMonitoring {
namespace {

using Database::testing::DatabaseStack;
using Database::testing::LogCapture;
using Database::testing::ManagerConnection;
using Database::testing::RawConnection;
using Database::testing::Rows;

// Every closure this wrapper queues logs this requester text, so counting it counts the wrapper's
// closures.
constexpr const char* kQueuedByMonitorLine = "Write requested by: Unknown";

// A fixed timestamp and type-dependent fields let the expected rows be written out literally. An
// install has no version_before, and an uninstall has no version_after and no install location.
SoftwareChange MakeStoredChange(const std::string& id, const std::string& type,
                                std::uint64_t size_bytes = 0) {
  SoftwareChange c;
  c.change_id = id;
  c.timestamp = 1700000000;
  c.change_type = type;
  c.software_name = "name-" + id;
  c.version_before = type == "install" ? "" : "1.0";
  c.version_after = type == "uninstall" ? "" : "2.0";
  c.publisher = "Maker <maker@example.invalid>";
  c.size_bytes = size_bytes;
  c.registry_key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + id;
  c.install_location = type == "uninstall" ? "" : "/usr/share/" + id;
  // None of the columns the tests query include the uninstall string.
  c.uninstall_string = "never stored";
  return c;
}

// A list whose ids sort the other way round from the list, so the row
// order shows the write order rather than the key order.
std::vector<SoftwareChange> MakeDescendingChanges(int count) {
  std::vector<SoftwareChange> changes;
  // For count 3 the ids are id-1003, id-1002 and id-1001. Adding 1000 keeps every id at four
  // digits for counts up to 8999, so text order matches numeric order and runs opposite to list
  // order.
  for (int i = count; i > 0; --i) {
    changes.push_back(MakeStoredChange("id-" + std::to_string(1000 + i), "install"));
  }
  return changes;
}

class SystemMonitorStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(stack_.OpenWithSchema()); }

  // Within this table rowid grows with each insert, so ordering by it gives the order in which
  // rows were written.
  Rows ChangeIdsInWriteOrder() {
    return raw_.Query("SELECT change_id FROM software_changes ORDER BY rowid");
  }

  DatabaseStack stack_;
  ManagerConnection raw_{stack_.db};
};

TEST_F(SystemMonitorStoreTest, EachListIsOneClosureWrittenInListOrder) {
  const struct {
    int programs;
    int closures;
  } cases[] = {{0, 0}, {1, 1}, {300, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.programs);
    // Exec returns an empty string on success. Emptying the table lets each case's rows stand
    // alone.
    ASSERT_EQ(raw_.Exec("DELETE FROM software_changes"), "");
    LogCapture log(LogLevel::DEBUG);
    const std::vector<SoftwareChange> changes = MakeDescendingChanges(c.programs);
    SystemMonitorThreadSafe(&stack_.handler).SaveSoftwareChangesAsync(changes);
    // Drain runs the queued closures before the table is read.
    ASSERT_TRUE(stack_.Drain());

    EXPECT_EQ(log.Count("Write requested by: "), c.closures);
    EXPECT_EQ(log.Count(kQueuedByMonitorLine), c.closures);
    Rows expected;
    for (const auto& change : changes) expected.push_back({change.change_id});
    EXPECT_EQ(ChangeIdsInWriteOrder(), expected);
  }
}

TEST_F(SystemMonitorStoreTest, RowsHoldTheChangeWithItsSizeInMebibytes) {
  const struct {
    std::uint64_t bytes;
    const char* size_mb;
  } sizes[] = {
      {1048576, "1.0"},
      {0, "0.0"},
      {1572864, "1.5"},
      // Beyond 32 bits (2 TiB).
      {2199023255552, "2097152.0"},
  };
  std::vector<SoftwareChange> changes;
  Rows expected;
  // size_mb is bytes divided by 1048576, as one-decimal text: 1572864 gives 1.5, and 2199023255552
  // gives 2097152.0, so the size is not cut to 32 bits.
  for (const auto& s : sizes) {
    const std::string id = "size-" + std::to_string(s.bytes);
    changes.push_back(MakeStoredChange(id, "update", s.bytes));
    expected.push_back({id, "1700000000", "update", "name-" + id, "1.0", "2.0",
                        "Maker <maker@example.invalid>", s.size_mb, "/usr/share/" + id});
  }
  // The uninstall row keeps its version_before and size but stores an empty version_after and
  // install location.
  changes.push_back(MakeStoredChange("gone", "uninstall", 1048576));
  expected.push_back({"gone", "1700000000", "uninstall", "name-gone", "1.0", "",
                      "Maker <maker@example.invalid>", "1.0", ""});

  SystemMonitorThreadSafe(&stack_.handler).SaveSoftwareChangesAsync(changes);
  ASSERT_TRUE(stack_.Drain());

  EXPECT_EQ(raw_.Query("SELECT change_id, timestamp, change_type, software_name, "
                       "version_before, version_after, publisher, size_mb, install_location "
                       "FROM software_changes ORDER BY rowid"),
            expected);
}

TEST_F(SystemMonitorStoreTest, AFailedRowDoesNotStopTheRowsAfterIt) {
  LogCapture log;
  // "bogus" breaks the CHECK constraint on change_type. Exactly one failure is logged, and the
  // rows before and after it are still written, in list order.
  SystemMonitorThreadSafe(&stack_.handler)
      .SaveSoftwareChangesAsync({MakeStoredChange("before", "install"),
                                 MakeStoredChange("middle", "bogus"),
                                 MakeStoredChange("after", "uninstall")});
  ASSERT_TRUE(stack_.Drain());

  EXPECT_EQ(log.Count("[DB_HANDLER] SaveSoftwareChange failed: Failed to save software change: "
                      "CHECK constraint failed"),
            1);
  EXPECT_EQ(ChangeIdsInWriteOrder(), (Rows{{"before"}, {"after"}}));
}

TEST_F(SystemMonitorStoreTest, DegradationRowsCarryTheFiguresAndTheHandlersTime) {
  LogCapture log(LogLevel::DEBUG);
  const SystemMonitorThreadSafe wrapper(&stack_.handler);
  // The four figures land in cpu_impact, memory_impact, disk_impact and overall_score. The call
  // has no network, confidence or resolved argument, so the rows get 0.0, 0.85 and 0. A negative
  // impact and a score of 100.0 are stored unchanged.
  wrapper.SavePerformanceDegradationAsync("c1", 0.0, 15.0, 0.0, 85.0);
  wrapper.SavePerformanceDegradationAsync("c2", 1.5, -10.0, 2.5, 100.0);
  ASSERT_TRUE(stack_.Drain());

  EXPECT_EQ(log.Count(kQueuedByMonitorLine), 2);
  // Both rows carry the same detection timestamp, taken from the handler's clock rather than from
  // the caller, and a 32-character degradation id.
  EXPECT_EQ(raw_.Query("SELECT change_id, detection_timestamp, cpu_impact, memory_impact, "
                       "disk_impact, network_impact, overall_score, confidence_level, resolved, "
                       "length(degradation_id) FROM performance_degradation_events "
                       "ORDER BY change_id"),
            (Rows{{"c1", "1735689600", "0.0", "15.0", "0.0", "0.0", "85.0", "0.85", "0", "32"},
                  {"c2", "1735689600", "1.5", "-10.0", "2.5", "0.0", "100.0", "0.85", "0",
                   "32"}}));
}

TEST_F(SystemMonitorStoreTest, CallsWithNothingToStoreQueueNothing) {
  LogCapture log(LogLevel::DEBUG);
  // With a null database, both calls return without queuing or throwing. An empty list on a real
  // handler queues nothing too, so no requester line appears.
  const SystemMonitorThreadSafe without_database(nullptr);
  EXPECT_NO_THROW(without_database.SaveSoftwareChangesAsync(MakeDescendingChanges(3)));
  EXPECT_NO_THROW(without_database.SavePerformanceDegradationAsync("c1", 0, 15, 0, 85));
  EXPECT_EQ(without_database.database(), nullptr);
  SystemMonitorThreadSafe(&stack_.handler).SaveSoftwareChangesAsync({});
  ASSERT_TRUE(stack_.Drain());

  EXPECT_EQ(log.Count("Write requested by: "), 0);
  EXPECT_EQ(raw_.Int("SELECT COUNT(*) FROM software_changes"), 0);
  EXPECT_EQ(raw_.Int("SELECT COUNT(*) FROM performance_degradation_events"), 0);
}

// The host destroys the wrapper before the write queue drains at shutdown;
// closures still waiting in the queue must not need it.
TEST(SystemMonitorStoreShutdownTest, QueuedRowsAreWrittenAfterTheWrapperIsGone) {
  DatabaseStack stack(/*ticking=*/false);  // the queue holds its closures in its start delay
  ASSERT_TRUE(stack.OpenWithSchema());
  auto wrapper = std::make_unique<SystemMonitorThreadSafe>(&stack.handler);
  wrapper->SaveSoftwareChangesAsync(MakeDescendingChanges(3));
  wrapper->SavePerformanceDegradationAsync("id-1001", 0, 15, 0, 85);
  // The wrapper is destroyed while three change rows and one degradation row are still waiting in
  // the queue.
  wrapper.reset();

  // Ticking starts only now, so every queued closure runs after the wrapper is gone.
  stack.StartTicking();
  // Shutdown drains the queue before it returns, so the rows below are already committed.
  ASSERT_TRUE(stack.handler.Shutdown().success);

  // A separate connection to the default file reads what the handler wrote.
  RawConnection raw(stack.DefaultPath());
  EXPECT_EQ(raw.Query("SELECT change_id FROM software_changes ORDER BY rowid"),
            (Rows{{"id-1003"}, {"id-1002"}, {"id-1001"}}));
  EXPECT_EQ(raw.Query("SELECT change_id, memory_impact, overall_score "
                      "FROM performance_degradation_events"),
            (Rows{{"id-1001", "15.0", "85.0"}}));
}

}  // namespace
}  // namespace Kestrune::SystemMonitoring
