/*
 * Creates the learning engine's SQLite schema from CREATE TABLE IF NOT EXISTS and CREATE INDEX IF
 * NOT EXISTS texts, so a rerun against a database that already has them leaves existing tables and
 * indexes as they are. CreateAllCHETables is the entry point: it checks that the connection is
 * initialized, creates five base tables, then calls the group creators in a fixed order joined by
 * &&, so the first group that reports failure stops every later one. The enhancement group also
 * seeds default thresholds and still succeeds when an index or the seeding fails, while the final
 * index group fails on its first bad index. The cloud-stats group creates its table and then
 * inserts its single row.
 */
#include "Core/database/che_schema.h"

#include <array>
#include <string>

#include "Core/database/db_log.h"
#include "Core/database/schema_statements.h"
#include "Core/database/sql_statement.h"

namespace Kestrune::Database::CHE {
namespace {

// Keyed by machine, context hash and component type together, so there is one baseline row per
// combination, and WITHOUT ROWID stores rows in that key's order. The *_range_json columns are
// plain TEXT, and last_updated defaults to the insert time in Unix seconds.
constexpr const char* kLearnedBaselines = R"(CREATE TABLE IF NOT EXISTS che_learned_baselines (
    machine_id TEXT NOT NULL,
    context_hash TEXT NOT NULL,
    component_type TEXT NOT NULL,
    cpu_range_json TEXT,
    gpu_range_json TEXT,
    memory_range_json TEXT,
    disk_io_range_json TEXT,
    temp_range_json TEXT,
    network_range_json TEXT,
    samples_collected INTEGER DEFAULT 0,
    confidence_score REAL DEFAULT 0.0,
    last_updated INTEGER DEFAULT (strftime('%s', 'now')),
    learning_phase INTEGER DEFAULT 1,
    state_type TEXT,
    time_of_day INTEGER,
    day_type TEXT,
    PRIMARY KEY (machine_id, context_hash, component_type)
) WITHOUT ROWID;)";

// One row per context hash; state_type is required, the other columns are optional, and created_at
// takes the insert time in Unix seconds.
constexpr const char* kContextMapping = R"(CREATE TABLE IF NOT EXISTS che_context_mapping (
    context_hash TEXT PRIMARY KEY,
    state_type TEXT NOT NULL,
    time_range TEXT,
    day_type TEXT,
    process_context TEXT,
    description TEXT,
    created_at INTEGER DEFAULT (strftime('%s', 'now'))
);)";

// Holds one mean temperature per component, hour of day and load band; the composite primary key
// makes a second insert for the same triple a conflict rather than a new row. Every column is NOT
// NULL, and last_updated defaults to the insert time.
constexpr const char* kSeasonalTempBaselines =
    R"(CREATE TABLE IF NOT EXISTS che_seasonal_temp_baselines (
    component_type TEXT NOT NULL,
    hour_of_day INTEGER NOT NULL,
    load_band INTEGER NOT NULL,
    mean_temp REAL NOT NULL,
    sample_count INTEGER NOT NULL,
    last_updated INTEGER NOT NULL DEFAULT (strftime('%s','now')),
    PRIMARY KEY (component_type, hour_of_day, load_band)
);)";

// signature_id defaults to 32 lowercase hex characters made from 16 random bytes, so inserts may
// leave it out. The CHECK accepts only the six listed categories, and an unset category becomes
// 'unknown', which is one of them; trust_score starts at 0.5 and execution_count at 1.
constexpr const char* kBehavioralSignatures =
    R"(CREATE TABLE IF NOT EXISTS che_behavioral_signatures (
    signature_id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    machine_id TEXT NOT NULL,
    process_name TEXT NOT NULL,
    process_path TEXT,
    cpu_signature TEXT,
    memory_signature TEXT,
    io_signature TEXT,
    network_signature TEXT,
    gpu_signature TEXT,
    avg_cpu_usage REAL,
    avg_memory_mb REAL,
    avg_io_mbps REAL,
    avg_network_mbps REAL,
    typical_duration_seconds INTEGER,
    category TEXT DEFAULT 'unknown',
    trust_score REAL DEFAULT 0.5,
    anomaly_count INTEGER DEFAULT 0,
    first_seen INTEGER DEFAULT (strftime('%s', 'now')),
    last_seen INTEGER DEFAULT (strftime('%s', 'now')),
    execution_count INTEGER DEFAULT 1,
    CHECK (category IN ('trusted', 'suspicious', 'malware', 'unknown', 'system', 'normal'))
);)";

