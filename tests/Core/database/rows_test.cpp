// The row operations of the facade: alerts, engine statistics, software
// changes, maintenance and SMART rows.
#include <gtest/gtest.h>

#include "Core/database/db_operations_handler.h"
#include "tests/Core/database/database_test_env.h"

namespace Kestrune::Database {
namespace {

using namespace std::chrono_literals;
using testing::DatabaseStack;
using testing::LogCapture;
using testing::ManagerConnection;
using testing::Rows;

// Fixture with a freshly opened, fully created schema per test; Raw() reads and writes the same
// database beside the handler so tests can check the rows it stored.
class RowsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(s.OpenWithSchema()); }
  ManagerConnection& Raw() { return raw_; }

  DatabaseStack s;

 private:
  // Declared after s on purpose: members are initialized in declaration order, so s.db already
  // exists when raw_ is built from it; swapping the two would bind raw_ to an unconstructed
  // manager.
  ManagerConnection raw_{s.db};
};

// Builds an alert with a fixed component and title; every other field keeps its default, so tests
// set only what they check.
Alert MakeAlert(const std::string& id, std::int64_t timestamp) {
  Alert a;
  a.alert_id = id;
  a.timestamp = timestamp;
  a.component_type = "CPU";
  a.component_id = "CPU0";
  a.title = "Hot";
  return a;
}

TEST_F(RowsTest, ActiveAlertsAreTheNewestHundredOpenOnes) {
  // Inserts 150 alerts, x from 0 to 149 at time 1000 + x, active for even x and acknowledged for
  // odd x, plus a resolved and a suppressed row at 5000, newer than all of them.
  ASSERT_EQ(
      Raw().Exec(
          "WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c WHERE x < 149) "
          "INSERT INTO alerts (alert_id, timestamp, component_type, component_id, alert_type, "
          "severity, title, status) SELECT 'a' || x, 1000 + x, 'CPU', 'CPU0', 'threshold', "
          "'info', 't', CASE x % 2 WHEN 0 THEN 'active' ELSE 'acknowledged' END FROM c;"
          "INSERT INTO alerts (alert_id, timestamp, component_type, component_id, alert_type, "
          "severity, title, status) VALUES ('r', 5000, 'CPU', 'CPU0', 'threshold', 'info', "
          "'t', 'resolved'), ('s', 5000, 'CPU', 'CPU0', 'threshold', 'info', 't', "
          "'suppressed');"),
      "");
  std::vector<Alert> alerts;
  // Both open states count while the closed rows at 5000 are left out despite being newest; of the
  // 150 open rows only the newest 100 come back, newest first, so timestamps run from 1149 down to
  // 1050.
  const DbResult r = s.handler.QueryActiveAlerts(alerts);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.rows_affected, 100);
  ASSERT_EQ(alerts.size(), 100u);
  EXPECT_EQ(alerts.front().timestamp, 1149);
  EXPECT_EQ(alerts.back().timestamp, 1050);
}

TEST_F(RowsTest, AlertRoundTrip) {
  Alert a = MakeAlert("x", 42);
  // Out-of-range enum values are stored as threshold, info and active, and an empty tier as alarm,
  // as the query below expects.
  a.alert_type = static_cast<AlertType>(9);
  a.severity = static_cast<AlertSeverity>(4);
  a.status = static_cast<AlertStatus>(7);
  a.tier = "";
  // The two headings split this text on reading into description, why_important and how_to_fix.
  a.description = "First\n\nWhy this matters:\nSecond\n\nHow to fix:\nThird";
  // Empty reason codes stay in the stored comma list (a,,b) but are dropped on reading; the empty
  // related alert does not reach the stored text at all, which holds just r.
  a.reason_codes = {"a", "", "b"};
  a.related_alerts = {"", "r"};
  a.threshold_value = 90.0;
  a.baseline_value = 50.0;
  ASSERT_TRUE(s.handler.UpsertDecisionAlert(a).success);
  EXPECT_EQ(Raw().Query("SELECT alert_type, severity, status, tier, reason_codes, related_alerts, "
                        "failure_mode FROM alerts"),
            (Rows{{"threshold", "info", "active", "alarm", "a,,b", "r", ""}}));

  std::vector<Alert> alerts;
  ASSERT_TRUE(s.handler.QueryActiveAlerts(alerts).success);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].description, "First");
  EXPECT_EQ(alerts[0].why_important, "Second");
  EXPECT_EQ(alerts[0].how_to_fix, "Third");
  EXPECT_EQ(alerts[0].reason_codes, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(alerts[0].threshold_value, 90.0);
  EXPECT_EQ(alerts[0].baseline_value, 50.0);

  // A second upsert of the same id rewrites the row.
  Alert b = MakeAlert("x", 43);
  b.title = "Hotter";
  b.severity = AlertSeverity::Critical;
  ASSERT_TRUE(s.handler.UpsertDecisionAlert(b).success);
  // Timestamp, title and severity all come from b, so the row is replaced rather than merged with
  // a.
  EXPECT_EQ(Raw().Query("SELECT timestamp, title, severity FROM alerts"),
            (Rows{{"43", "Hotter", "critical"}}));
}

