/*
 * Takes an anomaly candidate through seven ordered stages: deviation, correlation, context,
 * sustained time, model agreement, confidence and de-duplication. It stops at the first stage that
 * fails. A stop at stage 1 or 3 marks the result ignored, and any later stop marks it monitor;
 * only a pass of stage 7 generates an alert. Process holds mutex_ for the whole run, so the
 * recent-alert keys, the processed count and the database pointer are used by one caller at a
 * time. Each result is copied into an insert queued on the database write queue, and the
 * de-duplication keys are pruned periodically.
 */
#include "Core/che/alert_pipeline.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <string_view>

#include "Core/che/che_engine.h"
#include "Core/che/che_log.h"
#include "Core/che/number_text.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/sql_statement.h"
#include "Core/database/sqlite_manager.h"

namespace Kestrune::CHE {

namespace {

// Both the stage loop and the stage1 to stage7 columns of the saved row count up to this number.
constexpr std::int32_t kTotalStages = 7;
// Stage-1 confidence divisors, stage-2 divisor, stage-3 override.
constexpr double kZScoreDivisor = 5.0;
constexpr double kPercentDivisor = 100.0;
constexpr double kCorrelationDivisor = 10.0;
// In non-strict mode, a candidate that is normal for its context still passes stage 3 when its
// deviation exceeds this percent.
constexpr double kContextOverrideDeviation = 50.0;
// Context limits.
constexpr double kCompilingCpuLimit = 80.0;
constexpr double kGamingGpuLimit = 70.0;
constexpr double kIdleUsageLimit = 20.0;
// Stage 4 reaches full confidence after this many seconds.
constexpr double kSustainedScaleSeconds = 120.0;
// Stage-6 adjustments by activity state.
constexpr double kIdleAdjustment = 10.0;
constexpr double kIdleFloor = 60.0;
constexpr double kBusyAdjustment = 5.0;
constexpr double kBusyCap = 85.0;
// The de-duplication keys are pruned every this many candidates.
constexpr std::int32_t kPruneEvery = 100;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Fifteen placeholders: id, wall time, anomaly id, seven stage flags, stages passed, rejection
// stage and reason, final confidence and processing time.
constexpr const char* kInsertRow =
    "INSERT INTO che_alert_pipeline (pipeline_id, timestamp, anomaly_id, stage1_deviation, "
    "stage2_correlation, stage3_context, stage4_temporal, stage5_ensemble, stage6_confidence, "
    "stage7_generated, total_stages_passed, rejection_stage, rejection_reason, final_confidence, "
    "processing_time_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Whether a stage numbered `stage` ran and passed.
bool StagePassed(const PipelineResult& result, std::int32_t stage) {
  // A stage that never ran, because an earlier one rejected the candidate, counts as not passed.
  for (const auto& s : result.stages) {
    if (s.stage == stage) return s.passed;
  }
  return false;
}

// The process-wide pipeline-id source. Test processes hold several
// pipelines, so it has a lock of its own.
std::string NextPipelineId() {
  static std::mutex mutex;
  // Seeded once per process and shared by all pipelines. Each id is 16 hex digits, and uniqueness
  // is not checked.
  static std::mt19937 generator{std::random_device{}()};
  static std::uniform_int_distribution<int> digit(0, 15);
  constexpr std::string_view kHex = "0123456789abcdef";
  std::lock_guard lock(mutex);
  std::string id;
  id.reserve(16);
  for (int i = 0; i < 16; ++i) id.push_back(kHex[static_cast<std::size_t>(digit(generator))]);
  return id;
}

}  // namespace

AlertPipeline::AlertPipeline() : AlertPipeline(kestrune::platform::SystemClock()) {}

AlertPipeline::AlertPipeline(const kestrune::platform::Clock& clock, AlertPipelineConfig config)
    : clock_(clock), config_(config) {}

AlertPipeline::~AlertPipeline() = default;

void AlertPipeline::SetDatabaseHandler(Database::DbOperationsHandler* db) {
  // Takes the same mutex as Process, so the handler cannot change during a run that is saving.
  std::lock_guard lock(mutex_);
  db_ = db;
}

// Steady-clock nanoseconds, so stage timings and de-duplication ages are not moved by wall-clock
// changes.
std::int64_t AlertPipeline::SteadyNs() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             clock_.SteadyNow().time_since_epoch())
      .count();
}