// The UNIQUE pair allows only one row for each parent and child process; occurrence_count starts
// at 1, and last_seen takes the insert time.
constexpr const char* kProcessRelationships =
    R"(CREATE TABLE IF NOT EXISTS che_process_relationships (
    relationship_id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    parent_process TEXT NOT NULL,
    child_process TEXT NOT NULL,
    relationship_type TEXT,
    correlation_strength REAL,
    occurrence_count INTEGER DEFAULT 1,
    last_seen INTEGER DEFAULT (strftime('%s', 'now')),
    UNIQUE(parent_process, child_process)
);)";

// anomaly_vector, context_state and confidence_score must be given on insert, while timestamp
// defaults to the insert time and the flag columns such as alert_generated and false_positive
// default to 0.
constexpr const char* kAnomalyMemory = R"(CREATE TABLE IF NOT EXISTS che_anomaly_memory (
    anomaly_id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    machine_id TEXT NOT NULL,
    timestamp INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    anomaly_vector TEXT NOT NULL,
    context_state TEXT NOT NULL,
    confidence_score REAL NOT NULL,
    anomaly_type TEXT,
    primary_component TEXT,
    secondary_components TEXT,
    suspected_cause TEXT,
    contributing_factors TEXT,
    correlation_ids TEXT,
    alert_generated INTEGER DEFAULT 0,
    suppression_reason TEXT,
    user_feedback TEXT,
    actual_issue INTEGER,
    false_positive INTEGER DEFAULT 0,
    pattern_updated INTEGER DEFAULT 0,
    similar_anomalies TEXT,
    learning_applied INTEGER DEFAULT 0,
    CHECK (user_feedback IN (NULL, 'confirmed', 'false_positive', 'ignored'))
);)";

// pattern_signature is both required and UNIQUE, so the signature identifies a pattern while
// pattern_id is only a random default key. The true and false positive counts start at 0,
// accuracy_rate at 0.0, and occurrence_count at 1.
constexpr const char* kAnomalyPatterns = R"(CREATE TABLE IF NOT EXISTS che_anomaly_patterns (
    pattern_id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    pattern_signature TEXT NOT NULL UNIQUE,
    pattern_type TEXT NOT NULL,
    component_involvement TEXT,
    typical_duration_seconds INTEGER,
    severity_score REAL,
    occurrence_count INTEGER DEFAULT 1,
    false_positive_count INTEGER DEFAULT 0,
    true_positive_count INTEGER DEFAULT 0,
    accuracy_rate REAL DEFAULT 0.0,
    recommended_action TEXT,
    auto_resolve INTEGER DEFAULT 0,
    last_seen INTEGER DEFAULT (strftime('%s', 'now')),
    created_at INTEGER DEFAULT (strftime('%s', 'now'))
);)";

// state_name is the key and the CHECK limits it to nine names, so the table holds at most nine
// definitions. The comparison is case-sensitive text, so 'idle' is rejected where 'IDLE' is
// accepted. priority defaults to 5 and enabled to 1.
constexpr const char* kStateDefinitions = R"(CREATE TABLE IF NOT EXISTS che_state_definitions (
    state_name TEXT PRIMARY KEY,
    cpu_min REAL,
    cpu_max REAL,
    cpu_variance_max REAL,
    gpu_min REAL,
    gpu_max REAL,
    memory_change_rate REAL,
    memory_stable INTEGER DEFAULT 0,
    disk_io_min REAL,
    disk_io_max REAL,
    key_processes TEXT,
    exclude_processes TEXT,
    priority INTEGER DEFAULT 5,
    enabled INTEGER DEFAULT 1,
    custom_defined INTEGER DEFAULT 0,
    CHECK (state_name IN ('IDLE', 'WORKING', 'GAMING', 'STREAMING', 'COMPILING', 'MAINTENANCE',
                          'CRYPTO_MINING', 'INFECTED', 'CUSTOM'))
);)";

