/*
 * Read-only queries over the engine. Active alarms and early warnings come from the decision
 * manager. Bottleneck, degradation and failure-prediction reports are built as JSON from analyzers
 * run on the current metrics snapshot. The rest are an ensemble-status summary, learning
 * recommendation texts, and per-stage pass counts read from the che_alert_pipeline table. Each
 * query returns a fixed empty or default result when its analyzer is absent, the decision pipeline
 * is disabled, or the database is not initialized. JSON text is built by concatenation, with
 * strings passed through JsonEscape or JsonQuoted and numbers through SixDigitJsonNumber.
 */
#include <algorithm>
#include <array>
#include <exception>

#include "Core/che/che_engine.h"
#include "Core/che/che_log.h"
#include "Core/che/number_text.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/sql_statement.h"
#include "Core/database/sqlite_manager.h"
#include "Core/shared-utils/json_text.h"

namespace Kestrune::CHE {

using kestrune::JsonEscape;
using kestrune::SixDigitJsonNumber;

namespace {

// Pairs a stage's display name with the 0/1 column that records whether a row passed that stage.
struct PipelineStage {
  const char* name;
  const char* column;
};

// Order matters: each stage is counted only over rows that passed every earlier stage, so the
// table reads as a funnel ending in alert generation.
constexpr std::array<PipelineStage, 7> kPipelineStages = {{
    {"Deviation", "stage1_deviation"},
    {"Correlation", "stage2_correlation"},
    {"Context", "stage3_context"},
    {"Temporal", "stage4_temporal"},
    {"Ensemble", "stage5_ensemble"},
    {"Confidence", "stage6_confidence"},
    {"Alert Generated", "stage7_generated"},
}};

// Builds a JSON array of quoted strings; an empty vector gives "[]".
std::string JsonStringList(const std::vector<std::string>& texts) {
  std::string json = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) json += ",";
    json += kestrune::JsonQuoted(texts[i]);
  }
  return json + "]";
}

// The single integer of a count query with the cut-off bound; 0 when the
// statement cannot be prepared or gives no row.
std::int32_t Count(Database::SQLiteManager& db, const std::string& sql, std::int64_t cutoff) {
  auto statement = db.CreateStatement(sql);
  if (!statement) return 0;
  // Index 1 binds the single "?" placeholder of the timestamp condition.
  statement->BindInt64(1, cutoff);
  if (!statement->StepRow()) return 0;
  return statement->ColumnInt(0);
}

}  // namespace

std::vector<AlarmRecord> CHEEngine::GetActiveAlarms() const {
  // With the decision pipeline disabled the manager is never consulted.
  if (!decision_pipeline_enabled_) return {};
  try {
    return decision_manager_.GetActiveAlarms();
  } catch (const std::exception& e) {
    LogChe(LogLevel::WARN, std::string("[CHE] GetActiveAlarms error: ") + e.what());
    return {};
  }
}

std::vector<EarlyWarningRecord> CHEEngine::GetEarlyWarnings() const {
  if (!decision_pipeline_enabled_) return {};
  try {
    return decision_manager_.GetEarlyWarnings();
  } catch (const std::exception& e) {
    LogChe(LogLevel::WARN, std::string("[CHE] GetEarlyWarnings error: ") + e.what());
    return {};
  }
}

std::string CHEEngine::GetBottleneckAnalysisJson() {
  if (!bottleneck_analyzer_) return "{\"bottlenecks\":[]}";
  const BottleneckAnalysis b = bottleneck_analyzer_->AnalyzeBottlenecks(GetCurrentMetricsSnapshot());
  // The negated comparison also treats a NaN severity as "no bottleneck"; at most one bottleneck
  // object is ever emitted.
  if (!(b.severity > 0)) return "{\"bottlenecks\":[]}";
  // Confidence comes from the system status, not from the analysis; the numeric type is written as
  // a quoted string.
  return "{\"bottlenecks\":[{\"component\":\"" + JsonEscape(b.component) +
         "\",\"severity\":" + SixDigitJsonNumber(b.severity) +
         ",\"confidence\":" + SixDigitJsonNumber(GetSystemStatus().confidence_score) +
         ",\"bottleneck_type\":\"" + std::to_string(b.type) +
         "\",\"cpu_impact\":" + SixDigitJsonNumber(b.cpu_impact) +
         ",\"memory_impact\":" + SixDigitJsonNumber(b.memory_impact) +
         ",\"gpu_impact\":" + SixDigitJsonNumber(b.gpu_impact) +
         ",\"disk_impact\":" + SixDigitJsonNumber(b.disk_impact) + ",\"recommendation\":\"" +
         JsonEscape(b.recommendation) +
         "\",\"contributing_factors\":" + JsonStringList(b.contributing_factors) + "}]}";
}