PipelineResult AlertPipeline::Process(const AnomalyCandidate& candidate) {
  std::lock_guard lock(mutex_);
  const std::int64_t start = SteadyNs();

  PipelineResult result;
  result.pipeline_id = GeneratePipelineId();
  result.anomaly_id = candidate.anomaly_id;

  bool reached_last = false;
  for (std::int32_t k = 1; k <= kTotalStages; ++k) {
    StageResult stage = RunStage(k, candidate);
    const bool passed = stage.passed;
    // Set when stage 7 runs, whether it generated or suppressed the alert.
    if (k == kTotalStages) reached_last = true;
    if (passed) {
      ++result.stages_passed;
      result.stages.push_back(std::move(stage));
      continue;
    }
    result.rejection_stage = k;
    result.rejection_reason = stage.reason;
    // Stages 1 and 3 mean not anomalous enough or normal for the context. Failures at 2, 4, 5, 6
    // and 7, including a de-duplicated alert, go to monitoring.
    if (k == 1 || k == 3) {
      result.ignored = true;
    } else {
      result.monitor = true;
    }
    result.stages.push_back(std::move(stage));
    break;
  }
  if (StagePassed(result, kTotalStages)) result.alert_generated = true;

  // The candidate's own confidence is stored, not any of the per-stage confidences.
  result.final_confidence = candidate.confidence;
  result.processing_time_ms = static_cast<std::int32_t>((SteadyNs() - start) / 1'000'000);
  ++processed_count_;

  SavePipelineResult(result);
  // Pruning happens only on a run that reached stage 7 while the count is a multiple of 100. A
  // 100th candidate rejected earlier skips pruning until the next multiple, and early rejections
  // add no keys.
  if (reached_last && processed_count_ % kPruneEvery == 0) PruneRecentAlerts();
  return result;
}

StageResult AlertPipeline::RunStage(std::int32_t stage, const AnomalyCandidate& c) {
  switch (stage) {
    case 1: return CheckDeviation(c);
    case 2: return CheckCorrelation(c);
    case 3: return CheckContext(c);
    case 4: return CheckTemporal(c);
    case 5: return CheckEnsemble(c);
    case 6: return CheckConfidence(c);
    // Stage 7 and any other number land on the de-duplication stage.
    default: return GenerateOrSuppress(c);
  }
}

StageResult AlertPipeline::CheckDeviation(const AnomalyCandidate& c) const {
  StageResult stage;
  stage.stage = 1;
  stage.timestamp = SteadyNs();
  stage.passed = std::fabs(c.deviation_percent) >= config_.deviation_threshold &&
                 std::fabs(c.z_score) >= config_.z_score_threshold;
  // The confidence is not clamped. For example, z-score 3.0 and deviation 45% give max(0.6, 0.45)
  // = 0.6, while z-score 8 gives 1.6.
  stage.confidence = std::max(c.z_score / kZScoreDivisor, c.deviation_percent / kPercentDivisor);
  stage.reason = stage.passed ? "Significant deviation detected"
                              : "Insufficient deviation (" + IntegerText(c.deviation_percent) +
                                    "% deviation, z-score: " + FixedText(c.z_score) + ")";
  return stage;
}

StageResult AlertPipeline::CheckCorrelation(const AnomalyCandidate& c) const {
  StageResult stage;
  stage.stage = 2;
  stage.timestamp = SteadyNs();
  stage.passed = c.correlated_signals >= config_.min_correlated_signals;
  // Example: 3 signals give 0.3; 10 give 1.0, and more exceed it.
  stage.confidence = c.correlated_signals / kCorrelationDivisor;
  const std::string count = std::to_string(c.correlated_signals);
  stage.reason = stage.passed ? count + " correlated signals detected"
                              : "Insufficient correlation (only " + count +
                                    " correlated signals, need " +
                                    std::to_string(config_.min_correlated_signals) + ")";
  return stage;
}

StageResult AlertPipeline::CheckContext(const AnomalyCandidate& c) const {
  StageResult stage;
  stage.stage = 3;
  stage.timestamp = SteadyNs();
  if (!config_.context_check_enabled) {
    stage.passed = true;
    stage.confidence = 1.0;
    stage.reason = "Context check disabled";
    return stage;
  }
  const bool normal = IsNormalForContext(c);
  // Example: compiling, CPU utilization 90% with a deviation of 60% is normal for the context, yet
  // it passes in non-strict mode and fails in strict mode.
  stage.passed = config_.strict_context
                     ? !normal
                     : (!normal || c.deviation_percent > kContextOverrideDeviation);
  stage.confidence = normal ? 0.0 : 1.0;
  stage.reason = stage.passed ? std::string("Abnormal for current context")
                              : std::string("Normal behavior for ") +
                                    CHEEngine::GetStateName(c.activity_state) + " state";
  return stage;
}