TEST_F(RowsTest, AlertsWrittenByOthersReadWithDefaults) {
  // Values as another writer might store them: a capitalised alert type, a description with only
  // one of the two headings, and a reason list with empty items.
  ASSERT_EQ(Raw().Exec("INSERT INTO alerts (alert_id, timestamp, component_type, component_id, "
                       "alert_type, severity, title, description, tier, reason_codes) VALUES "
                       "('h', 1, 'CPU', 'CPU0', 'Anomaly', 'warning', 't', "
                       "'Only\n\nHow to fix:\nText', 'alarm', 'p,,q,')"),
            "");
  std::vector<Alert> alerts;
  ASSERT_TRUE(s.handler.QueryActiveAlerts(alerts).success);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].alert_type, AlertType::Threshold);  // case counts
  EXPECT_EQ(alerts[0].severity, AlertSeverity::Warning);
  // Without the why-this-matters heading the description is kept whole and how_to_fix stays empty.
  EXPECT_EQ(alerts[0].description, "Only\n\nHow to fix:\nText");
  EXPECT_EQ(alerts[0].how_to_fix, "");
  // The empty items of the stored p,,q, are dropped.
  EXPECT_EQ(alerts[0].reason_codes, (std::vector<std::string>{"p", "q"}));
  // Columns the insert left out read back as zero, and the stored tier is kept as given.
  EXPECT_EQ(alerts[0].current_value, 0.0);
  EXPECT_EQ(alerts[0].tier, "alarm");
}

TEST_F(RowsTest, ResolveAndStatusChanges) {
  // Each case upserts a fresh proposal-tier alert r, resolves it, and checks how reason, notes and
  // tier are merged into the row.
  const struct {
    const char* reason;
    const char* notes;
    const char* tier;
    const char* stored_notes;
    const char* stored_tier;
  } cases[] = {
      {"alarm_resolved", "n", "alarm", "n [alarm_resolved]", "alarm"},
      {"warning_resolved", "", "early_warning", "[warning_resolved]", "early_warning"},
      {"", "plain", "", "plain", "proposal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored_notes);
    Alert a = MakeAlert("r", 1);
    a.tier = "proposal";
    // Upserting the same id rewrites the row, so every case starts from an unresolved alert.
    ASSERT_TRUE(s.handler.UpsertDecisionAlert(a).success);
    // The reason is appended to the notes in brackets (n becomes n [alarm_resolved]; empty notes
    // leave only the bracket); an empty reason stores the notes as given, and an empty tier keeps
    // the row's proposal tier. cooling_until and decision_confidence take the 777 and 0.5 passed
    // here, resolved_at the fake clock's time.
    const DbResult r = s.handler.ResolveDecisionAlert("r", c.reason, c.notes, 777, 0.5, c.tier);
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.rows_affected, 1);
    EXPECT_EQ(Raw().Query("SELECT status, resolution_notes, tier, cooling_until, "
                          "decision_confidence, resolved_at FROM alerts WHERE alert_id = 'r'"),
              (Rows{{"resolved", c.stored_notes, c.stored_tier, "777", "0.5", "1735689600"}}));
  }

  ASSERT_TRUE(s.handler.UpsertDecisionAlert(MakeAlert("u", 1)).success);
  LogCapture log;
  // The database refuses the status bogus; the handler reports and logs the failure, and the
  // stored status stays active.
  const DbResult bad = s.handler.UpdateAlertStatus("u", "bogus");
  EXPECT_FALSE(bad.success);
  EXPECT_EQ(bad.message, "Failed to update alert status");
  EXPECT_TRUE(log.Has("[DB_HANDLER] UpdateAlertStatus failed: Failed to update alert status"));
  EXPECT_EQ(Raw().Text("SELECT status FROM alerts WHERE alert_id = 'u'"), "active");

  EXPECT_TRUE(s.handler.UpdateAlertStatus("u", "acknowledged").success);
  EXPECT_EQ(Raw().Text("SELECT status FROM alerts WHERE alert_id = 'u'"), "acknowledged");
  // An id with no row is not reported as a failure: the result still carries success and
  // rows_affected 1.
  const DbResult missing = s.handler.UpdateAlertStatus("nope", "acknowledged");
  EXPECT_TRUE(missing.success);
  EXPECT_EQ(missing.rows_affected, 1);
}