// With AUTOINCREMENT, history_id is never reused, even after rows are deleted, so ids rise in
// insert order. Each row must carry detected_state and confidence.
constexpr const char* kStateHistory = R"(CREATE TABLE IF NOT EXISTS che_state_history (
    history_id INTEGER PRIMARY KEY AUTOINCREMENT,
    timestamp INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    detected_state TEXT NOT NULL,
    confidence REAL NOT NULL,
    cpu_usage REAL,
    gpu_usage REAL,
    memory_usage REAL,
    disk_io_rate REAL,
    active_processes TEXT,
    previous_state TEXT,
    state_duration_seconds INTEGER,
    transition_smooth INTEGER DEFAULT 1
);)";

// One row per ordered pair of states, so a move from IDLE to GAMING and one from GAMING to IDLE
// are separate rows. transition_count starts at 1, and last_occurred takes the insert time.
constexpr const char* kStateTransitions = R"(CREATE TABLE IF NOT EXISTS che_state_transitions (
    from_state TEXT NOT NULL,
    to_state TEXT NOT NULL,
    transition_count INTEGER DEFAULT 1,
    avg_duration_seconds INTEGER,
    min_duration_seconds INTEGER,
    max_duration_seconds INTEGER,
    typical_time_of_day INTEGER,
    typical_day_of_week INTEGER,
    trigger_processes TEXT,
    last_occurred INTEGER DEFAULT (strftime('%s', 'now')),
    PRIMARY KEY (from_state, to_state)
) WITHOUT ROWID;)";

// One baseline per state and metric name. baseline_value is required, while std_deviation,
// samples_count and confidence_score start at 0.
constexpr const char* kBaselines = R"(CREATE TABLE IF NOT EXISTS che_baselines (
    state_name TEXT NOT NULL,
    metric_name TEXT NOT NULL,
    baseline_value REAL NOT NULL,
    std_deviation REAL DEFAULT 0,
    samples_count INTEGER DEFAULT 0,
    confidence_score REAL DEFAULT 0,
    last_updated INTEGER DEFAULT (strftime('%s', 'now')),
    PRIMARY KEY (state_name, metric_name)
) WITHOUT ROWID;)";

// pattern_type must be one of the five listed values. The hour, day and month columns are
// nullable, so a pattern need set only the ones it uses, and confidence_score starts at 0.5.
constexpr const char* kTemporalPatterns = R"(CREATE TABLE IF NOT EXISTS che_temporal_patterns (
    pattern_id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    pattern_type TEXT NOT NULL,
    hour_of_day INTEGER,
    day_of_week INTEGER,
    day_of_month INTEGER,
    month_of_year INTEGER,
    resource_patterns TEXT,
    typical_cpu_range TEXT,
    typical_memory_range TEXT,
    typical_disk_range TEXT,
    typical_network_range TEXT,
    occurrence_count INTEGER DEFAULT 1,
    confidence_score REAL DEFAULT 0.5,
    last_matched INTEGER DEFAULT (strftime('%s', 'now')),
    created_at INTEGER DEFAULT (strftime('%s', 'now')),
    description TEXT,
    auto_detected INTEGER DEFAULT 1,
    CHECK (pattern_type IN ('daily', 'weekly', 'monthly', 'seasonal', 'custom'))
);)";

// activity_name is UNIQUE, so each activity has one row. variation_tolerance defaults to 0.2,
// confidence_score to 0.5 and sample_count to 1.
constexpr const char* kActivityPatterns = R"(CREATE TABLE IF NOT EXISTS che_activity_patterns (
    pattern_id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    activity_name TEXT NOT NULL,
    process_sequence TEXT,
    resource_sequence TEXT,
    typical_duration_seconds INTEGER,
    peak_cpu REAL,
    peak_memory REAL,
    peak_disk_io REAL,
    total_network_mb REAL,
    sample_count INTEGER DEFAULT 1,
    confidence_score REAL DEFAULT 0.5,
    variation_tolerance REAL DEFAULT 0.2,
    first_seen INTEGER DEFAULT (strftime('%s', 'now')),
    last_seen INTEGER DEFAULT (strftime('%s', 'now')),
    user_labeled INTEGER DEFAULT 0,
    UNIQUE(activity_name)
);)";