bool AlertPipeline::IsNormalForContext(const AnomalyCandidate& c) const {
  const std::string& metric = c.metric_name;
  // The built-in rules can only declare a candidate normal. When none fits, the candidate's own
  // normal_for_context flag decides. Names are compared exactly and the limits are strict.
  switch (static_cast<std::int32_t>(c.activity_state)) {
    case COMPILING:
      if (c.component_type == "CPU" && metric == "utilization" &&
          c.current_value > kCompilingCpuLimit) {
        return true;
      }
      break;
    case GAMING:
      if (c.component_type == "GPU" && (metric == "utilization" || metric == "temperature") &&
          c.current_value > kGamingGpuLimit) {
        return true;
      }
      break;
    case IDLE:
      // The idle rule applies to every component type, not just one.
      if ((metric == "utilization" || metric == "usage") && c.current_value < kIdleUsageLimit) {
        return true;
      }
      break;
    default:
      break;
  }
  return c.normal_for_context;
}

StageResult AlertPipeline::CheckTemporal(const AnomalyCandidate& c) const {
  StageResult stage;
  stage.stage = 4;
  stage.timestamp = SteadyNs();
  stage.passed = c.sustained_seconds >= config_.min_sustained_seconds;
  // The result lies between 0.5 and 1.0 for non-negative times: 0 s gives 0.5, 60 s gives (0.5 +
  // 1) × 0.5 = 0.75, and 120 s or more gives 1.0.
  stage.confidence = (std::min(c.sustained_seconds / kSustainedScaleSeconds, 1.0) + 1.0) * 0.5;
  const std::string seconds = std::to_string(c.sustained_seconds);
  stage.reason = stage.passed ? "Sustained for " + seconds + " seconds"
                              : "Not sustained (only " + seconds + " seconds, need " +
                                    std::to_string(config_.min_sustained_seconds) + ")";
  return stage;
}

StageResult AlertPipeline::CheckEnsemble(const AnomalyCandidate& c) const {
  StageResult stage;
  stage.stage = 5;
  stage.timestamp = SteadyNs();
  const std::int32_t agreeing = c.models_agreeing;
  const std::int32_t total = c.models_total;
  // The division is integral: with 5 models, 5 / 2 = 2, so 3 must agree; with 4 models, 3 must
  // agree as well.
  const bool majority = !config_.require_majority || agreeing > total / 2;
  stage.passed = agreeing >= config_.min_agreeing_models && majority;
  // The engine always consults five models; without any there is no share.
  stage.confidence = total != 0 ? static_cast<double>(agreeing) / total : 0.0;
  const std::string share = std::to_string(agreeing) + "/" + std::to_string(total);
  stage.reason = stage.passed ? share + " models agree"
                              : "Insufficient ensemble agreement (" + share + " models agree)";
  return stage;
}

StageResult AlertPipeline::CheckConfidence(const AnomalyCandidate& c) const {
  StageResult stage;
  stage.stage = 6;
  stage.timestamp = SteadyNs();
  double threshold = config_.min_confidence;
  if (config_.state_adjusted_confidence) {
    const auto state = static_cast<std::int32_t>(c.activity_state);
    if (state == IDLE) {
      // Example with a minimum of 75: idle lowers it to max(65, 60) = 65, gaming or compiling
      // raises it to min(80, 85) = 80; a minimum of 68 when idle gives max(58, 60) = 60.
      threshold = std::max(threshold - kIdleAdjustment, kIdleFloor);
    } else if (state == GAMING || state == COMPILING) {
      threshold = std::min(threshold + kBusyAdjustment, kBusyCap);
    }
  }
  stage.passed = c.confidence >= threshold;
  // The candidate's confidence is a percent, while the stage confidence is scaled to 0 to 1.
  stage.confidence = c.confidence / kPercentDivisor;
  stage.reason = stage.passed ? "High confidence (" + IntegerText(c.confidence) + "%)"
                              : "Confidence too low (" + IntegerText(c.confidence) + "%, need " +
                                    IntegerText(threshold) + "%)";
  return stage;
}

