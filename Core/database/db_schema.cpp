#include "Core/database/db_schema.h"

#include <array>
#include <string>

#include "Core/database/che_schema.h"
#include "Core/database/db_log.h"
#include "Core/database/schema_statements.h"
#include "Core/database/sql_statement.h"

namespace Kestrune::Database {
namespace {

// One row per applied version; applied_at defaults to the insert time in Unix seconds.
constexpr const char* kSchemaVersionTable = R"(CREATE TABLE IF NOT EXISTS schema_version (
    version INTEGER PRIMARY KEY,
    applied_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    description TEXT
);)";

// machine_id and the time columns take SQLite defaults when an insert leaves them out; the only
// other required column is computer_name.
constexpr const char* kMachineIdentityTable = R"(CREATE TABLE IF NOT EXISTS machine_identity (
    machine_id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    company_name TEXT,
    user_name TEXT,
    user_full_name TEXT,
    computer_name TEXT NOT NULL,
    hostname TEXT,
    installation_date INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    installation_date_str TEXT,
    windows_product_id TEXT,
    motherboard_serial TEXT,
    cpu_id TEXT,
    primary_mac_address TEXT,
    windows_version TEXT,
    last_seen INTEGER DEFAULT (strftime('%s', 'now')),
    last_seen_str TEXT,
    total_runtime_hours REAL DEFAULT 0,
    installer_version TEXT,
    installation_type TEXT DEFAULT 'new'
);)";

constexpr const char* kSnapshotsTable = R"(CREATE TABLE IF NOT EXISTS hardware_inventory_snapshots (
    snapshot_id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    machine_id TEXT NOT NULL,
    timestamp INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    snapshot_hash TEXT NOT NULL,
    change_detected BOOLEAN DEFAULT FALSE,
    change_description TEXT,
    FOREIGN KEY (machine_id) REFERENCES machine_identity(machine_id)
);)";

// One wide table for every component type. The type-specific columns are nullable, so each row
// fills only those that suit its component_type.
constexpr const char* kComponentsTable = R"(CREATE TABLE IF NOT EXISTS hardware_components (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    snapshot_id TEXT NOT NULL,
    component_type TEXT NOT NULL,
    component_id TEXT,
    component_index INTEGER DEFAULT 0,
    manufacturer TEXT,
    model TEXT,
    serial_number TEXT,
    core_count INTEGER,
    thread_count INTEGER,
    base_clock_mhz INTEGER,
    max_clock_mhz INTEGER,
    memory_capacity_gb REAL,
    speed_mhz INTEGER,
    memory_type TEXT,
    vram_gb REAL,
    driver_version TEXT,
    disk_capacity_gb REAL,
    disk_type TEXT,
    interface TEXT,
    mac_address TEXT,
    speed_mbps INTEGER,
    adapter_type TEXT,
    os_version TEXT,
    os_build TEXT,
    os_architecture TEXT,
    properties TEXT,
    FOREIGN KEY (snapshot_id) REFERENCES hardware_inventory_snapshots(snapshot_id)
);)";

// The six columns from tier to source are also in kAlertMigrations, which adds them to older
// alerts tables, so the two definitions must stay in step. The CHECKs limit severity, status and
// tier to the listed words, and an insert with any other value fails.
constexpr const char* kAlertsTable = R"(CREATE TABLE IF NOT EXISTS alerts (
    alert_id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    timestamp INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    component_type TEXT NOT NULL,
    component_id TEXT NOT NULL,
    alert_type TEXT NOT NULL,
    severity TEXT NOT NULL,
    title TEXT NOT NULL,
    description TEXT,
    technical_details TEXT,
    current_value REAL,
    baseline_value REAL,
    threshold_value REAL,
    deviation_sigma REAL,
    tier TEXT NOT NULL DEFAULT 'alarm',
    proposal_key TEXT,
    decision_confidence REAL DEFAULT 0,
    cooling_until INTEGER,
    reason_codes TEXT,
    source TEXT,
    failure_probability REAL,
    time_to_failure_hours REAL,
    confidence_score REAL,
    failure_mode TEXT,
    ml_model_version TEXT,
    recommended_action TEXT,
    kb_article_url TEXT,
    status TEXT DEFAULT 'active',
    acknowledged_at INTEGER,
    acknowledged_by TEXT,
    resolved_at INTEGER,
    resolution_notes TEXT,
    suppressed_until INTEGER,
    parent_alert_id TEXT,
    related_alerts TEXT,
    CHECK (severity IN ('info', 'warning', 'critical', 'emergency')),
    CHECK (status IN ('active', 'acknowledged', 'resolved', 'suppressed')),
    CHECK (tier IN ('proposal', 'early_warning', 'alarm'))
);)";

