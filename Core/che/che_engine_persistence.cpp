/*
 * Stores and restores the engine's learning state in SQLite. Each save builds its bound values on
 * the calling thread. It then hands the INSERT to the handler's write queue inside an outer queued
 * job, so no queued closure touches the engine itself. At start, LoadLearningDataFromDatabase
 * decides whether the clean-up is due and restores the phase and sample counters from the newest
 * progress row. It then reads table counts and calls LoadLearningProgressFromDatabase, which
 * rebuilds the contextual and process baselines under baselines_mutex_. GetBaselineSummary and
 * GetRecentAnomalyRecords turn the in-memory baselines and anomaly records into plain summaries
 * and save rows.
 */
#include <chrono>
#include <cmath>
#include <exception>
#include <iterator>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "Core/che/che_engine.h"
#include "Core/che/che_log.h"
#include "Core/che/learned_baseline_json.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/sqlite_manager.h"
#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/numeric_cast.h"

// The engine's learning data in the database: the state-specific baselines
// and the learning progress it saves, the restore at start and the daily
// clean-up of the engine tables.

namespace Kestrune::CHE {

namespace {

using Database::SqlValue;

// A state-specific baseline reaches full confidence at this many values;
// above it the stored confidence is 0.9.
constexpr std::int32_t kFullConfidenceSamples = 1000;
// Past the full-confidence count the stored figure drops to this value instead of staying at 1.0,
// so a baseline with 1001 values stores 0.9 while one with exactly 1000 stores 1.0.
constexpr double kSettledConfidence = 0.9;
// The clean-up runs when the newest state-history row is older than this.
constexpr std::int64_t kCleanupAgeSeconds = 86400;
// Stored phases beyond the phase table are not restored.
constexpr std::int64_t kLastPhaseNumber = 4;

// The machine id is the literal 'local', and the five placeholders take context, key, count,
// confidence and the JSON figures in that order. INSERT OR REPLACE overwrites any row that clashes
// on the table's unique key instead of failing.
constexpr const char* kSaveBaseline =
    "INSERT OR REPLACE INTO che_learned_baselines "
    "(machine_id, context_hash, component_type, samples_collected, "
    "confidence_score, cpu_range_json) VALUES ('local', ?, ?, ?, ?, ?)";
// Eight placeholders bound in column order by SaveLearningProgressToDatabase. As with the baseline
// save, a clashing row is replaced, so re-saving the same phase rewrites its row.
constexpr const char* kSaveProgress =
    "INSERT OR REPLACE INTO che_learning_progress "
    "(phase_number, phase_name, samples_collected, samples_required, "
    "progress_percentage, started_at, updated_at, last_lstm_training_sample) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";

// The daily clean-up's constant statements, in order; the pipeline's
// retention follows them.
constexpr const char* kCleanupStatements[] = {
    "DELETE FROM che_state_history WHERE timestamp < strftime('%s', 'now', '-30 days')",
    "DELETE FROM che_anomaly_memory WHERE timestamp < strftime('%s', 'now', '-90 days') AND "
    "(user_feedback IS NULL OR user_feedback != 'confirmed')",
    "DELETE FROM che_temporal_patterns WHERE pattern_id NOT IN (SELECT pattern_id FROM "
    "che_temporal_patterns ORDER BY confidence_score DESC, last_matched DESC LIMIT 100)",
    "DELETE FROM che_behavioral_signatures WHERE last_seen < strftime('%s', 'now', '-60 days') "
    "AND trust_score < 0.8",
};
// The single placeholder takes an SQLite date modifier such as "-48 hours", so the retention span
// is bound rather than spliced into the text.
constexpr const char* kCleanupPipeline =
    "DELETE FROM che_alert_pipeline WHERE timestamp < strftime('%s','now',?)";

// Rises linearly up to the full count and then switches to the settled value; for example 250
// values give 0.25, 1000 give 1.0 and 1200 give 0.9. A count of zero or below yields zero or a
// negative figure.
double StoredConfidence(std::int32_t count) {
  if (count <= kFullConfidenceSamples) {
    return static_cast<double>(count) / kFullConfidenceSamples;
  }
  return kSettledConfidence;
}

// SQLite's datetime('now') form of a wall time, in UTC.
std::string SqlDateTime(kestrune::platform::Clock::WallTime wall) {
  // Truncated to whole seconds first so the text has no fraction. This fixed-width year-first form
  // sorts as text in time order, which the loader's ORDER BY updated_at relies on.
  return fmt::format("{:%Y-%m-%d %H:%M:%S}",
                     std::chrono::time_point_cast<std::chrono::seconds>(wall));
}

// Whole seconds since the clock's epoch, compared with the newest state-history timestamp to
// decide on the clean-up and stored as the state-history timestamp.
std::int64_t WallSeconds(kestrune::platform::Clock::WallTime wall) {
  return std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count();
}

// Rows of a constant query: the prepared statement, stepped row by row.
template <typename RowReader>
bool ForEachRow(Database::SQLiteManager& db, const std::string& sql, RowReader&& read) {
  // A statement that cannot be prepared makes the helper return false without calling the reader.
  // Otherwise each row is passed to the reader until StepRow reports no more, and the helper
  // returns true whatever the rows held.
  auto statement = db.CreateStatement(sql);
  if (!statement) return false;
  while (statement->StepRow()) read(*statement);
  return true;
}

// The count of rows `sql` yields; nothing when it yields none.
std::optional<std::int64_t> CountOf(Database::DbOperationsHandler& db, const std::string& sql) {
  std::int64_t value = 0;
  // A query that fails yields no value, and every caller then leaves its counter as it was instead
  // of storing zero.
  if (!db.QuerySingleInt64(sql, {}, value).success) return std::nullopt;
  return value;
}

}  // namespace

// Writes one state-specific baseline asynchronously and does nothing when there is no database
// handler. The confidence is derived from the count at call time, and the figures are serialised
// to JSON here, so the queued job holds only copies.
void CHEEngine::SaveBaselineToDatabase(const std::string& key, const ComponentBaseline& baseline,
                                       const std::string& context) {
  Database::DbOperationsHandler* db = db_handler_;
  if (db == nullptr) return;
  // Only the figures travel; the values are bound, so a key with a quote
  // is stored as it is.
  std::vector<SqlValue> values{
      context,
      key,
      static_cast<std::int64_t>(baseline.count),
      StoredConfidence(baseline.count),
      FormatLearnedBaselineJson({baseline.mean, baseline.std_dev, baseline.min, baseline.max}),
  };
  // The outer job tagged "Unknown" only queues a second job tagged "CHE", which executes the
  // INSERT. The write therefore happens after both jobs have been taken from the queue, and an
  // exception while queueing is swallowed.
  db->QueueWriteOperation(
      [db, values = std::move(values)]() mutable {
        try {
          db->QueueWriteOperation(
              [db, values = std::move(values)] { db->ExecuteSQL(kSaveBaseline, values); }, "CHE");
        } catch (...) {
          // A lost baseline row is written again 100 values later.
        }
      },
      "Unknown");
}

// Records the current phase, total samples and last LSTM training sample as one progress row. It
// is called from CloseSample every 1000 samples and does nothing without a handler.
void CHEEngine::SaveLearningProgressToDatabase() {
  Database::DbOperationsHandler* db = db_handler_;
  if (db == nullptr) return;
  // The figures of this moment: a queued closure must not reach into an
  // engine that may be gone by the time it runs.
  const std::int32_t phase = current_phase_.load();
  const std::int64_t total = total_samples_.load();
  const std::int64_t last_training = last_lstm_training_sample_.load();
  // Both started_at and updated_at receive this same time, so every save rewrites the phase's
  // start time as the save time.
  const std::string now = SqlDateTime(clock_.WallNow());
  db->QueueWriteOperation(
      [db, phase, total, last_training, now] {
        try {
          // The requirement and name are looked up inside the queued job; for example, 2500
          // samples against a requirement of 5000 store 50.0 as the percentage.
          const std::int64_t required = PhaseRequirement(phase);
          std::vector<SqlValue> values{
              static_cast<std::int64_t>(phase),
              std::string(PhaseName(phase)),
              total,
              required,
              static_cast<double>(total) / static_cast<double>(required) * 100.0,
              now,
              now,
              last_training,
          };
          db->QueueWriteOperation(
              [db, values = std::move(values)] { db->ExecuteSQL(kSaveProgress, values); }, "CHE");
          LogChe(LogLevel::DEBUG,
                 fmt::format("[CHE] State saved (Phase {}, {} samples)", phase, total));
        } catch (const std::exception& e) {
          // Failures in building or queueing the row are only printed; nothing retries until the
          // next thousandth sample.
          std::cerr << "[CHE] Save failed: " << e.what() << std::endl;
        }
      },
      "Unknown");
}

// Start-up restore. It dereferences db_handler_ without a check, so it needs a handler to be set
// first. It queries synchronously on the calling thread, except for the clean-up, which it queues.
void CHEEngine::LoadLearningDataFromDatabase() {
  LogChe(LogLevel::DEBUG, "[CHE] Loading saved learning data (crash recovery mode)...");
  Database::DbOperationsHandler& db = *db_handler_;

  // The clean-up is due once a day, judged by the newest state-history row.
  std::int64_t newest = 0;
  // If the query fails the clean-up is skipped. For example, a newest row written 90000 seconds
  // ago exceeds 86400, so the clean-up is queued, while one from 3600 seconds ago logs the skip
  // line.
  if (db.QuerySingleInt64("SELECT MAX(timestamp) FROM che_state_history", {}, newest).success &&
      WallSeconds(clock_.WallNow()) - newest > kCleanupAgeSeconds) {
    LogChe(LogLevel::DEBUG, "[CHE] Running daily database cleanup...");
    Database::DbOperationsHandler* handler = db_handler_;
    // Only the handler pointer is captured, so the queued clean-up does not depend on the engine
    // outliving it.
    db.QueueWriteOperation([handler] { RunDailyCleanup(*handler); }, "Unknown");
  } else {
    LogChe(LogLevel::DEBUG, "[CHE] Skipping cleanup (ran recently)");
  }

  bool restored = false;
  // At most one row is read: the latest updated_at, with a tie going to the higher phase number.
  // The return value is ignored, so an unpreparable query reads the same as an empty table.
  ForEachRow(db.Connection(),
             "SELECT phase_number, samples_collected, last_lstm_training_sample FROM "
             "che_learning_progress ORDER BY updated_at DESC, phase_number DESC LIMIT 1",
             [&](Database::SqlStatement& row) {
               const std::int64_t phase = row.ColumnInt64(0);
               // An out-of-range phase leaves all counters untouched and restored false, so the
               // fresh-start line is logged as well.
               if (phase < 0 || phase > kLastPhaseNumber) {
                 LogChe(LogLevel::WARN,
                        fmt::format("[CHE] Ignoring stored learning progress with phase {}",
                                    phase));
                 return;
               }
               const std::int64_t total = row.ColumnInt64(1);
               current_phase_.store(static_cast<std::int32_t>(phase));
               total_samples_.store(total);
               // A NULL last-training column keeps the in-memory value instead of setting it to
               // zero.
               if (!row.IsNull(2)) {
                 last_lstm_training_sample_.store(row.ColumnInt64(2));
                 LogChe(LogLevel::DEBUG, fmt::format("[CHE] Last LSTM training was at sample: {}",
                                                     row.ColumnInt64(2)));
               }
               // Samples in the current phase are the total minus every earlier phase's
               // requirement. For example, at phase 2 with requirements of 1000 and 5000 for
               // phases 0 and 1, a total of 7000 leaves 1000.
               std::int64_t in_phase = total;
               for (std::int32_t earlier = 0; earlier < phase; ++earlier) {
                 in_phase -= PhaseRequirement(earlier);
               }
               // A total smaller than the earlier requirements would go negative, so the phase
               // count is floored at zero.
               if (in_phase < 0) in_phase = 0;
               phase_samples_.store(in_phase);
               LogChe(LogLevel::DEBUG,
                      fmt::format("[CHE] ??? Restored from database: Phase {} with {} total "
                                  "samples (phase progress: {}/{})",
                                  phase, total, in_phase,
                                  PhaseRequirement(static_cast<std::int32_t>(phase))));
               restored = true;
             });
  if (!restored) {
    LogChe(LogLevel::DEBUG, "[CHE] No previous learning data found - starting fresh");
  }

  // These counts overwrite the counters only when the query succeeds. The anomaly counter becomes
  // the number of stored anomaly rows rather than a running count.
  if (auto patterns = CountOf(db, "SELECT COUNT(*) FROM che_temporal_patterns")) {
    patterns_loaded_.store(static_cast<std::int32_t>(*patterns));
  }
  if (auto signatures = CountOf(db, "SELECT COUNT(*) FROM che_behavioral_signatures")) {
    signatures_loaded_.store(static_cast<std::int32_t>(*signatures));
  }
  // Runs between the pattern and signature counts and the anomaly count; it also rebuilds
  // baselines_ and contextual_baselines_ from the same database.
  LoadLearningProgressFromDatabase();
  if (auto anomalies = CountOf(db, "SELECT COUNT(*) FROM che_anomaly_memory")) {
    anomalies_detected_.store(*anomalies);
  }
  LogChe(LogLevel::DEBUG,
         fmt::format("[CHE] Loaded {} patterns, {} signatures, {} anomalies from database",
                     patterns_loaded_.load(), signatures_loaded_.load(),
                     anomalies_detected_.load()));

  // The state history is only read to log the most recent state; nothing is restored into the
  // detector here.
  if (activity_detector_) {
    ForEachRow(db.Connection(),
               "SELECT detected_state, confidence, state_duration_seconds FROM "
               "che_state_history ORDER BY timestamp DESC LIMIT 10",
               [first = true](Database::SqlStatement& row) mutable {
                 // The query yields up to ten rows, but the flag makes only the newest one produce
                 // a log line.
                 if (!first) return;
                 first = false;
                 LogChe(LogLevel::DEBUG, "[CHE] Last known state: " + row.ColumnText(0));
               });
  }
}

// Rebuilds the learned contextual baselines and the process baselines from their tables and
// returns early if the connection is not initialised. The temporal-pattern and state-history
// passes only count rows for the log and restore nothing.
void CHEEngine::LoadLearningProgressFromDatabase() {
  LogChe(LogLevel::DEBUG, "[CHE] Loading learning progress from database...");
  Database::SQLiteManager& db = db_handler_->Connection();
  if (!db.IsInitialized()) return;

  std::int32_t learned = 0;
  ForEachRow(db,
             "SELECT machine_id, context_hash, component_type, cpu_range_json, gpu_range_json, "
             "memory_range_json, samples_collected, confidence_score FROM che_learned_baselines",
             [&](Database::SqlStatement& row) {
               // Rows with no CPU range JSON are skipped silently and are not counted, unlike
               // unreadable JSON, which logs a warning.
               if (row.IsNull(3)) return;
               // The state-specific key: metric key, "_", state name.
               const std::string key = row.ColumnText(2) + "_" + row.ColumnText(1);
               const auto figures = ParseLearnedBaselineJson(row.ColumnText(3));
               if (!figures) {
                 LogChe(LogLevel::WARN, "[CHE] Skipping unreadable learned baseline: " + key);
                 return;
               }
               // The count comes from samples_collected; the stored confidence score is read by
               // the query but not used.
               const std::int32_t count = static_cast<std::int32_t>(row.ColumnInt(6));
               // The lock is taken per row, so readers of the baselines can run between rows while
               // the load is in progress.
               std::lock_guard lock(baselines_mutex_);
               ComponentBaseline& b = contextual_baselines_[key];
               b.mean = figures->mean;
               b.std_dev = figures->std_dev;
               b.min = figures->min;
               b.max = figures->max;
               // Variance is rebuilt from the stored deviation. For example, std_dev 2 with count
               // 11 gives variance 4, and the sum of squares below becomes 4 × 10 = 40, ready for
               // further updates.
               b.variance = figures->std_dev * figures->std_dev;
               b.count = count;
               // The running sum of squares that gives this variance, so
               // that learning goes on where it stopped.
               b.m2 = count > 1 ? b.variance * (count - 1) : 0.0;
               ++learned;
             });
  LogChe(LogLevel::DEBUG, fmt::format("[CHE] Loaded {} learned baselines from database", learned));

  std::int32_t signatures = 0;
  ForEachRow(db,
             "SELECT process_name, avg_cpu_usage, avg_memory_mb, avg_io_mbps, category, "
             "trust_score, execution_count FROM che_behavioral_signatures",
             [&](Database::SqlStatement& row) {
               std::lock_guard lock(baselines_mutex_);
               // Each signature becomes a process baseline keyed "process_" plus the process name.
               // A name that occurs twice leaves the later row's figures.
               ComponentBaseline& b = baselines_["process_" + row.ColumnText(0)];
               b.mean = row.ColumnDouble(1);
               // Fields are mapped by column position: mean from average CPU, std_dev from average
               // memory divided by 100, min from average I/O, max from trust score, and count from
               // execution count.
               b.std_dev = row.ColumnDouble(2) / 100.0;
               b.min = row.ColumnDouble(3);
               b.max = row.ColumnDouble(5);
               b.count = row.ColumnInt(6);
               ++signatures;
             });
  LogChe(LogLevel::DEBUG,
         fmt::format("[CHE] Loaded {} behavioral signatures from database", signatures));

  std::int32_t patterns = 0;
  // The pattern and state rows are only counted for the log line; their contents are not stored
  // anywhere.
  ForEachRow(db, "SELECT pattern_type, occurrence_count, confidence_score FROM che_temporal_patterns",
             [&](Database::SqlStatement&) { ++patterns; });
  LogChe(LogLevel::DEBUG, fmt::format("[CHE] Loaded {} temporal patterns from database", patterns));

  std::int32_t states = 0;
  ForEachRow(db,
             "SELECT detected_state, confidence, cpu_usage, memory_usage, gpu_usage FROM "
             "che_state_history ORDER BY timestamp DESC LIMIT 100",
             [&](Database::SqlStatement&) { ++states; });
  LogChe(LogLevel::DEBUG, fmt::format("[CHE] Loaded {} recent state history entries", states));
  LogChe(LogLevel::DEBUG, "[CHE] ??? Learning progress fully restored from database!");
}

// Runs on the write queue. The four constant deletes go straight to the connection with their
// results unchecked; pipeline retention then runs through the handler.
void CHEEngine::RunDailyCleanup(Database::DbOperationsHandler& db) {
  // Statement order matters only in that each runs to completion before the next. The
  // temporal-pattern delete keeps the 100 best rows by confidence and then by recency.
  for (const char* statement : kCleanupStatements) db.Connection().ExecuteSQL(statement);
  try {
    // A configured retention of zero or less turns the pipeline clean-up off. Exceptions from
    // reading the settings or running the delete are swallowed, but the completion line is still
    // logged.
    const std::int32_t hours = ConfigManager::Instance().GetSettings().retainChePipelineHours;
    if (hours > 0) {
      // For 48 hours the bound modifier is "-48 hours", deleting pipeline rows older than 48 hours
      // before now.
      db.ExecuteSQL(kCleanupPipeline, {SqlValue{fmt::format("-{} hours", hours)}});
    }
  } catch (...) {
    // The pipeline rows are cleaned again at the next start.
  }
  LogChe(LogLevel::DEBUG, "[CHE] Database cleanup completed");
}

}  // namespace Kestrune::CHE