// No column except the random pattern_id is required or unique, so inserting the same values twice
// gives two separate rows.
constexpr const char* kEnvironmentalPatterns =
    R"(CREATE TABLE IF NOT EXISTS che_environmental_patterns (
    pattern_id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    ambient_temp_range TEXT,
    power_state TEXT,
    network_state TEXT,
    external_devices TEXT,
    cpu_temp_correlation REAL,
    performance_impact REAL,
    throttling_likelihood REAL,
    occurrence_count INTEGER DEFAULT 1,
    last_seen INTEGER DEFAULT (strftime('%s', 'now')),
    season TEXT,
    location_hint TEXT
);)";

// stage_number is the key, and the CHECK keeps it between 1 and 5 inclusive, so the table holds at
// most five stages. stage_name is UNIQUE, and the minimum hours, minimum samples and target
// accuracy must be given on insert.
constexpr const char* kLearningStages = R"(CREATE TABLE IF NOT EXISTS che_learning_stages (
    stage_number INTEGER PRIMARY KEY,
    stage_name TEXT NOT NULL UNIQUE,
    min_hours_required REAL NOT NULL,
    min_samples_required INTEGER NOT NULL,
    min_patterns_required INTEGER,
    hours_collected REAL DEFAULT 0,
    samples_collected INTEGER DEFAULT 0,
    patterns_identified INTEGER DEFAULT 0,
    started_at INTEGER,
    completed_at INTEGER,
    is_active INTEGER DEFAULT 0,
    is_complete INTEGER DEFAULT 0,
    current_accuracy REAL DEFAULT 0.0,
    target_accuracy REAL NOT NULL,
    false_positive_rate REAL,
    false_negative_rate REAL,
    CHECK (stage_number BETWEEN 1 AND 5)
);)";

// Unlike most tables here, its times are TEXT: updated_at defaults to datetime('now'), a UTC
// "YYYY-MM-DD HH:MM:SS" string rather than Unix seconds, and started_at and completed_at have no
// default.
constexpr const char* kLearningProgress = R"(CREATE TABLE IF NOT EXISTS che_learning_progress (
    phase_number INTEGER PRIMARY KEY,
    phase_name TEXT NOT NULL,
    samples_collected INTEGER DEFAULT 0,
    samples_required INTEGER NOT NULL,
    progress_percentage REAL DEFAULT 0.0,
    patterns_learned INTEGER DEFAULT 0,
    confidence_score REAL DEFAULT 0.0,
    started_at TEXT,
    updated_at TEXT DEFAULT (datetime('now')),
    completed_at TEXT,
    is_active INTEGER DEFAULT 0,
    is_complete INTEGER DEFAULT 0,
    last_lstm_training_sample INTEGER DEFAULT 0
);)";

// Nothing besides metric_id is unique, so each insert adds another timestamped snapshot of the
// totals and accuracies. The timestamp defaults to the insert time.
constexpr const char* kLearningMetrics = R"(CREATE TABLE IF NOT EXISTS che_learning_metrics (
    metric_id INTEGER PRIMARY KEY AUTOINCREMENT,
    timestamp INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    total_learning_hours REAL DEFAULT 0,
    total_samples_processed INTEGER DEFAULT 0,
    total_patterns_learned INTEGER DEFAULT 0,
    total_anomalies_detected INTEGER DEFAULT 0,
    overall_accuracy REAL DEFAULT 0.0,
    cpu_prediction_accuracy REAL DEFAULT 0.0,
    memory_prediction_accuracy REAL DEFAULT 0.0,
    disk_prediction_accuracy REAL DEFAULT 0.0,
    network_prediction_accuracy REAL DEFAULT 0.0,
    lstm_loss REAL,
    state_detection_accuracy REAL,
    pattern_recognition_rate REAL,
    user_confirmations INTEGER DEFAULT 0,
    user_corrections INTEGER DEFAULT 0,
    auto_corrections INTEGER DEFAULT 0
);)";