std::string CHEEngine::GetDegradationJson() {
  if (!degradation_scorer_) {
    // Fallback report with full health and no degradation_rate field.
    return "{\"degradation\":{\"overall_health\":100,\"system_status\":\"Healthy\","
           "\"components\":{}}}";
  }
  const SystemHealthReport h = degradation_scorer_->ScoreSystemHealth(GetCurrentMetricsSnapshot());
  // system_status is a number, emitted inside quotes via std::to_string.
  return "{\"degradation\":{\"overall_health\":" + SixDigitJsonNumber(h.overall_health) +
         ",\"system_status\":\"" + std::to_string(h.system_status) +
         "\",\"degradation_rate\":" + SixDigitJsonNumber(h.degradation_rate) +
         ",\"components\":{\"cpu_health\":" + SixDigitJsonNumber(h.cpu_health) +
         ",\"memory_health\":" + SixDigitJsonNumber(h.memory_health) +
         ",\"gpu_health\":" + SixDigitJsonNumber(h.gpu_health) +
         ",\"storage_health\":" + SixDigitJsonNumber(h.storage_health) + "}}}";
}

std::string CHEEngine::GetFailurePredictionsJson() {
  if (!failure_predictor_) return "{\"predictions\":[]}";
  const StateMetrics metrics = GetCurrentMetricsSnapshot();
  std::string list;
  // Checks four component types in a fixed order; only probabilities strictly above 0.1 are
  // listed, so 0.1 itself and NaN are left out.
  for (const std::string type : {"CPU", "Memory", "GPU", "Disk"}) {
    const FailurePrediction p = failure_predictor_->PredictFailure(metrics, type);
    if (!(p.failure_probability > 0.1)) continue;
    if (!list.empty()) list += ",";
    list += "{\"component_type\":\"" + type + "\",\"component_id\":\"" +
            JsonEscape(p.component_id) +
            "\",\"failure_probability\":" + SixDigitJsonNumber(p.failure_probability) +
            ",\"time_to_failure_hours\":" + std::to_string(p.time_to_failure_hours) +
            ",\"confidence\":" + SixDigitJsonNumber(p.confidence) +
            ",\"is_critical\":" + (p.is_critical ? "true" : "false") + ",\"recommendation\":\"" +
            JsonEscape(p.recommendation) +
            "\",\"risk_factors\":" + JsonStringList(p.risk_factors) + "}";
  }
  return "{\"predictions\":[" + list + "]}";
}