// change_type must be one of the five listed words or the insert fails. SaveSoftwareChange stores
// the size in MiB here, not in bytes.
constexpr const char* kSoftwareChangesTable = R"(CREATE TABLE IF NOT EXISTS software_changes (
    change_id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    timestamp INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    change_type TEXT NOT NULL,
    software_name TEXT,
    version_before TEXT,
    version_after TEXT,
    publisher TEXT,
    install_location TEXT,
    size_mb REAL,
    cpu_impact_percent REAL,
    memory_impact_mb REAL,
    disk_impact_gb REAL,
    startup_impact_seconds REAL,
    performance_score_before REAL,
    performance_score_after REAL,
    CHECK (change_type IN ('install', 'uninstall', 'update', 'driver', 'config'))
);)";

// measurement_date is the primary key, so the table holds one row per measurement date.
constexpr const char* kDegradationTable = R"(CREATE TABLE IF NOT EXISTS performance_degradation (
    measurement_date INTEGER PRIMARY KEY,
    system_health_score REAL,
    cpu_degradation_pct REAL,
    memory_degradation_pct REAL,
    disk_degradation_pct REAL,
    gpu_degradation_pct REAL,
    network_degradation_pct REAL,
    boot_time_seconds REAL,
    shutdown_time_seconds REAL,
    avg_app_launch_time_ms REAL,
    avg_file_copy_mbps REAL,
    total_installed_apps INTEGER,
    total_running_services INTEGER,
    total_startup_items INTEGER,
    total_disk_usage_gb REAL,
    fragmentation_percent REAL
);)";

// Filled by SavePerformanceDegradation. change_id has no foreign key, so a row may name a change
// that software_changes lacks.
constexpr const char* kDegradationEventsTable =
    R"(CREATE TABLE IF NOT EXISTS performance_degradation_events (
    degradation_id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    change_id TEXT NOT NULL,
    detection_timestamp INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    cpu_impact REAL,
    memory_impact REAL,
    disk_impact REAL,
    network_impact REAL DEFAULT 0.0,
    overall_score REAL,
    confidence_level REAL,
    resolved INTEGER DEFAULT 0
);)";

constexpr const char* kSystemEventsTable = R"(CREATE TABLE IF NOT EXISTS system_events (
    event_id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    timestamp INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    event_type TEXT NOT NULL,
    severity TEXT NOT NULL,
    source TEXT NOT NULL,
    description TEXT,
    details TEXT,
    CHECK (severity IN ('info', 'warning', 'error', 'critical'))
);)";

// UNIQUE(timestamp, drive_letter) allows at most one row per drive per second of timestamp.
constexpr const char* kSmartDataTable = R"(CREATE TABLE IF NOT EXISTS smart_data (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    timestamp INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    drive_letter TEXT NOT NULL,
    device_model TEXT,
    serial_number TEXT,
    health_status TEXT,
    health_percentage INTEGER,
    temperature_celsius INTEGER,
    power_on_hours INTEGER,
    power_cycles INTEGER,
    reallocated_sectors INTEGER,
    pending_sectors INTEGER,
    uncorrectable_errors INTEGER,
    crc_errors INTEGER,
    wear_leveling_count INTEGER,
    ssd_life_left INTEGER,
    media_wearout INTEGER,
    avg_response_time_ms REAL,
    peak_response_time_ms REAL,
    total_writes_gb REAL,
    total_reads_gb REAL,
    UNIQUE(timestamp, drive_letter)
);)";

// CreateSystemTables also adds last_heartbeat and termination_type to files whose table predates
// them.
constexpr const char* kMachineSessionsTable = R"(CREATE TABLE IF NOT EXISTS machine_sessions (
    session_id INTEGER PRIMARY KEY AUTOINCREMENT,
    start_time INTEGER NOT NULL,
    end_time INTEGER,
    duration_seconds INTEGER,
    is_active INTEGER DEFAULT 1,
    last_heartbeat INTEGER,
    termination_type TEXT
);)";

// Tables that other operations write or read but that the core list lacks.
constexpr const char* kAlertProcessesTable = R"(CREATE TABLE IF NOT EXISTS alert_processes (
    alert_id TEXT NOT NULL,
    process_name TEXT NOT NULL,
    process_pid INTEGER,
    cpu_percent REAL,
    memory_mb REAL,
    gpu_percent REAL,
    network_mbps REAL,
    disk_mbps REAL,
    rank_cpu INTEGER,
    rank_memory INTEGER,
    rank_disk INTEGER,
    user_name TEXT,
    command_line TEXT,
    UNIQUE(alert_id, process_name)
);)";