// One row per component type and id. learning_phase starts at 1 and is_calibrated at 0, and the
// calibration times stay null until they are set.
constexpr const char* kComponentLearning = R"(CREATE TABLE IF NOT EXISTS che_component_learning (
    component_type TEXT NOT NULL,
    component_id TEXT NOT NULL,
    samples_collected INTEGER DEFAULT 0,
    patterns_identified INTEGER DEFAULT 0,
    baselines_established INTEGER DEFAULT 0,
    prediction_accuracy REAL DEFAULT 0.0,
    anomaly_detection_rate REAL DEFAULT 0.0,
    false_positive_rate REAL DEFAULT 0.0,
    learning_phase INTEGER DEFAULT 1,
    is_calibrated INTEGER DEFAULT 0,
    last_calibration INTEGER,
    next_calibration INTEGER,
    PRIMARY KEY (component_type, component_id)
) WITHOUT ROWID;)";

// CHECK (id = 1) confines the table to a single row, the one CreateCloudStatsTable inserts. All
// the counters live in that row and start at 0.
constexpr const char* kCloudStats = R"(CREATE TABLE IF NOT EXISTS che_cloud_stats (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    advice_success INTEGER DEFAULT 0,
    advice_failure INTEGER DEFAULT 0,
    advice_cache_hits INTEGER DEFAULT 0,
    advice_total_ms INTEGER DEFAULT 0,
    rollup_flushes INTEGER DEFAULT 0,
    rollup_states INTEGER DEFAULT 0,
    rollup_samples INTEGER DEFAULT 0,
    updated_at INTEGER DEFAULT (strftime('%s','now'))
);)";

// Holds each source's confidence for one component metric, together with an ensemble_votes count
// and the final value. timestamp has no default and must be given.
constexpr const char* kConfidenceScores = R"(CREATE TABLE IF NOT EXISTS che_confidence_scores (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    timestamp INTEGER NOT NULL,
    component_type TEXT NOT NULL,
    component_id TEXT NOT NULL,
    metric_name TEXT NOT NULL,
    lstm_confidence REAL DEFAULT 0,
    neural_confidence REAL DEFAULT 0,
    pattern_confidence REAL DEFAULT 0,
    statistical_confidence REAL DEFAULT 0,
    context_confidence REAL DEFAULT 0,
    ensemble_votes INTEGER DEFAULT 0,
    final_confidence REAL DEFAULT 0,
    alert_generated INTEGER DEFAULT 0,
    suppression_reason TEXT
);)";

// The seven stage columns each default to 0, as does total_stages_passed. rejection_stage,
// rejection_reason and final_confidence are nullable, and timestamp and anomaly_id are required.
constexpr const char* kAlertPipeline = R"(CREATE TABLE IF NOT EXISTS che_alert_pipeline (
    pipeline_id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    timestamp INTEGER NOT NULL,
    anomaly_id TEXT NOT NULL,
    stage1_deviation INTEGER DEFAULT 0,
    stage2_correlation INTEGER DEFAULT 0,
    stage3_context INTEGER DEFAULT 0,
    stage4_temporal INTEGER DEFAULT 0,
    stage5_ensemble INTEGER DEFAULT 0,
    stage6_confidence INTEGER DEFAULT 0,
    stage7_generated INTEGER DEFAULT 0,
    total_stages_passed INTEGER DEFAULT 0,
    rejection_stage INTEGER,
    rejection_reason TEXT,
    final_confidence REAL,
    processing_time_ms INTEGER
);)";

// The UNIQUE triple of component type, metric and system state is what makes kDefaultThresholds'
// INSERT OR IGNORE skip a triple that is already stored.
constexpr const char* kAdaptiveThresholds = R"(CREATE TABLE IF NOT EXISTS che_adaptive_thresholds (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    component_type TEXT NOT NULL,
    metric_name TEXT NOT NULL,
    system_state TEXT NOT NULL,
    warning_threshold REAL,
    critical_threshold REAL,
    samples_collected INTEGER DEFAULT 0,
    mean_value REAL,
    std_deviation REAL,
    percentile_95 REAL,
    percentile_99 REAL,
    last_adjusted INTEGER DEFAULT (strftime('%s', 'now')),
    adjustment_count INTEGER DEFAULT 0,
    false_positive_count INTEGER DEFAULT 0,
    true_positive_count INTEGER DEFAULT 0,
    UNIQUE(component_type, metric_name, system_state)
);)";

