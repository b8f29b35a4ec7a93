/*
 * Turns patterns, anomaly records, baseline summaries and engine figures into SQL statements with
 * bound values, without touching the database. Each builder pairs one of the fixed statement texts
 * below with a value list whose order must match that text's columns and placeholders. Times
 * stored in 100-ns ticks are divided down to whole seconds, while callers pass the present time
 * already in seconds. RangeJson and AnomalyVector produce the JSON placed in text columns.
 */
#include "Core/che/save_statements.h"

#include <json/value.h>
#include <json/writer.h>

#include <fmt/format.h>

#include "Core/che/learned_baseline_json.h"

namespace Kestrune::CHE {

namespace {

using Database::SqlValue;

// Divides 100-ns ticks into whole seconds, truncating: 25,000,000 ticks become 2.
constexpr std::int64_t kStatementTicksPerSecond = 10'000'000;

constexpr const char* kTemporalPattern =
    "INSERT OR REPLACE INTO che_temporal_patterns "
    "(pattern_id, pattern_type, hour_of_day, day_of_week, day_of_month, month_of_year, "
    "typical_cpu_range, typical_memory_range, typical_disk_range, typical_network_range, "
    "occurrence_count, confidence_score, created_at, last_matched) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kActivityPattern =
    "INSERT OR REPLACE INTO che_activity_patterns "
    "(pattern_id, activity_name, peak_cpu, peak_memory, peak_disk_io, "
    "typical_duration_seconds, sample_count, confidence_score, user_labeled, "
    "first_seen, last_seen) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// machine_id is fixed to 'local' in the text, so eight values fill nine columns; OR IGNORE skips a
// row that would clash with one already stored.
constexpr const char* kAnomaly =
    "INSERT OR IGNORE INTO che_anomaly_memory "
    "(anomaly_id, machine_id, timestamp, anomaly_vector, context_state, confidence_score, "
    "anomaly_type, primary_component, suspected_cause) "
    "VALUES (?, 'local', ?, ?, ?, ?, ?, ?, ?)";
// state_name is fixed to 'NORMAL'; six bound values follow.
constexpr const char* kBaseline =
    "INSERT OR REPLACE INTO che_baselines "
    "(state_name, metric_name, baseline_value, std_deviation, "
    "samples_count, confidence_score, last_updated) VALUES ('NORMAL', ?, ?, ?, ?, ?, ?)";
// A plain INSERT: every call adds a new row.
constexpr const char* kLearningMetrics =
    "INSERT INTO che_learning_metrics "
    "(timestamp, total_samples_processed, total_patterns_learned, "
    "total_anomalies_detected, overall_accuracy, "
    "lstm_loss, state_detection_accuracy) VALUES (?, ?, ?, ?, ?, ?, ?)";

// Without the typical part the object holds only min and max; with it, the range's mean is written
// as "typical".
std::string RangeJson(const MetricRange& range, bool with_typical) {
  if (!with_typical) {
    return fmt::format(R"({{"min":{},"max":{}}})", FormatJsonNumber(range.min),
                       FormatJsonNumber(range.max));
  }
  return fmt::format(R"({{"min":{},"max":{},"typical":{}}})", FormatJsonNumber(range.min),
                     FormatJsonNumber(range.max), FormatJsonNumber(range.mean));
}

// jsoncpp's quoting (text beyond ASCII as \u escapes), which the stored
// anomaly vectors have always used, rather than the service's own escaper.
std::string JsonCppQuoted(const std::string& text) {
  return Json::valueToQuotedString(text.c_str());
}

// The whole record, so that nothing of it is lost in the table's columns.
std::string AnomalyVector(const CHEEngine::AnomalySaveRecord& r) {
  // All ten fields go into one JSON object; text fields pass through JsonCppQuoted, the rest are
  // written unquoted.
  return fmt::format(
      R"({{"timestamp":{},"component_type":{},"component_id":{},"anomaly_type":{},)"
      R"("severity":{},"confidence":{},"description":{},"resolved":{},"context":{},)"
      R"("timestamp_ticks":{}}})",
      r.timestamp, JsonCppQuoted(r.component_type), JsonCppQuoted(r.component_id),
      JsonCppQuoted(r.anomaly_type), r.severity, FormatJsonNumber(r.confidence),
      JsonCppQuoted(r.description), r.resolved ? "true" : "false", JsonCppQuoted(r.context),
      r.timestamp_ticks);
}

}  // namespace

const char* TemporalPatternType(const TemporalPattern& pattern) {
  // Checks run from the widest field down, so day_of_week 2 with hour_of_day 9 gives "weekly"; -1
  // marks an unset field, and all four unset gives "custom".
  if (pattern.day_of_month != -1 || pattern.month_of_year != -1) return "monthly";
  if (pattern.day_of_week != -1) return "weekly";
  if (pattern.hour_of_day != -1) return "daily";
  return "custom";
}

std::vector<BoundStatement> BuildPatternStatements(
    const std::vector<TemporalPattern>& temporal, const std::vector<ActivityPattern>& activity) {
  std::vector<BoundStatement> statements;
  // Temporal rows come first, then activity rows, and the caller receives them in that order.
  for (const TemporalPattern& p : temporal) {
    // CPU and memory ranges carry a typical value; disk I/O and network ranges do not.
    statements.push_back(
        {kTemporalPattern,
         {p.pattern_id, std::string(TemporalPatternType(p)), std::int64_t{p.hour_of_day},
          std::int64_t{p.day_of_week}, std::int64_t{p.day_of_month}, std::int64_t{p.month_of_year},
          RangeJson(p.cpu, true), RangeJson(p.memory, true), RangeJson(p.disk_io, false),
          RangeJson(p.network, false), std::int64_t{p.occurrence_count}, p.confidence_score,
          p.created_at / kStatementTicksPerSecond, p.last_matched / kStatementTicksPerSecond}});
  }
  for (const ActivityPattern& p : activity) {
    // user_labeled is stored as 0 or 1, and first and last seen as seconds.
    statements.push_back(
        {kActivityPattern,
         {p.pattern_id, p.activity_name, p.peak_cpu, p.peak_memory, p.peak_disk_io,
          p.typical_duration_seconds, std::int64_t{p.sample_count}, p.confidence_score,
          std::int64_t{p.user_labeled ? 1 : 0}, p.first_seen / kStatementTicksPerSecond,
          p.last_seen / kStatementTicksPerSecond}});
  }
  return statements;
}

std::vector<BoundStatement> BuildAnomalyStatements(
    const std::vector<CHEEngine::AnomalySaveRecord>& records) {
  std::vector<BoundStatement> statements;
  for (const auto& r : records) {
    // The key is "<anomaly_type>@<timestamp_ticks>", e.g. "spike@42"; context fills context_state,
    // component_type fills primary_component and description fills suspected_cause.
    statements.push_back({kAnomaly,
                          {fmt::format("{}@{}", r.anomaly_type, r.timestamp_ticks), r.timestamp,
                           AnomalyVector(r), r.context, r.confidence, r.anomaly_type,
                           r.component_type, r.description}});
  }
  return statements;
}

std::vector<BoundStatement> BuildBaselineStatements(const CHEEngine::BaselineSummary& summary,
                                                    std::int64_t now_seconds) {
  // The deviation is fixed per metric: 5 for the usage figures, 10 for disk and network.
  const struct {
    const char* metric;
    double mean;
    double deviation;
    bool written;
  } rows[] = {
      {"cpu_usage", summary.cpu_mean, 5.0, true},
      {"memory_usage", summary.memory_mean, 5.0, true},
      {"gpu_usage", summary.gpu_mean, 5.0, summary.gpu_mean > 0.0},
      {"disk_io_rate", summary.disk_mean, 10.0, true},
      {"network_usage", summary.network_mean, 10.0, true},
  };
  // Four statements when gpu_mean is 0 or below, five otherwise.
  std::vector<BoundStatement> statements;
  for (const auto& row : rows) {
    if (!row.written) continue;
    statements.push_back({kBaseline,
                          {std::string(row.metric), row.mean, row.deviation,
                           std::int64_t{summary.total_samples}, summary.confidence, now_seconds}});
  }
  return statements;
}

BoundStatement BuildLearningMetricsStatement(const CHEEngine::Statistics& statistics,
                                             const CHEEngine::SystemStatus& status,
                                             std::int64_t now_seconds) {
  // overall_accuracy takes the detection accuracy and state_detection_accuracy the status's
  // confidence score.
  return {kLearningMetrics,
          {now_seconds, std::int64_t{statistics.total_samples_processed},
           std::int64_t{statistics.total_patterns_learned},
           std::int64_t{statistics.total_anomalies_detected}, statistics.detection_accuracy,
           statistics.lstm_training_loss, status.confidence_score}};
}

}  // namespace Kestrune::CHE