TEST_F(RowsTest, EngineStatistics) {
  DbOperationsHandler::CheCloudStatsRow row;
  // The schema seeds the single statistics row, so the first load finds it and reports loaded.
  DbResult r = s.handler.LoadCheCloudStats(row);
  EXPECT_EQ(r.message, "loaded");
  EXPECT_EQ(row.advice_success, 0);
  EXPECT_GT(row.updated_at, 0);

  // With the row deleted, the first increment has to create it: one failure and 30 ms.
  ASSERT_EQ(Raw().Exec("DELETE FROM che_cloud_stats"), "");
  EXPECT_TRUE(s.handler.UpsertCheCloudStatsIncrement(false, 30, false).success);
  EXPECT_EQ(
      Raw().Query("SELECT advice_success, advice_failure, advice_total_ms FROM che_cloud_stats"),
      (Rows{{"0", "1", "30"}}));
  // A success with a cache hit; the negative duration leaves the total at 30, as the load below
  // shows.
  EXPECT_EQ(s.handler.UpsertCheCloudStatsIncrement(true, -5, true).message, "ok");
  // Each roll-up call adds one flush; states add 0 then 3, while the negative sample count leaves
  // samples at 0.
  EXPECT_TRUE(s.handler.UpsertCheRollupIncrement(0, 0).success);
  EXPECT_TRUE(s.handler.UpsertCheRollupIncrement(3, -2).success);
  r = s.handler.LoadCheCloudStats(row);
  EXPECT_EQ(r.message, "loaded");
  EXPECT_EQ(row.advice_success, 1);
  EXPECT_EQ(row.advice_failure, 1);
  EXPECT_EQ(row.advice_cache_hits, 1);
  EXPECT_EQ(row.advice_total_ms, 30);
  EXPECT_EQ(row.rollup_flushes, 2);
  EXPECT_EQ(row.rollup_states, 3);
  EXPECT_EQ(row.rollup_samples, 0);

  // When the row is missing, Load recreates id 1 with zeros and reports initialized instead of
  // loaded.
  ASSERT_EQ(Raw().Exec("DELETE FROM che_cloud_stats"), "");
  r = s.handler.LoadCheCloudStats(row);
  EXPECT_EQ(r.message, "initialized");
  EXPECT_EQ(row.rollup_flushes, 0);
  EXPECT_EQ(Raw().Int("SELECT COUNT(*) FROM che_cloud_stats WHERE id = 1"), 1);

  // The stale entry shows that Load clears the output vector before filling it.
  std::vector<DbOperationsHandler::SeasonalBaselineRow> baselines = {{"stale", 1, 1, 1, 1, 1}};
  r = s.handler.LoadSeasonalBaselines(baselines);
  EXPECT_TRUE(r.success);
  EXPECT_TRUE(baselines.empty());
  // Two upserts with the same CPU key replace each other: one row remains, holding the second mean
  // and count, and last_updated is set by the handler although 0 is passed.
  ASSERT_TRUE(s.handler.UpsertSeasonalBaseline({"CPU", 14, 2, 55.5, 10, 0}).success);
  ASSERT_TRUE(s.handler.UpsertSeasonalBaseline({"CPU", 14, 2, 60.0, 11, 0}).success);
  r = s.handler.LoadSeasonalBaselines(baselines);
  EXPECT_EQ(r.rows_affected, 1);
  ASSERT_EQ(baselines.size(), 1u);
  EXPECT_EQ(baselines[0].mean_temp, 60.0);
  EXPECT_EQ(baselines[0].sample_count, 11);
  EXPECT_GT(baselines[0].last_updated, 0);
}