// user_response accepts only 'correct', 'false_positive' or 'missed', besides NULL. alert_id and
// timestamp are required, and threshold_adjusted and model_retrained start at 0.
constexpr const char* kFeedbackLearning = R"(CREATE TABLE IF NOT EXISTS che_feedback_learning (
    feedback_id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    alert_id TEXT NOT NULL,
    timestamp INTEGER NOT NULL,
    user_response TEXT CHECK(user_response IN ('correct', 'false_positive', 'missed')),
    component_type TEXT,
    metric_name TEXT,
    system_state TEXT,
    confidence_at_alert REAL,
    threshold_adjusted INTEGER DEFAULT 0,
    adjustment_magnitude REAL,
    model_retrained INTEGER DEFAULT 0
);)";

// Each per-source vote defaults to -1, so an unset vote reads as -1 rather than 0. decision is
// limited to 'alert', 'monitor' or 'ignore'.
constexpr const char* kEnsembleVotes = R"(CREATE TABLE IF NOT EXISTS che_ensemble_votes (
    vote_id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    timestamp INTEGER NOT NULL,
    anomaly_id TEXT NOT NULL,
    lstm_vote INTEGER DEFAULT -1,
    neural_vote INTEGER DEFAULT -1,
    pattern_vote INTEGER DEFAULT -1,
    statistical_vote INTEGER DEFAULT -1,
    context_vote INTEGER DEFAULT -1,
    total_votes INTEGER,
    positive_votes INTEGER,
    decision TEXT CHECK(decision IN ('alert', 'monitor', 'ignore')),
    consensus_strength REAL
);)";

// Eight indexes over the five enhancement tables; they are created only after those tables exist,
// and the time indexes are descending.
constexpr std::array<const char*, 8> kEnhancementIndexes = {
    "CREATE INDEX IF NOT EXISTS idx_che_confidence_time ON che_confidence_scores(timestamp DESC);",
    "CREATE INDEX IF NOT EXISTS idx_che_confidence_component ON "
    "che_confidence_scores(component_type, component_id);",
    "CREATE INDEX IF NOT EXISTS idx_che_pipeline_time ON che_alert_pipeline(timestamp DESC);",
    "CREATE INDEX IF NOT EXISTS idx_che_adaptive_component ON "
    "che_adaptive_thresholds(component_type, metric_name, system_state);",
    "CREATE INDEX IF NOT EXISTS idx_che_feedback_alert ON che_feedback_learning(alert_id);",
    "CREATE INDEX IF NOT EXISTS idx_che_feedback_time ON che_feedback_learning(timestamp DESC);",
    "CREATE INDEX IF NOT EXISTS idx_che_votes_time ON che_ensemble_votes(timestamp DESC);",
    "CREATE INDEX IF NOT EXISTS idx_che_votes_anomaly ON che_ensemble_votes(anomaly_id);",
};

