#include <gtest/gtest.h>

#include <set>

#include "Core/database/che_schema.h"
#include "Core/database/db_schema.h"
#include "tests/Core/database/database_test_env.h"

namespace Kestrune::Database {
namespace {

using testing::DatabaseStack;
using testing::LogCapture;
using testing::ManagerConnection;
using testing::ModeOf;
using testing::RawConnection;
using testing::Rows;

// All 40 tables a full schema run creates; tests compare against this set exactly, so any added
// table has to be listed here.
const std::set<std::string> kExpectedTables = {
    // core
    "schema_version", "machine_identity", "hardware_inventory_snapshots", "hardware_components",
    "alerts", "software_changes", "performance_degradation", "performance_degradation_events",
    "system_events", "smart_data", "machine_sessions",
    // engine
    "che_learned_baselines", "che_context_mapping", "che_seasonal_temp_baselines",
    "che_behavioral_signatures", "che_process_relationships", "che_anomaly_memory",
    "che_anomaly_patterns", "che_state_definitions", "che_state_history", "che_state_transitions",
    "che_baselines", "che_temporal_patterns", "che_activity_patterns", "che_environmental_patterns",
    "che_learning_stages", "che_learning_progress", "che_learning_metrics",
    "che_component_learning", "che_cloud_stats", "che_confidence_scores", "che_alert_pipeline",
    "che_adaptive_thresholds", "che_feedback_learning", "che_ensemble_votes",
    // used by other operations
    "alert_processes", "telemetry_hourly", "telemetry_daily", "telemetry_realtime",
    "feedback_learning"};

// Names of sqlite_master entries of one type, leaving out SQLite's own sqlite_ objects so internal
// tables never count.
std::set<std::string> Names(ManagerConnection& raw, const std::string& type) {
  std::set<std::string> names;
  for (const auto& row : raw.Query("SELECT name FROM sqlite_master WHERE type = '" + type +
                                   "' AND name NOT LIKE 'sqlite_%'")) {
    names.insert(row[0]);
  }
  return names;
}

// Everything a schema run could change: the definitions and the row counts.
Rows SchemaFingerprint(ManagerConnection& raw) {
  // Definitions first, then one name and row count pair per table, so a changed definition and an
  // added seed row both show up as a difference.
  Rows all = raw.Query("SELECT type, name, sql FROM sqlite_master ORDER BY name");
  for (const auto& table : Names(raw, "table")) {
    all.push_back({table, std::to_string(raw.Int("SELECT COUNT(*) FROM " + table))});
  }
  return all;
}

TEST(SchemaTest, FreshFileGetsTheWholeSchema) {
  DatabaseStack s;
  LogCapture log(LogLevel::INFO);
  ASSERT_TRUE(s.OpenWithSchema());
  // The data folder and its backup folder are created private to the owner.
  EXPECT_EQ(ModeOf(s.DefaultPath().parent_path()), 0700);
  EXPECT_EQ(ModeOf(s.DefaultPath().parent_path() / "backup"), 0700);
  EXPECT_TRUE(log.Has("[DB] Auto-vacuum enabled and page size optimized"));
  EXPECT_TRUE(log.Has("[CHE] Created 15 indexes for CHE tables"));
  EXPECT_TRUE(log.Has("[CHE v2] Successfully created 5 enhancement tables"));
  // A fresh file needs no migration, so no column is added.
  EXPECT_FALSE(log.Has("ALTER TABLE"));

  ManagerConnection raw(s.db);
  // The pragma order leaves SQLite's defaults for these two on a new file.
  EXPECT_EQ(raw.Text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw.Int("PRAGMA page_size"), 4096);
  EXPECT_EQ(raw.Int("PRAGMA auto_vacuum"), 0);
  // foreign_keys is a per-connection setting in SQLite, so it is read through the manager's own
  // statement.
  auto foreign_keys = s.db.CreateStatement("PRAGMA foreign_keys");
  ASSERT_TRUE(foreign_keys->StepRow());
  EXPECT_EQ(foreign_keys->ColumnInt(0), 1);

  EXPECT_EQ(Names(raw, "table"), kExpectedTables);
  // 31 indexes in all, and the active-alert index is a partial one.
  EXPECT_EQ(Names(raw, "index").size(), 31u);
  EXPECT_EQ(
      raw.Int(
          "SELECT \"partial\" FROM pragma_index_list('alerts') WHERE name = 'idx_alerts_active'"),
      1);
  EXPECT_EQ(raw.Query("SELECT version, description FROM schema_version"),
            (Rows{{"1", "Initial schema version"}}));
  // Seeding adds 14 threshold rows with no samples and the single statistics row with id 1.
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM che_adaptive_thresholds WHERE samples_collected = 0"),
            14);
  EXPECT_EQ(raw.Query("SELECT id, advice_success, rollup_flushes FROM che_cloud_stats"),
            (Rows{{"1", "0", "0"}}));