// The summary of one metric of one component over one period; the hourly
// and daily tables differ only in the column that names the period.
std::string TelemetrySummaryTable(const std::string& table, const std::string& period_column) {
  // Example: ("telemetry_daily", "date_timestamp") yields telemetry_daily with date_timestamp as
  // its first column and UNIQUE(date_timestamp, component_type, component_id, metric_name). That
  // key is what makes the daily roll-up's INSERT OR REPLACE overwrite rows rather than add
  // duplicates.
  return "CREATE TABLE IF NOT EXISTS " + table + " (\n    " + period_column +
         R"( INTEGER NOT NULL,
    component_type TEXT NOT NULL,
    component_id TEXT NOT NULL,
    metric_name TEXT NOT NULL,
    min_value REAL,
    max_value REAL,
    avg_value REAL,
    p50_value REAL,
    p95_value REAL,
    std_dev REAL,
    sample_count INTEGER,
    UNIQUE()" +
         period_column + ", component_type, component_id, metric_name)\n);";
}

constexpr const char* kTelemetryRealtimeTable = R"(CREATE TABLE IF NOT EXISTS telemetry_realtime (
    component_type TEXT,
    component_id TEXT,
    timestamp INTEGER
);)";

constexpr const char* kFeedbackLearningTable = R"(CREATE TABLE IF NOT EXISTS feedback_learning (
    feedback_id TEXT,
    alert_id TEXT,
    feedback_type INTEGER,
    component_type TEXT,
    metric_name TEXT,
    confidence_score REAL,
    user_comment TEXT,
    severity_rating INTEGER,
    was_helpful INTEGER,
    learning_impact REAL,
    timestamp INTEGER,
    outcome_id TEXT,
    adjustment_count INTEGER,
    expected_fp_reduction REAL,
    expected_fn_reduction REAL,
    confidence_improvement REAL,
    validated INTEGER,
    actual_improvement REAL
);)";

// Eight indexes, on core tables only. idx_alerts_active is a partial index holding only rows with
// status 'active', so SQLite uses it only for queries that carry that condition.
constexpr std::array<const char*, 8> kCoreIndexes = {
    "CREATE INDEX IF NOT EXISTS idx_machine_last_seen ON machine_identity(last_seen);",
    "CREATE INDEX IF NOT EXISTS idx_snapshots_machine_time ON "
    "hardware_inventory_snapshots(machine_id, timestamp DESC);",
    "CREATE INDEX IF NOT EXISTS idx_components_snapshot ON hardware_components(snapshot_id, "
    "component_type);",
    "CREATE INDEX IF NOT EXISTS idx_alerts_active ON alerts(status, severity, timestamp DESC) "
    "WHERE status = 'active';",
    "CREATE INDEX IF NOT EXISTS idx_alerts_component ON alerts(component_type, component_id, "
    "timestamp DESC);",
    "CREATE INDEX IF NOT EXISTS idx_smart_data_time ON smart_data(timestamp DESC);",
    "CREATE INDEX IF NOT EXISTS idx_smart_data_drive_time ON smart_data(drive_letter, timestamp "
    "DESC);",
    "CREATE INDEX IF NOT EXISTS idx_software_changes_time ON software_changes(timestamp DESC);",
};

// One guarded migration: statement runs only when the alerts table lacks column.
struct AlertMigration {
  const char* column;
  const char* statement;
};

// tier is NOT NULL with a default, which SQLite requires before it will add a NOT NULL column to a
// table that already exists.
constexpr std::array<AlertMigration, 6> kAlertMigrations = {{
    {"tier", "ALTER TABLE alerts ADD COLUMN tier TEXT NOT NULL DEFAULT 'alarm'"},
    {"proposal_key", "ALTER TABLE alerts ADD COLUMN proposal_key TEXT"},
    {"decision_confidence", "ALTER TABLE alerts ADD COLUMN decision_confidence REAL DEFAULT 0"},
    {"cooling_until", "ALTER TABLE alerts ADD COLUMN cooling_until INTEGER"},
    {"reason_codes", "ALTER TABLE alerts ADD COLUMN reason_codes TEXT"},
    {"source", "ALTER TABLE alerts ADD COLUMN source TEXT"},
}};

// True when `table` already has `column`; a probe without rows (or one that
// does not prepare) finds nothing.
bool HasColumn(SQLiteManager& db, const std::string& table, const std::string& column) {
  // table_info takes no bound parameter, so the table name is spliced into the SQL; callers here
  // pass only constant names. Column 1 of each result row holds the column's name.
  auto probe = db.CreateStatement("PRAGMA table_info(" + table + ")");
  while (probe && probe->StepRow()) {
    if (probe->ColumnText(1) == column) return true;
  }
  return false;
}

}  // namespace