// Seeds 14 warning and critical pairs: CPU and GPU temperature, CPU utilization and memory usage,
// each for several states. With OR IGNORE, a rerun leaves stored rows alone; an existing ('CPU',
// 'temperature', 'IDLE') row keeps its own thresholds instead of taking 65.0 and 75.0.
constexpr const char* kDefaultThresholds =
    "INSERT OR IGNORE INTO che_adaptive_thresholds (component_type, metric_name, system_state, "
    "warning_threshold, critical_threshold) VALUES "
    "('CPU', 'temperature', 'IDLE', 65.0, 75.0), "
    "('CPU', 'temperature', 'WORKING', 75.0, 85.0), "
    "('CPU', 'temperature', 'GAMING', 85.0, 95.0), "
    "('CPU', 'temperature', 'COMPILING', 85.0, 95.0), "
    "('GPU', 'temperature', 'IDLE', 60.0, 70.0), "
    "('GPU', 'temperature', 'WORKING', 70.0, 80.0), "
    "('GPU', 'temperature', 'GAMING', 85.0, 95.0), "
    "('CPU', 'utilization', 'IDLE', 20.0, 40.0), "
    "('CPU', 'utilization', 'WORKING', 60.0, 80.0), "
    "('CPU', 'utilization', 'GAMING', 90.0, 100.0), "
    "('CPU', 'utilization', 'COMPILING', 95.0, 100.0), "
    "('Memory', 'usage_percent', 'IDLE', 50.0, 70.0), "
    "('Memory', 'usage_percent', 'WORKING', 70.0, 85.0), "
    "('Memory', 'usage_percent', 'GAMING', 80.0, 95.0);";

// Fifteen indexes over the base, anomaly, state, pattern and learning tables; they run last in
// CreateAllCHETables because CREATE INDEX needs its table to exist. idx_che_anomalies_feedback is
// partial and covers only rows where user_feedback is set.
constexpr std::array<const char*, 15> kCheIndexes = {
    "CREATE INDEX IF NOT EXISTS idx_che_baselines_machine ON che_learned_baselines(machine_id);",
    "CREATE INDEX IF NOT EXISTS idx_che_baselines_context ON che_learned_baselines(context_hash);",
    "CREATE INDEX IF NOT EXISTS idx_che_baselines_confidence ON "
    "che_learned_baselines(confidence_score DESC);",
    "CREATE INDEX IF NOT EXISTS idx_che_signatures_process ON "
    "che_behavioral_signatures(process_name);",
    "CREATE INDEX IF NOT EXISTS idx_che_signatures_category ON "
    "che_behavioral_signatures(category, trust_score DESC);",
    "CREATE INDEX IF NOT EXISTS idx_che_signatures_machine ON "
    "che_behavioral_signatures(machine_id);",
    "CREATE INDEX IF NOT EXISTS idx_che_anomalies_time ON che_anomaly_memory(timestamp DESC);",
    "CREATE INDEX IF NOT EXISTS idx_che_anomalies_machine ON che_anomaly_memory(machine_id);",
    "CREATE INDEX IF NOT EXISTS idx_che_anomalies_feedback ON che_anomaly_memory(user_feedback) "
    "WHERE user_feedback IS NOT NULL;",
    "CREATE INDEX IF NOT EXISTS idx_che_state_history_time ON che_state_history(timestamp DESC);",
    "CREATE INDEX IF NOT EXISTS idx_che_state_history_state ON "
    "che_state_history(detected_state);",
    "CREATE INDEX IF NOT EXISTS idx_che_temporal_confidence ON "
    "che_temporal_patterns(confidence_score DESC);",
    "CREATE INDEX IF NOT EXISTS idx_che_activity_name ON che_activity_patterns(activity_name);",
    "CREATE INDEX IF NOT EXISTS idx_che_learning_metrics_time ON "
    "che_learning_metrics(timestamp DESC);",
    "CREATE INDEX IF NOT EXISTS idx_che_component_learning_accuracy ON "
    "che_component_learning(prediction_accuracy DESC);",
};

}  // namespace

// Returns false before issuing any statement when the connection is not initialized. Otherwise the
// && chain runs left to right and stops early; if, say, CreateStateTables fails, the pattern,
// learning, cloud-stats, enhancement and index groups are not attempted.
bool CHESchema::CreateAllCHETables(SQLiteManager& db) {
  if (!db.IsInitialized()) {
    LogDatabase(LogLevel::ERROR, "[CHE] Database not initialized");
    return false;
  }
  LogDatabase(LogLevel::INFO, "[CHE] Creating CHE learning tables...");
  // The five base tables come first, since kCheIndexes later indexes che_learned_baselines and
  // che_behavioral_signatures.
  const std::array<const char*, 5> first_tables = {kLearnedBaselines, kContextMapping,
                                                   kSeasonalTempBaselines, kBehavioralSignatures,
                                                   kProcessRelationships};
  return ExecuteInOrder(db, first_tables) && CreateAnomalyTables(db) && CreateStateTables(db) &&
         CreatePatternTables(db) && CreateLearningTables(db) && CreateCloudStatsTable(db) &&
         CreateCHEv2EnhancementTables(db) && CreateCHEIndexes(db);
}