namespace Kestrune::CHE {

namespace {

// The component types of the baseline summary, in its field order.
constexpr const char* kSummaryTypes[] = {"CPU", "Memory", "GPU", "Disk", "Network"};
// Each baseline's share of the summary's confidence: per value up to ten
// values, then a fixed share.
constexpr std::int32_t kConfidenceRampValues = 10;
constexpr double kConfidencePerValue = 0.08;
constexpr double kFullConfidenceShare = 0.8;
constexpr double kSavedAnomalyConfidence = 0.75;
constexpr std::int64_t kTicksPerSecond = 10'000'000;

constexpr const char* kSaveStateHistory =
    "INSERT INTO che_state_history "
    "(timestamp, detected_state, confidence, cpu_usage, gpu_usage, memory_usage, disk_io_rate) "
    "VALUES (?, ?, ?, 0, 0, 0, 0)";

}  // namespace

// Averages baseline means per component type and derives an overall confidence. It holds
// baselines_mutex_ for the whole pass, and only baselines_ is read, not the contextual baselines.
CHEEngine::BaselineSummary CHEEngine::GetBaselineSummary() {
  BaselineSummary summary;
  double* means[] = {&summary.cpu_mean, &summary.memory_mean, &summary.gpu_mean,
                     &summary.disk_mean, &summary.network_mean};
  // Indexed like kSummaryTypes and the means array, so index 0 is CPU and index 4 is Network.
  double sums[std::size(kSummaryTypes)] = {};
  std::int32_t counts[std::size(kSummaryTypes)] = {};
  double confidence_sum = 0.0;
  std::int32_t contributing = 0;
  std::int64_t total = 0;
  std::lock_guard lock(baselines_mutex_);
  for (const auto& [key, b] : baselines_) {
    // Empty baselines add nothing to the total, the confidence or any mean.
    if (b.count < 1) continue;
    total += b.count;
    // For example, baselines with 5 and 50 values contribute 0.4 and 0.8, giving a confidence of
    // 0.6. At exactly 10 values the ramp reaches 0.8, so the two branches meet.
    confidence_sum += b.count <= kConfidenceRampValues ? b.count * kConfidencePerValue
                                                       : kFullConfidenceShare;
    ++contributing;
    for (std::size_t i = 0; i < std::size(kSummaryTypes); ++i) {
      const std::string prefix = std::string(kSummaryTypes[i]) + "_";
      // Matches keys beginning with the type and an underscore, such as "CPU_…". Keys of other
      // types, like "process_…", still count toward the total and confidence but toward no mean.
      if (key.compare(0, prefix.size(), prefix) != 0) continue;
      sums[i] += b.mean;
      ++counts[i];
    }
  }
  for (std::size_t i = 0; i < std::size(kSummaryTypes); ++i) {
    // A type with no matching baseline keeps the summary's default mean.
    if (counts[i] > 0) *means[i] = sums[i] / counts[i];
  }
  // The 64-bit total goes through a double into TruncateToInt32, so large totals are narrowed to
  // fit the summary's field.
  summary.total_samples = Kestrune::TruncateToInt32(static_cast<double>(total));
  if (contributing > 0) summary.confidence = confidence_sum / contributing;
  return summary;
}

std::vector<CHEEngine::AnomalySaveRecord> CHEEngine::GetRecentAnomalyRecords(
    std::int32_t max_count) {
  std::vector<AnomalySaveRecord> records;
  std::lock_guard lock(anomaly_records_mutex_);
  // A zero or negative limit means zero records are wanted, so the loop starts at the end and
  // returns an empty vector.
  const std::size_t wanted = max_count > 0 ? static_cast<std::size_t>(max_count) : 0;
  auto it = anomaly_records_.begin();
  if (anomaly_records_.size() > wanted) {
    // Skips the older entries so that only the newest max_count remain, returned oldest first. For
    // example, 12 records with a limit of 5 skip 7.
    std::advance(it, static_cast<std::ptrdiff_t>(anomaly_records_.size() - wanted));
  }
  for (; it != anomaly_records_.end(); ++it) {
    AnomalySaveRecord record;
    // Timestamps are in units of 10,000,000 per second, so 15,000,000,000 ticks become 1500
    // seconds. The tick value is also kept unchanged.
    record.timestamp = it->timestamp / kTicksPerSecond;
    record.timestamp_ticks = it->timestamp;
    record.component_type = it->component;
    record.component_id = it->metric;
    record.anomaly_type = it->key;
    // Twice the value's multiple of the deviation; without a usable
    // deviation there is no severity to tell.
    const double quotient = it->std_dev > 0.0 ? it->value / it->std_dev * 2.0 : 0.0;
    // For example, a value of 30 with a deviation of 10 gives 6; a zero deviation gives 0, and an
    // infinite or NaN quotient also falls back to 0.
    record.severity = std::isfinite(quotient) ? Kestrune::TruncateToInt32(quotient) : 0;
    record.confidence = kSavedAnomalyConfidence;
    record.description = "Anomaly detected in " + it->key + " context: " + it->context;
    record.context = it->context;
    records.push_back(std::move(record));
  }
  return records;
}

// Queues one state-history row of the detector's current state and confidence at the current wall
// second. It needs both an activity detector and a handler, and the resource columns are written
// as zeros.
void CHEEngine::SaveStateHistoryToDatabase() {
  if (!activity_detector_) return;
  Database::DbOperationsHandler* db = db_handler_;
  if (db == nullptr) return;
  // State name and confidence are read now, on the caller's thread, so the row reflects the moment
  // of the call rather than when the write runs.
  std::vector<SqlValue> values{
      WallSeconds(clock_.WallNow()),
      GetStateName(activity_detector_->GetCurrentState()),
      activity_detector_->GetConfidence(),
  };
  // Same two-step queueing as the baseline save: the outer job queues the CHE-tagged INSERT, with
  // no exception handling around either step.
  db->QueueWriteOperation(
      [db, values = std::move(values)]() mutable {
        db->QueueWriteOperation(
            [db, values = std::move(values)] { db->ExecuteSQL(kSaveStateHistory, values); },
            "CHE");
      },
      "Unknown");
}

}  // namespace Kestrune::CHE