StageResult AlertPipeline::GenerateOrSuppress(const AnomalyCandidate& c) {
  StageResult stage;
  stage.stage = 7;
  stage.timestamp = SteadyNs();
  // With de-duplication off, every candidate reaching stage 7 generates an alert and no key is
  // stored.
  if (config_.deduplication_enabled) {
    const std::string key = BuildAlertKey(c.component_type, c.component_id, c.metric_name);
    const std::int64_t now = SteadyNs();
    for (const auto& entry : recent_alerts_) {
      // Ages are truncated to whole seconds. With a 300 s window, an alert 299.9 s old counts as
      // 299 and still suppresses.
      if (entry.key == key && (now - entry.seen_at) / kNanosPerSecond < config_.dedup_window_seconds) {
        stage.passed = false;
        stage.confidence = 0.0;
        stage.reason = "Alert suppressed (recent similar alert)";
        return stage;
      }
    }
    // Only a generated alert records its key. A suppressed one leaves the earlier entry, so the
    // window counts from the last generated alert.
    recent_alerts_.push_back(RecentAlertKey{key, now});
  }
  stage.passed = true;
  stage.confidence = 1.0;
  stage.reason = "Alert generated";
  return stage;
}

void AlertPipeline::PruneRecentAlerts() {
  const std::int64_t now = SteadyNs();
  // Keeps entries whose age equals the window, although such entries no longer suppress.
  std::erase_if(recent_alerts_, [&](const RecentAlertKey& entry) {
    return (now - entry.seen_at) / kNanosPerSecond > config_.dedup_window_seconds;
  });
}

std::string AlertPipeline::BuildAlertKey(const std::string& component_type,
                                         const std::string& component_id,
                                         const std::string& metric_name) {
  // Example: "CPU", "0", "utilization" give "CPU:0:utilization"; the parts are joined unescaped.
  return component_type + ":" + component_id + ":" + metric_name;
}

std::string AlertPipeline::GeneratePipelineId() { return NextPipelineId(); }

void AlertPipeline::SavePipelineResult(const PipelineResult& result) {
  // The result is still returned to the caller; only its row is lost.
  if (db_ == nullptr) {
    LogChe(LogLevel::INFO, "[CHE SAVE] WARNING: db_handler_ is null, cannot save!");
    return;
  }
  const bool s1 = StagePassed(result, 1);
  const bool s2 = StagePassed(result, 2);
  const std::string tail = "stages_passed=" + std::to_string(result.stages_passed) +
                           ", stage1=" + (s1 ? "1" : "0") + ", stage2=" + (s2 ? "1" : "0") +
                           ", rejection_stage=" + std::to_string(result.rejection_stage);
  // The log level follows the outcome so that routine rejections stay at debug and trace.
  if (result.alert_generated) {
    LogChe(LogLevel::INFO, "[CHE SAVE] Saving pipeline result: " + tail);
  } else if (result.monitor) {
    LogChe(LogLevel::DEBUG, "[CHE SAVE] (monitor) pipeline result: " + tail);
  } else {
    LogChe(LogLevel::TRACE, "[CHE SAVE] (ignored) pipeline result: " + tail);
  }

  // The row is copied into the lambda, but the handler and clock are captured as raw pointers and
  // must outlive the queued write.
  Database::DbOperationsHandler* db = db_;
  const kestrune::platform::Clock* clock = &clock_;
  db_->QueueWriteOperation(
      [db, clock, row = result] {
        std::unique_ptr<Database::SqlStatement> statement =
            db->Connection().CreateStatement(kInsertRow);
        if (!statement) return;
        // The timestamp is the wall time at which the write runs, not the time Process ran.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                 clock->WallNow().time_since_epoch())
                                 .count();
        statement->BindText(1, row.pipeline_id);
        statement->BindInt64(2, seconds);
        statement->BindText(3, row.anomaly_id);
        for (std::int32_t stage = 1; stage <= kTotalStages; ++stage) {
          // The stage flags fill placeholders 4 to 10, one per stage in order.
          statement->BindInt(3 + stage, StagePassed(row, stage) ? 1 : 0);
        }
        statement->BindInt(11, row.stages_passed);
        statement->BindInt(12, row.rejection_stage);
        statement->BindText(13, row.rejection_reason);
        statement->BindDouble(14, row.final_confidence);
        statement->BindInt(15, row.processing_time_ms);
        statement->Step();
      },
      "CHE:SavePipelineResult");
}

}  // namespace Kestrune::CHE
