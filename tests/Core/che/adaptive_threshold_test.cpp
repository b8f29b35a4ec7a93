/*
 * Tests AdaptiveThresholdManager's built-in defaults per component, metric and state, and its
 * look-up and update behaviour. GetThresholds stores an entry on its first look-up, and
 * UpdateThresholds only takes positive values, with learning tied to the sample count. Further
 * tests cover state-name parsing, statistics and key hashing. A database fixture opens a real
 * schema with its seed rows and a fixed fake wall clock. It checks loading, writes through the
 * write queue, and that a manager without a handler or table keeps working in memory.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "Core/che/adaptive_threshold_manager.h"
#include "Core/che/system_state.h"
#include "Core/database/db_write_queue.h"
#include "tests/Core/database/database_test_env.h"
#include "tests/support/capture_log_sink.h"
#include "tests/support/fake_clock.h"

namespace Kestrune::CHE {
namespace {

using Database::testing::DatabaseStack;
using Database::testing::ManagerConnection;

TEST(AdaptiveThresholdTest, DefaultsTable) {
  struct Row {
    std::string component;
    std::string metric;
    std::int32_t state;
    double warning;
    double critical;
  };
  // A metric with no default of its own for a component gives 0 and 0, and the lower-case "cpu"
  // row shows that component names compare case-sensitively.
  const std::vector<Row> rows = {
      {"CPU", "temperature", IDLE, 65, 75},       {"CPU", "temperature", GAMING, 85, 95},
      {"CPU", "temperature", COMPILING, 85, 95},  {"CPU", "temperature", WORKING, 75, 85},
      {"CPU", "temperature", INFECTED, 75, 85},   {"CPU", "utilization", IDLE, 30, 50},
      {"CPU", "utilization", GAMING, 90, 100},    {"CPU", "utilization", COMPILING, 90, 100},
      {"CPU", "utilization", STREAMING, 70, 90},  {"CPU", "power_watts", GAMING, 0, 0},
      {"GPU", "temperature", IDLE, 60, 70},       {"GPU", "temperature", GAMING, 85, 95},
      {"GPU", "temperature", COMPILING, 75, 85},  {"GPU", "temperature", MAINTENANCE, 75, 85},
      {"GPU", "load", GAMING, 0, 0},              {"Memory", "usage_percent", IDLE, 80, 95},
      {"Memory", "usage_percent", GAMING, 80, 95}, {"Memory", "other", WORKING, 0, 0},
      {"Disk", "temperature", IDLE, 75, 90},      {"Disk", "temperature", CRYPTO_MINING, 75, 90},
      {"cpu", "temperature", IDLE, 75, 90},  // names compare case-sensitively
  };
  // Built without a clock or database, so every value comes from the defaults table or from
  // updates.
  AdaptiveThresholdManager manager;
  for (const auto& row : rows) {
    const ThresholdSet set = manager.GetThresholds(row.component, row.metric, row.state);
    EXPECT_EQ(set.warning, row.warning) << row.component << "/" << row.metric << "/" << row.state;
    EXPECT_EQ(set.critical, row.critical) << row.component << "/" << row.metric << "/" << row.state;
  }
}

TEST(AdaptiveThresholdTest, FreshSetsAndLookUps) {
  const ThresholdSet fresh;
  EXPECT_EQ(fresh.warning, 0.0);
  EXPECT_EQ(fresh.samples, 0);
  EXPECT_EQ(fresh.multiplier, 1.0);
  EXPECT_TRUE(fresh.learning);

  AdaptiveThresholdManager manager;
  const ThresholdSet first = manager.GetThresholds("CPU", "utilization", IDLE);
  // The first look-up stores the entry, so the statistics count it.
  EXPECT_EQ(manager.GetStatistics().total, 1);
  // Zero critical and zero samples leave those fields alone; only the warning changes, and
  // last_adjusted keeps the first look-up's value.
  manager.UpdateThresholds("CPU", "utilization", IDLE, 33, 0, 0);
  const ThresholdSet stored = manager.GetThresholds("CPU", "utilization", IDLE);
  EXPECT_EQ(stored.warning, 33);
  EXPECT_EQ(stored.last_adjusted, first.last_adjusted);
  EXPECT_EQ(manager.GetStatistics().total, 1);

  // The detector's state before its first switch: defaults, nothing stored.
  const ThresholdSet unknown = manager.GetThresholds("CPU", "utilization", 8);
  EXPECT_EQ(unknown.warning, 70);
  EXPECT_EQ(unknown.critical, 90);
  EXPECT_EQ(manager.GetStatistics().total, 1);
}

TEST(AdaptiveThresholdTest, UpdatesSetOnlyPositiveValues) {
  AdaptiveThresholdManager manager;
  // Each call sets only its positive argument: first the samples (42), then the critical value
  // (88); the warning keeps its default of 75.
  manager.UpdateThresholds("CPU", "temperature", WORKING, 0, 0, 42);
  manager.UpdateThresholds("CPU", "temperature", WORKING, 0, 88, 0);
  ThresholdSet set = manager.GetThresholds("CPU", "temperature", WORKING);
  EXPECT_EQ(set.warning, 75);
  EXPECT_EQ(set.critical, 88);
  EXPECT_EQ(set.samples, 42);
  EXPECT_TRUE(set.learning);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Negative values and NaN are all ignored, leaving the set as it was.
  manager.UpdateThresholds("CPU", "temperature", WORKING, -5, nan, -1);
  set = manager.GetThresholds("CPU", "temperature", WORKING);
  EXPECT_EQ(set.warning, 75);
  EXPECT_EQ(set.critical, 88);
  EXPECT_EQ(set.samples, 42);

  // Learning ends at 100 samples and returns at 99, so it follows the sample count in both
  // directions.
  manager.UpdateThresholds("CPU", "temperature", WORKING, 0, 0, 100);
  EXPECT_FALSE(manager.GetThresholds("CPU", "temperature", WORKING).learning);
  manager.UpdateThresholds("CPU", "temperature", WORKING, 0, 0, 99);
  EXPECT_TRUE(manager.GetThresholds("CPU", "temperature", WORKING).learning);
}

TEST(AdaptiveThresholdTest, StateNamesAndStatistics) {
  // Only exact upper-case names parse; "UNKNOWN", lower-case names and any other text fall back to
  // IDLE.
  EXPECT_EQ(ParseSystemState("COMPILING"), COMPILING);
  EXPECT_EQ(ParseSystemState("INFECTED"), INFECTED);
  EXPECT_EQ(ParseSystemState("UNKNOWN"), IDLE);
  EXPECT_EQ(ParseSystemState("gaming"), IDLE);
  EXPECT_EQ(ThresholdStateName(CRYPTO_MINING), "CRYPTO_MINING");
  EXPECT_EQ(ThresholdStateName(8), "UNKNOWN");
  EXPECT_EQ(ThresholdStateName(-1), "UNKNOWN");

  AdaptiveThresholdManager manager;
  const ThresholdStatistics empty = manager.GetStatistics();
  EXPECT_EQ(empty.total, 0);
  EXPECT_EQ(empty.learning, 0);
  EXPECT_EQ(empty.stable, 0);
  EXPECT_EQ(empty.total_adjustments + empty.total_false_positives + empty.total_true_positives, 0);
  // With no entries the average multiplier is reported as 1.0, not 0.
  EXPECT_EQ(empty.average_multiplier, 1.0);
  EXPECT_TRUE(empty.adjustments_by_component.empty());

  // Equal keys hash equally; the hash mixes all three parts.
  const ThresholdKeyHash hash;
  EXPECT_EQ(hash({"CPU", "temperature", 1}), hash({"CPU", "temperature", 1}));
  EXPECT_NE(hash({"CPU", "temperature", 1}), hash({"CPU", "temperature", 2}));
  EXPECT_NE(hash({"CPU", "temperature", 1}), hash({"GPU", "temperature", 1}));
}

// The manager on a real database with the schema's seed rows.
class AdaptiveThresholdDatabaseTest : public ::testing::Test {
 protected:
  // The wall clock is fixed so that saved last_adjusted values can be compared exactly.
  void SetUp() override {
    ASSERT_TRUE(stack_.OpenWithSchema());
    clock_.SetWall(kestrune::platform::Clock::WallTime(std::chrono::seconds(1797060600)));
  }

  // Draining first makes queued writes visible to the query; the fixed ORDER BY keeps row
  // comparisons stable.
  Database::testing::Rows Rows(const std::string& where = "") {
    EXPECT_TRUE(stack_.Drain());
    return ManagerConnection(stack_.db).Query(
        "SELECT component_type, metric_name, system_state, warning_threshold, "
        "critical_threshold, samples_collected, last_adjusted FROM che_adaptive_thresholds " +
        where + " ORDER BY component_type, metric_name, system_state");
  }

  DatabaseStack stack_;
  kestrune::testing::FakeClock clock_;
};

TEST_F(AdaptiveThresholdDatabaseTest, LoadsTheSeedRows) {
  AdaptiveThresholdManager manager(clock_);
  manager.Initialize(&stack_.handler);
  // A second load yields the same 14 entries, so loading replaces entries rather than adding
  // duplicates.
  manager.LoadThresholdsFromDatabase();  // as the engine does: the same result
  const ThresholdStatistics stats = manager.GetStatistics();
  EXPECT_EQ(stats.total, 14);
  EXPECT_EQ(stats.learning, 14);
  EXPECT_EQ(stats.stable, 0);
  const ThresholdSet idle = manager.GetThresholds("CPU", "utilization", IDLE);
  EXPECT_EQ(idle.warning, 20);
  EXPECT_EQ(idle.critical, 40);
  // NULL statistics columns load as 0, and a row never adjusted has last_adjusted 0.
  EXPECT_EQ(idle.mean, 0.0);  // NULL statistics
  EXPECT_EQ(idle.p99, 0.0);
  EXPECT_EQ(idle.last_adjusted, 0);
  EXPECT_TRUE(idle.learning);
}

TEST_F(AdaptiveThresholdDatabaseTest, UnknownAndLowerCaseStatesLoadAsIdle) {
  ManagerConnection connection(stack_.db);
  // The inserted rows use states "UNKNOWN" and "idle", both of which load as IDLE.
  ASSERT_EQ(connection.Exec("INSERT INTO che_adaptive_thresholds (component_type, metric_name, "
                            "system_state, warning_threshold, critical_threshold, "
                            "samples_collected) VALUES ('CPU', 'utilization', 'UNKNOWN', 70, 90, "
                            "150), ('GPU', 'temperature', 'idle', 61, 71, 0)"),
            "");
  AdaptiveThresholdManager manager(clock_);
  manager.Initialize(&stack_.handler);
  const ThresholdSet cpu = manager.GetThresholds("CPU", "utilization", IDLE);
  // The inserted values replace the seed rows' IDLE entries, so the total stays 14; 150 samples
  // means the entry is no longer learning.
  EXPECT_EQ(cpu.warning, 70);
  EXPECT_EQ(cpu.samples, 150);
  EXPECT_FALSE(cpu.learning);
  EXPECT_EQ(manager.GetThresholds("GPU", "temperature", IDLE).critical, 71);
  EXPECT_EQ(manager.GetStatistics().total, 14);
}

TEST_F(AdaptiveThresholdDatabaseTest, UpdatesAndSavesReachTheTable) {
  kestrune::testing::CaptureLogSink sink;
  // Database debug logs are captured to confirm that the save went through the write queue.
  Logger::Instance().SetComponentLevel(LogCategory::database, LogLevel::DEBUG);
  Logger::Instance().AttachSink(&sink);
  AdaptiveThresholdManager manager(clock_);
  manager.Initialize(&stack_.handler);
  manager.UpdateThresholds("CPU", "utilization", GAMING, 91, 99, 120);
  ASSERT_TRUE(stack_.handler.WriteQueue().WaitForEmpty(20000));
  auto rows = Rows("WHERE component_type = 'CPU' AND metric_name = 'utilization' AND "
                   "system_state = 'GAMING'");
  ASSERT_EQ(rows.size(), 1u);
  // Values come back as text; last_adjusted is the fake clock's wall time in seconds.
  EXPECT_EQ(rows[0], (std::vector<std::string>{"CPU", "utilization", "GAMING", "91.0", "99.0",
                                               "120", "1797060600"}));
  bool requested = false;
  for (const auto& entry : sink.Entries()) {
    requested |= entry.text.find("Write requested by: CHE:SaveThreshold") != std::string::npos;
  }
  EXPECT_TRUE(requested);
  // Detached while the sink, a local of this test, is still alive.
  Logger::Instance().DetachSink(&sink);

  // An entry of the detector's first state is written under "UNKNOWN".
  ThresholdSet unknown;
  unknown.warning = 1;
  unknown.critical = 2;
  // A direct save of a state-8 entry writes the state as "UNKNOWN" and adds no entry to the
  // manager.
  manager.SaveThresholdToDatabase({"Fan", "rpm", 8}, unknown);
  EXPECT_EQ(Rows("WHERE component_type = 'Fan'").at(0).at(2), "UNKNOWN");

  // The full save writes one row per entry and no duplicates.
  manager.GetThresholds("Disk", "temperature", WORKING);
  const std::int32_t entries = manager.GetStatistics().total;
  manager.SaveAllThresholds();
  // The Fan row is excluded because it was saved directly and is not among the manager's entries.
  EXPECT_EQ(Rows("WHERE component_type <> 'Fan'").size(), static_cast<std::size_t>(entries));
}

TEST_F(AdaptiveThresholdDatabaseTest, WithoutHandlerOrTableNothingBreaks) {
  {
    // Never initialised with a handler, so neither updates, saves nor its destructor reach the
    // table, and the seed warning of 20.0 remains.
    AdaptiveThresholdManager memory_only(clock_);
    memory_only.UpdateThresholds("CPU", "utilization", IDLE, 25, 45, 0);
    memory_only.SaveAllThresholds();
  }  // its destructor writes nothing either
  EXPECT_EQ(Rows("WHERE component_type = 'CPU' AND metric_name = 'utilization' AND "
                 "system_state = 'IDLE'")
                .at(0)
                .at(3),
            "20.0");

  AdaptiveThresholdManager manager(clock_);
  manager.Initialize(&stack_.handler);
  // With the table dropped, updates and saves still run, and the in-memory values survive.
  ASSERT_EQ(stack_.ExecOnWriter("DROP TABLE che_adaptive_thresholds"), "");
  manager.UpdateThresholds("CPU", "utilization", IDLE, 25, 45, 0);
  manager.SaveAllThresholds();
  ASSERT_TRUE(stack_.Drain());
  const ThresholdSet set = manager.GetThresholds("CPU", "utilization", IDLE);
  EXPECT_EQ(set.warning, 25);
  EXPECT_EQ(set.critical, 45);
}

}  // namespace
}  // namespace Kestrune::CHE