// anomaly_records_mutex_ is held for the whole call, and network_mutex_ is taken inside it; any
// part whose source is absent keeps the struct's default values.
CHEEngine::EnsembleStatus CHEEngine::GetEnsembleStatus() const {
  EnsembleStatus status;
  std::lock_guard lock(anomaly_records_mutex_);
  if (lstm_network_) {
    const std::int32_t n = GetStatistics().total_samples_processed;
    if (n > 100) {
      // Scales from 50 to 90 as samples reach 10000. For example, n = 5000 gives 70, which is
      // still "Learning" because the test is strictly greater than 70; at 100 samples or fewer the
      // defaults stay.
      status.lstm_confidence = std::min(static_cast<double>(n) / 10000.0, 1.0) * 40 + 50;
      status.lstm_vote = status.lstm_confidence > 70 ? "Normal" : "Learning";
    }
  }
  {
    std::lock_guard network_lock(network_mutex_);
    if (neural_network_) {
      const std::int32_t k = neural_network_->GetSamplesSinceGrowth();
      // Mean error per sample since the last growth; with no samples the mean is taken as 0.5,
      // giving confidence 50 and the vote "Learning".
      const double mean = k < 1 ? 0.5 : neural_network_->GetCumulativeError() / k;
      status.neural_confidence = std::clamp((1 - mean) * 100, 0.0, 100.0);
      status.neural_vote = status.neural_confidence > 50 ? "Normal" : "Learning";
    }
  }
  if (pattern_memory_) {
    const auto count = static_cast<double>(pattern_memory_->GetTemporalPatterns().size());
    if (count > 0) {
      // Ten points per temporal pattern, capped at 100: five patterns give 50 ("Learning"), six
      // give 60 ("Normal").
      status.pattern_confidence = std::min(count * 10, 100.0);
      status.pattern_vote = status.pattern_confidence > 50 ? "Normal" : "Learning";
    }
  }
  // Needs engine phase 2 or later; a false-positive rate of 0.25 gives confidence 75 and the vote
  // "High Variance".
  if (GetSystemStatus().phase_number >= 2) {
    const double r = GetStatistics().false_positive_rate;
    status.statistical_confidence = std::clamp((1 - r) * 100, 0.0, 100.0);
    status.statistical_vote = r > 0.2 ? "High Variance" : "Normal";
  }
  if (activity_detector_) {
    // Each activity state maps to a fixed confidence and label; unlisted states get 50 and
    // "Unknown".
    switch (activity_detector_->GetCurrentState()) {
      case IDLE: status.context_confidence = 90; status.context_vote = "Idle"; break;
      case WORKING: status.context_confidence = 75; status.context_vote = "Working"; break;
      case GAMING: status.context_confidence = 60; status.context_vote = "Gaming"; break;
      case STREAMING: status.context_confidence = 65; status.context_vote = "Streaming"; break;
      case COMPILING: status.context_confidence = 55; status.context_vote = "Compiling"; break;
      case MAINTENANCE: status.context_confidence = 70; status.context_vote = "Maintenance"; break;
      case CRYPTO_MINING: status.context_confidence = 20; status.context_vote = "Mining"; break;
      case INFECTED: status.context_confidence = 5; status.context_vote = "Infected"; break;
      default: status.context_confidence = 50; status.context_vote = "Unknown"; break;
    }
  }
  return status;
}

std::vector<std::string> CHEEngine::GetLearningRecommendations() const {
  std::vector<std::string> texts;
  if (!feedback_learning_) return texts;
  for (const auto& r : feedback_learning_->GetLearningRecommendations()) {
    texts.push_back(r.component + ": " + r.action + " (confidence: " +
                    IntegerText(r.confidence * 100) + "%)");
  }
  return texts;
}

CHEEngine::PipelineStatistics CHEEngine::GetPipelineStatistics(std::int32_t hours) const {
  PipelineStatistics result;
  // Hours are widened to 64 bits before multiplying, so large values cannot overflow 32 bits.
  result.window_seconds = static_cast<std::int64_t>(hours) * 3600;
  Database::DbOperationsHandler* handler = db_handler_.load();
  // With no handler stored, the process-wide singleton handler is used.
  if (handler == nullptr) handler = &Database::DbOperationsHandler::GetInstance();
  Database::SQLiteManager& db = handler->Connection();
  if (!db.IsInitialized()) return result;
  // Cut-off in seconds; only rows with timestamp strictly after it are counted.
  const std::int64_t cutoff = NowSeconds() - result.window_seconds;
  const std::string base = "SELECT COUNT(*) FROM che_alert_pipeline WHERE timestamp > ?";
  result.total_processed = Count(db, base, cutoff);
  std::string earlier;
  for (const auto& stage : kPipelineStages) {
    StageStatistics stats;
    stats.name = stage.name;
    // For the third stage, processed counts rows with stage1 and stage2 set to 1, and passed adds
    // stage3_context = 1.
    stats.processed = Count(db, base + earlier, cutoff);
    stats.passed = Count(db, base + earlier + " AND " + stage.column + " = 1", cutoff);
    stats.rejected = stats.processed - stats.passed;
    stats.pass_rate = stats.processed < 1 ? 0.0
                                          : static_cast<double>(stats.passed) /
                                                static_cast<double>(stats.processed) * 100;
    result.stages.push_back(stats);
    earlier += std::string(" AND ") + stage.column + " = 1";
  }
  // The last stage's pass count is the number of generated alerts; the stage list always holds
  // seven entries, so back() is valid.
  result.alerts_generated = result.stages.back().passed;
  // No rows yields 100% rejection; for example, 200 rows with 10 alerts yields 95%.
  result.rejection_rate = result.total_processed < 1
                              ? 100.0
                              : (1 - static_cast<double>(result.alerts_generated) /
                                         static_cast<double>(result.total_processed)) *
                                    100;
  return result;
}

}  // namespace Kestrune::CHE