TEST_F(RowsTest, SoftwareChangesAndDegradation) {
  // 5242880 bytes are stored as size_mb 5.0, that is 5 × 1048576, and the zero size of c2 as 0.0.
  EXPECT_TRUE(
      s.handler
          .SaveSoftwareChange("c1", 100, "install", "App", "", "1.0", "Maker", 5242880, "/opt/app")
          .success);
  EXPECT_TRUE(s.handler.SaveSoftwareChange("c2", 101, "driver", "Drv", "", "", "", 0, "").success);
  EXPECT_EQ(Raw().Query("SELECT change_id, size_mb FROM software_changes ORDER BY change_id"),
            (Rows{{"c1", "5.0"}, {"c2", "0.0"}}));

  LogCapture log;
  // An unknown change type hits the table's CHECK constraint; the message starts with the
  // handler's prefix and SQLite's text, and no c3 row is written.
  const DbResult bad = s.handler.SaveSoftwareChange("c3", 102, "bogus", "X", "", "", "", 0, "");
  EXPECT_FALSE(bad.success);
  EXPECT_EQ(bad.message.rfind("Failed to save software change: CHECK constraint failed", 0), 0u)
      << bad.message;
  EXPECT_EQ(Raw().Int("SELECT COUNT(*) FROM software_changes WHERE change_id = 'c3'"), 0);

  // The same id again replaces the row.
  ASSERT_TRUE(
      s.handler.SaveSoftwareChange("c1", 200, "update", "App", "1.0", "2.0", "", 0, "").success);
  EXPECT_EQ(
      Raw().Query("SELECT timestamp, version_after FROM software_changes WHERE change_id = 'c1'"),
      (Rows{{"200", "2.0"}}));

  // Two calls for the same change add two events, each with its own 32-character id;
  // network_impact and resolved are 0, detection time is the fake clock's, and the smallest
  // confidence_level stored is 0.85.
  ASSERT_TRUE(s.handler.SavePerformanceDegradation("c1", 0, 12.5, 0, 87.5).success);
  ASSERT_TRUE(s.handler.SavePerformanceDegradation("c1", 0, 1, 0, 99).success);
  EXPECT_EQ(Raw().Query("SELECT COUNT(DISTINCT degradation_id), MIN(network_impact), "
                        "MIN(confidence_level), MAX(resolved), MIN(detection_timestamp), "
                        "MIN(length(degradation_id)) FROM performance_degradation_events"),
            (Rows{{"2", "0.0", "0.85", "0", "1735689600", "32"}}));
}

TEST_F(RowsTest, MaintenanceOperations) {
  // 2025-01-02 15:00 UTC: the roll-up covers 2025-01-01.
  s.clock.SetWall(std::chrono::system_clock::time_point(std::chrono::seconds(1735830000)));
  // The wall clock set above is 140400 s (one day plus fifteen hours) past day, so the last
  // complete day begins at day.
  const std::int64_t day = 1735689600;
  // Two CPU hours inside the day, one hour before it, one a day after, and a GPU hour with zero
  // samples; only the first two feed the single daily row.
  ASSERT_EQ(
      Raw().Exec("INSERT INTO telemetry_hourly (hour_timestamp, component_type, component_id, "
                 "metric_name, min_value, max_value, avg_value, p50_value, p95_value, std_dev, "
                 "sample_count) VALUES "
                 "(" +
                 std::to_string(day) +
                 ", 'CPU', 'CPU0', 'load', 5, 15, 10, 10, 14, 0, 60),"
                 "(" +
                 std::to_string(day + 3600) +
                 ", 'CPU', 'CPU0', 'load', 18, 22, 20, 20, 21, 0, 20),"
                 "(" +
                 std::to_string(day - 3600) +
                 ", 'CPU', 'CPU0', 'load', 90, 99, 95, 95, 99, 0, 10),"
                 "(" +
                 std::to_string(day + 86400) +
                 ", 'CPU', 'CPU0', 'load', 90, 99, 95, 95, 99, 0, 10),"
                 "(" +
                 std::to_string(day) + ", 'GPU', 'GPU0', 'load', 1, 1, 1, 1, 1, 0, 0)"),
      "");
  DbResult r = s.handler.AggregateToDaily();
  EXPECT_TRUE(r.success) << r.message;
  EXPECT_EQ(r.rows_affected, 1);
  // min 5 and max 22 span both hours; avg 12.5 is weighted by samples, (10 × 60 + 20 × 20) / 80;
  // p50 15 is the plain mean of 10 and 20; p95 21 is the larger hourly value; samples 60 + 20 =
  // 80.
  EXPECT_EQ(Raw().Query("SELECT date_timestamp, component_type, min_value, max_value, avg_value, "
                        "p50_value, p95_value, sample_count FROM telemetry_daily"),
            (Rows{{std::to_string(day), "CPU", "5.0", "22.0", "12.5", "15.0", "21.0", "80"}}));
  // The spread of the two hourly means around the day's mean.
  EXPECT_NEAR(std::stod(Raw().Text("SELECT std_dev FROM telemetry_daily")), 5.5901699, 1e-6);
  // A second run replaces the day's rows.
  EXPECT_TRUE(s.handler.AggregateToDaily().success);
  EXPECT_EQ(Raw().Int("SELECT COUNT(*) FROM telemetry_daily"), 1);

  // No row here is older than a seven-day cutoff, so nothing is removed.
  r = s.handler.CleanOldData(7);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.rows_affected, 0);
  // A zero-day window is accepted as well.
  EXPECT_TRUE(s.handler.CleanOldData(0).success);
  r = s.handler.RecalculateBaselines();
  EXPECT_TRUE(r.success);
  // Baseline recalculation and minute roll-up do no database work here: both succeed, one with a
  // fixed message and one with none.
  EXPECT_EQ(r.message, "CHE handles baselines automatically");
  r = s.handler.AggregateMinuteData();
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.message, "");
}