bool DatabaseSchema::CreateAllTables(SQLiteManager& db) {
  if (!db.IsInitialized()) {
    LogDatabase(LogLevel::ERROR, "Database not initialized");
    return false;
  }
  // The file's page size and auto-vacuum mode only change where SQLite
  // allows it; the results are not looked at.
  db.ExecuteSQL("PRAGMA auto_vacuum = FULL;");
  db.ExecuteSQL("PRAGMA page_size = 8192;");
  LogDatabase(LogLevel::INFO, "[DB] Auto-vacuum enabled and page size optimized");

  // The order matters: schema_version comes first and the indexes come last. Each step is also
  // guarded by &&, so the first false step skips every later one.
  return db.ExecuteTransaction([&db] {
    return CreateSchemaVersionTable(db) && db.ExecuteSQL(kMachineIdentityTable) &&
           db.ExecuteSQL(kSnapshotsTable) && db.ExecuteSQL(kComponentsTable) &&
           CreateAlertsTable(db) && CreateSystemTables(db) && CreateAuxiliaryTables(db) &&
           CHE::CHESchema::CreateAllCHETables(db) && CreateIndexes(db);
  });
}

// Makes sure a version-1 row exists once. A failure to prepare, count or insert is ignored, so
// only the CREATE can make this step fail.
bool DatabaseSchema::CreateSchemaVersionTable(SQLiteManager& db) {
  if (!db.ExecuteSQL(kSchemaVersionTable)) return false;
  auto count = db.CreateStatement("SELECT COUNT(*) FROM schema_version WHERE version = ?");
  if (count) {
    count->BindInt(1, 1);
    // Inserts only when the count is zero, so reruns leave a single version-1 row.
    if (count->StepRow() && count->ColumnInt(0) == 0) {
      auto insert =
          db.CreateStatement("INSERT INTO schema_version (version, description) VALUES (?, ?)");
      if (insert) {
        insert->BindInt(1, 1);
        insert->BindText(2, "Initial schema version");
        insert->Step();
      }
    }
  }
  return true;
}

// A new file gets the six columns from kAlertsTable, and every probe finds them; an older file
// gets each missing column by ALTER, in list order. Any failing ALTER fails the whole step.
bool DatabaseSchema::CreateAlertsTable(SQLiteManager& db) {
  if (!db.ExecuteSQL(kAlertsTable)) return false;
  for (const AlertMigration& migration : kAlertMigrations) {
    // A probe that cannot prepare reports the column as missing, so the ALTER is tried and fails
    // the step if the column does exist.
    if (!HasColumn(db, "alerts", migration.column) && !db.ExecuteSQL(migration.statement)) {
      return false;
    }
  }
  return true;
}

bool DatabaseSchema::CreateSystemTables(SQLiteManager& db) {
  const std::array<const char*, 6> tables = {kSoftwareChangesTable,   kDegradationTable,
                                             kDegradationEventsTable, kSystemEventsTable,
                                             kSmartDataTable,         kMachineSessionsTable};
  // A false result from the table list ends the step before the column probes run.
  if (!ExecuteInOrder(db, tables)) return false;
  // Older files lack the two columns; a failing ALTER is logged and ignored.
  if (!HasColumn(db, "machine_sessions", "last_heartbeat")) {
    db.ExecuteSQL("ALTER TABLE machine_sessions ADD COLUMN last_heartbeat INTEGER");
  }
  if (!HasColumn(db, "machine_sessions", "termination_type")) {
    db.ExecuteSQL("ALTER TABLE machine_sessions ADD COLUMN termination_type TEXT");
  }
  return true;
}

bool DatabaseSchema::CreateAuxiliaryTables(SQLiteManager& db) {
  // hourly and daily own the text that the array points into through c_str(), so they must stay
  // alive until ExecuteInOrder returns.
  const std::string hourly = TelemetrySummaryTable("telemetry_hourly", "hour_timestamp");
  const std::string daily = TelemetrySummaryTable("telemetry_daily", "date_timestamp");
  const std::array<const char*, 5> tables = {kAlertProcessesTable, hourly.c_str(), daily.c_str(),
                                             kTelemetryRealtimeTable, kFeedbackLearningTable};
  return ExecuteInOrder(db, tables);
}

bool DatabaseSchema::CreateIndexes(SQLiteManager& db) {
  // Indexes are created in array order; the first failure is logged with its SQL and fails the
  // step, so the later indexes are not created.
  for (const char* sql : kCoreIndexes) {
    if (!db.ExecuteSQL(sql)) {
      LogDatabase(LogLevel::ERROR, std::string("Failed to create index: ") + sql);
      return false;
    }
  }
  return true;
}

}  // namespace Kestrune::Database