// Hands the memory table and then the pattern table to ExecuteInOrder and returns its result.
bool CHESchema::CreateAnomalyTables(SQLiteManager& db) {
  return ExecuteInOrder(db, std::array<const char*, 2>{kAnomalyMemory, kAnomalyPatterns});
}

// Hands over the state definitions, history, transitions and baselines in that order.
bool CHESchema::CreateStateTables(SQLiteManager& db) {
  return ExecuteInOrder(db, std::array<const char*, 4>{kStateDefinitions, kStateHistory,
                                                       kStateTransitions, kBaselines});
}

bool CHESchema::CreatePatternTables(SQLiteManager& db) {
  return ExecuteInOrder(
      db, std::array<const char*, 3>{kTemporalPatterns, kActivityPatterns, kEnvironmentalPatterns});
}

// The stages, progress, metrics and component tables; CreateAllCHETables calls this group after
// the pattern group.
bool CHESchema::CreateLearningTables(SQLiteManager& db) {
  return ExecuteInOrder(db, std::array<const char*, 4>{kLearningStages, kLearningProgress,
                                                       kLearningMetrics, kComponentLearning});
}

// The table must exist before its seed row can be inserted. The seed uses OR IGNORE, so a second
// run leaves the existing id 1 row and its counters untouched. A statement that could not be
// created gives false.
bool CHESchema::CreateCloudStatsTable(SQLiteManager& db) {
  if (!db.ExecuteSQL(kCloudStats)) return false;
  auto insert = db.CreateStatement("INSERT OR IGNORE INTO che_cloud_stats (id) VALUES (1)");
  return insert && insert->Step();
}

// Only the creation of the five tables decides the result. A failed index or failed seeding is
// logged at ERROR level, and the method still returns true, so CreateAllCHETables goes on to the
// base indexes.
bool CHESchema::CreateCHEv2EnhancementTables(SQLiteManager& db) {
  LogDatabase(LogLevel::INFO,
              "[CHE v2] Creating enhancement tables for improved false positive reduction...");
  const std::array<const char*, 5> tables = {kConfidenceScores, kAlertPipeline, kAdaptiveThresholds,
                                             kFeedbackLearning, kEnsembleVotes};
  if (!ExecuteInOrder(db, tables)) {
    LogDatabase(LogLevel::ERROR, "[CHE v2] Failed to create enhancement tables");
    return false;
  }
  LogDatabase(LogLevel::INFO, "[CHE v2] Successfully created 5 enhancement tables");
  // Each index is attempted even after an earlier one fails.
  for (const char* sql : kEnhancementIndexes) {
    if (!db.ExecuteSQL(sql)) {
      LogDatabase(LogLevel::ERROR, "[CHE v2] Warning: Failed to create index");
    }
  }
  // Seeding comes after table creation because it inserts into che_adaptive_thresholds.
  if (!db.ExecuteSQL(kDefaultThresholds)) {
    LogDatabase(LogLevel::ERROR, "[CHE v2] Warning: Failed to initialize default thresholds");
  }
  return true;
}

// Unlike the enhancement indexes, the first failing index stops the loop and fails the whole
// CreateAllCHETables call, and the failing statement's text goes into the log.
bool CHESchema::CreateCHEIndexes(SQLiteManager& db) {
  for (const char* sql : kCheIndexes) {
    if (!db.ExecuteSQL(sql)) {
      LogDatabase(LogLevel::ERROR, std::string("[CHE] Failed to create index: ") + sql);
      return false;
    }
  }
  // The logged count is the array's size, 15, and it is reached only when every index statement
  // has succeeded.
  LogDatabase(LogLevel::INFO,
              "[CHE] Created " + std::to_string(kCheIndexes.size()) + " indexes for CHE tables");
  return true;
}

}  // namespace Kestrune::Database::CHE