  // A second run changes nothing.
  const Rows before = SchemaFingerprint(raw);
  // A run over an existing schema must change nothing; the CHE index step still runs and logs
  // again, hence the count of 2.
  ASSERT_TRUE(DatabaseSchema::CreateAllTables(s.db));
  EXPECT_EQ(SchemaFingerprint(raw), before);
  EXPECT_EQ(log.Count("[CHE] Created 15 indexes for CHE tables"), 2);
}

TEST(SchemaTest, ClosedManagerCreatesNothing) {
  DatabaseStack s;
  LogCapture log;
  // Without Initialize both schema entry points refuse and log instead of creating anything.
  EXPECT_FALSE(DatabaseSchema::CreateAllTables(s.db));
  EXPECT_TRUE(log.Has("Database not initialized"));
  EXPECT_FALSE(CHE::CHESchema::CreateAllCHETables(s.db));
  EXPECT_TRUE(log.Has("[CHE] Database not initialized"));
}

TEST(SchemaTest, OlderTablesAreMigrated) {
  DatabaseStack s;
  std::filesystem::create_directories(s.DefaultPath().parent_path());
  {
    // The legacy file is written and closed within its own scope before the manager opens it.
    RawConnection raw(s.DefaultPath());
    ASSERT_EQ(
        raw.Exec("CREATE TABLE alerts (alert_id TEXT PRIMARY KEY, timestamp INTEGER NOT NULL, "
                 "component_type TEXT NOT NULL, component_id TEXT NOT NULL, alert_type TEXT NOT "
                 "NULL, severity TEXT NOT NULL, title TEXT NOT NULL, status TEXT DEFAULT 'active');"
                 "INSERT INTO alerts (alert_id, timestamp, component_type, component_id, "
                 "alert_type, severity, title) VALUES ('old', 1, 'CPU', 'CPU0', 'threshold', "
                 "'info', 'Old');"
                 "CREATE TABLE machine_sessions (session_id INTEGER PRIMARY KEY AUTOINCREMENT, "
                 "start_time INTEGER NOT NULL, end_time INTEGER, duration_seconds INTEGER, "
                 "is_active INTEGER DEFAULT 1);"),
        "");
  }
  ASSERT_TRUE(s.OpenWithSchema());
  ManagerConnection raw(s.db);
  // The old alerts table has eight columns (cid 0 to 7), so the added ones start at cid 8 in this
  // order; machine_sessions had five, so its additions start at cid 5.
  EXPECT_EQ(raw.Query("SELECT name FROM pragma_table_info('alerts') WHERE cid >= 8"),
            (Rows{{"tier"},
                  {"proposal_key"},
                  {"decision_confidence"},
                  {"cooling_until"},
                  {"reason_codes"},
                  {"source"}}));
  // The pre-existing row picks up the new columns' defaults: tier alarm and confidence 0.0.
  EXPECT_EQ(raw.Query("SELECT tier, decision_confidence FROM alerts"), (Rows{{"alarm", "0.0"}}));
  EXPECT_EQ(raw.Query("SELECT name FROM pragma_table_info('machine_sessions') WHERE cid >= 5"),
            (Rows{{"last_heartbeat"}, {"termination_type"}}));
}

TEST(SchemaTest, FailingIndexes) {
  // Each case blocks one index by first creating a table under its name; tables and indexes share
  // one namespace in SQLite, so creating that index fails.
  const struct {
    const char* name;
    bool succeeds;
    const char* message;
  } cases[] = {
      {"idx_software_changes_time", false,
       "Failed to create index: CREATE INDEX IF NOT EXISTS idx_software_changes_time"},
      {"idx_che_component_learning_accuracy", false,
       "[CHE] Failed to create index: CREATE INDEX IF NOT EXISTS "
       "idx_che_component_learning_accuracy"},
      {"idx_che_votes_anomaly", true, "[CHE v2] Warning: Failed to create index"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DatabaseStack s;
    // Initialize opens the file without creating the schema, leaving room for the blocking table.
    ASSERT_TRUE(s.handler.Initialize("").success);
    ASSERT_TRUE(s.db.ExecuteSQL(std::string("CREATE TABLE ") + c.name + " (a)"));
    LogCapture log;
    EXPECT_EQ(DatabaseSchema::CreateAllTables(s.db), c.succeeds);
    EXPECT_TRUE(log.Has(c.message));
    ManagerConnection raw(s.db);
    const auto tables = Names(raw, "table");
    // A core or CHE index failure fails the run and rolls back every table it made, leaving only
    // the blocker; a CHE v2 index failure only warns, and the run keeps all expected tables plus
    // the blocker.
    if (c.succeeds) {
      EXPECT_EQ(tables.size(), kExpectedTables.size() + 1);
    } else {
      EXPECT_EQ(tables, (std::set<std::string>{c.name})) << "the run was not rolled back";
    }
  }
}

TEST(SchemaTest, Constraints) {
  DatabaseStack s;
  ASSERT_TRUE(s.OpenWithSchema());
  const std::string alert =
      "INSERT INTO alerts (alert_id, component_type, component_id, alert_type, severity, title";
  // Cases run in order against one database, so the duplicate cases rely on a row an earlier case
  // or the seeding already inserted.
  const struct {
    const char* name;
    std::string sql;
    bool accepted;
  } cases[] = {
      {"alert", alert + ") VALUES ('a1', 'CPU', 'CPU0', 'threshold', 'critical', 't')", true},
      {"alert severity", alert + ") VALUES ('a2', 'CPU', 'CPU0', 'threshold', 'fatal', 't')",
       false},
      {"alert status", alert + ", status) VALUES ('a3', 'CPU', 'CPU0', 'x', 'info', 't', 'open')",
       false},
      {"alert tier", alert + ", tier) VALUES ('a4', 'CPU', 'CPU0', 'x', 'info', 't', 'alert')",
       false},
      {"alert id twice", alert + ") VALUES ('a1', 'CPU', 'CPU0', 'threshold', 'info', 't')", false},
      {"software driver", "INSERT INTO software_changes (change_type) VALUES ('driver')", true},
      {"software kind", "INSERT INTO software_changes (change_type) VALUES ('patch')", false},
      {"event severity",
       "INSERT INTO system_events (event_type, severity, source) VALUES ('x', 'debug', 's')",
       false},
      {"smart reading", "INSERT INTO smart_data (timestamp, drive_letter) VALUES (1, 'C:')", true},
      {"smart same second", "INSERT INTO smart_data (timestamp, drive_letter) VALUES (1, 'C:')",
       false},
      {"snapshot without machine",
       "INSERT INTO hardware_inventory_snapshots (machine_id, snapshot_hash) VALUES ('m', 'h')",
       false},
      {"signature normal",
       "INSERT INTO che_behavioral_signatures (machine_id, process_name, category) VALUES ('m', "
       "'p', 'normal')",
       true},
      {"signature category",
       "INSERT INTO che_behavioral_signatures (machine_id, process_name, category) VALUES ('m', "
       "'p', 'evil')",
       false},
      {"stage 5",
       "INSERT INTO che_learning_stages (stage_number, stage_name, min_hours_required, "
       "min_samples_required, target_accuracy) VALUES (5, 's5', 1, 1, 1)",
       true},
      {"stage 6",
       "INSERT INTO che_learning_stages (stage_number, stage_name, min_hours_required, "
       "min_samples_required, target_accuracy) VALUES (6, 's6', 1, 1, 1)",
       false},
      {"anomaly feedback of any text",
       "INSERT INTO che_anomaly_memory (machine_id, anomaly_vector, context_state, "
       "confidence_score, user_feedback) VALUES ('m', 'v', 'c', 1, 'whatever')",
       true},
      {"activity name twice",
       "INSERT INTO che_activity_patterns (activity_name) VALUES ('build'), ('build')", false},
      {"threshold twice",
       "INSERT INTO che_adaptive_thresholds (component_type, metric_name, system_state) VALUES "
       "('CPU', 'temperature', 'IDLE')",
       false},
      {"feedback response",
       "INSERT INTO che_feedback_learning (alert_id, timestamp, user_response) VALUES ('a', 1, "
       "'missed')",
       true},
      {"feedback response unknown",
       "INSERT INTO che_feedback_learning (alert_id, timestamp, user_response) VALUES ('a', 1, "
       "'maybe')",
       false},
      {"vote decision",
       "INSERT INTO che_ensemble_votes (vote_id, timestamp, anomaly_id, decision) VALUES ('v1', "
       "1, 'a', 'monitor')",
       true},
      {"vote decision unknown",
       "INSERT INTO che_ensemble_votes (timestamp, anomaly_id, decision) VALUES (1, 'a', 'panic')",
       false},
      {"second cloud row", "INSERT INTO che_cloud_stats (id) VALUES (2)", false},
      {"process of an alert twice",
       "INSERT INTO alert_processes (alert_id, process_name) VALUES ('a', 'p'), ('a', 'p')", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(s.db.ExecuteSQL(c.sql), c.accepted);
  }
  ManagerConnection raw(s.db);
  // Only v1 was accepted into che_ensemble_votes, and each of its votes left unnamed defaults to
  // -1.
  EXPECT_EQ(raw.Query("SELECT lstm_vote, neural_vote, pattern_vote, statistical_vote, context_vote "
                      "FROM che_ensemble_votes"),
            (Rows{{"-1", "-1", "-1", "-1", "-1"}}));
  // SQL math functions such as sqrt are available on this connection.
  EXPECT_EQ(raw.Text("SELECT sqrt(4.0)"), "2.0");
}

}  // namespace
}  // namespace Kestrune::Database