TEST_F(RowsTest, SmartRowsAreQueued) {
  // Three drives with identical readings, differing only in their names.
  std::vector<DiskSmartData> records(3);
  const char* letters[] = {"C:", "D:", "Disk2"};
  for (std::size_t i = 0; i < records.size(); ++i) {
    records[i].drive_letter = letters[i];
    records[i].health_status = "Good";
    records[i].health_percentage = 100;
    records[i].temperature_celsius = 41;
  }
  // Rows are queued for a background write; rows_affected counts the queued records, and the table
  // stays empty until Drain runs the queue.
  DbResult r = s.handler.StoreSmartData(records);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.rows_affected, 3);
  ASSERT_TRUE(s.Drain());
  // ssd_life_left reads 100 and each row carries the fake clock's time.
  EXPECT_EQ(Raw().Query("SELECT drive_letter, health_status, temperature_celsius, ssd_life_left, "
                        "timestamp FROM smart_data ORDER BY drive_letter"),
            (Rows{{"C:", "Good", "41", "100", "1735689600"},
                  {"D:", "Good", "41", "100", "1735689600"},
                  {"Disk2", "Good", "41", "100", "1735689600"}}));

  r = s.handler.StoreSmartData({});
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.rows_affected, 0);

  // The same drive twice in one second: the second row is refused.
  LogCapture log;
  // Two copies of one record share drive and second, so the table's uniqueness refuses the second
  // write; the handler still counts both as queued and logs the refusal exactly once.
  records.resize(1);
  records[0].drive_letter = "E:";
  records.push_back(records[0]);
  EXPECT_EQ(s.handler.StoreSmartData(records).rows_affected, 2);
  ASSERT_TRUE(s.Drain());
  EXPECT_EQ(Raw().Int("SELECT COUNT(*) FROM smart_data WHERE drive_letter = 'E:'"), 1);
  EXPECT_EQ(log.Count("[DB_HANDLER] Failed to execute SMART data insert for drive E:"), 1);
}

TEST(RowsClosedDatabaseTest, SmartRowsQueuedBeforeTheDatabaseClosedAreNotWritten) {
  DatabaseStack s(/*ticking=*/false);  // the queue holds the closure in its start delay
  ASSERT_TRUE(s.OpenWithSchema());
  LogCapture log;
  DiskSmartData record;
  record.drive_letter = "C:";
  record.health_status = "Good";
  EXPECT_TRUE(s.handler.StoreSmartData({record}).success);
  // The database closes while the write still waits in the queue; once ticking starts, the queued
  // closure finds no open database, logs that and writes nothing.
  s.db.Shutdown();
  s.StartTicking();
  ASSERT_TRUE(s.Drain());
  EXPECT_EQ(log.Count("[DB_HANDLER] Database not initialized"), 1);
  // A separate connection confirms the table exists from the schema run but stayed empty.
  testing::RawConnection raw(s.DefaultPath());
  EXPECT_EQ(raw.Query("SELECT COUNT(*) FROM smart_data"), (Rows{{"0"}}));
}

}  // namespace
}  // namespace Kestrune::Database
