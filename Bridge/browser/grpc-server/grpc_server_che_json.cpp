// The analysis engine described for the web user interface: the status,
// statistics, learning-progress, ensemble, feedback and thresholds
// documents, and the summary that the collector sends as "che-summary".
#include "Bridge/browser/grpc-server/grpc_server_che_json.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "Bridge/browser/grpc-server/grpc_log.h"
#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Bridge/browser/http-server/che_status_json.h"
#include "Bridge/browser/http-server/http_text.h"
#include "Core/shared-utils/json_text.h"

namespace kestrune::service {
namespace {

using Kestrune::CHE::CHEEngine;

// A pass rate (percent) above 70 is healthy, above 30 a warning.
const char* StageStatus(const CHEEngine::StageStatistics& stage) {
  // A stage that has processed nothing is "inactive" whatever its pass rate. Both bounds are
  // strict, so a pass rate of exactly 70 is "warning" and exactly 30 is "critical".
  if (stage.processed == 0) return "inactive";
  if (stage.pass_rate > 70) return "healthy";
  if (stage.pass_rate > 30) return "warning";
  return "critical";
}

// The engine's detection figures are fractions in some sources and
// percentages in others: up to 1.5 is read as a fraction.
double AsPercent(double value) {
  // Examples: 0.92 becomes 92; 1.5 becomes 150 and is clamped to 100; 1.6 stays 1.6, read as a
  // percentage. A negative value is also multiplied by 100 and then clamped to 0.
  const double percent = value <= 1.5 ? value * 100 : value;
  return std::clamp(percent, 0.0, 100.0);
}

// The stage's status is derived here through StageStatus rather than taken from the engine, so the
// web view's colour follows the pass-rate bands above.
void AppendPipelineStage(std::string& out, const CHEEngine::StageStatistics& stage) {
  JsonObjectWriter w(out);
  w.Str("name", stage.name);
  w.Signed("processed", stage.processed);
  w.Signed("passed", stage.passed);
  w.Signed("rejected", stage.rejected);
  w.Num("passRate", stage.pass_rate);
  w.Str("status", StageStatus(stage));
}

// The stage array is written before the totals. Each element goes through AppendPipelineStage in
// the engine's order.
void AppendPipeline(std::string& out, const CHEEngine::PipelineStatistics& pipeline) {
  JsonObjectWriter w(out);
  WriteJsonArray(w.Member("stages"), pipeline.stages, AppendPipelineStage);
  w.Signed("totalProcessed", pipeline.total_processed);
  w.Signed("alertsGenerated", pipeline.alerts_generated);
  w.Num("rejectionRate", pipeline.rejection_rate);
}

// The statistics document copies the engine's figures under camel-case keys, with one exception:
// nnLayerWeightNorms is always an empty array. The pipeline statistics are nested last under
// v2Pipeline.
void AppendStatistics(std::string& out, const CHEEngine::Statistics& s,
                      const CHEEngine::PipelineStatistics& pipeline) {
  JsonObjectWriter w(out);
  w.Signed("totalSamplesProcessed", s.total_samples_processed);
  w.Signed("totalAnomaliesDetected", s.total_anomalies_detected);
  w.Signed("totalPatternsLearned", s.total_patterns_learned);
  w.Signed("totalBehavioralSignatures", s.total_behavioral_signatures);
  w.Num("averageConfidence", s.average_confidence);
  w.Num("neuralNetworkError", s.neural_network_error);
  w.Num("falsePositiveRate", s.false_positive_rate);
  w.Num("detectionAccuracy", s.detection_accuracy);
  w.Num("memoryUsageMB", s.memory_usage_mb);
  w.Num("processingTimeMs", s.processing_time_ms);
  w.Num("lstmTrainingLoss", s.lstm_training_loss);
  w.Num("lstmReconstructionError", s.lstm_reconstruction_error);
  w.Signed("lstmProcessedSamples", s.lstm_processed_samples);
  w.Signed("lstmBatchesProcessed", s.lstm_batches_processed);
  w.Num("lstmLearningRate", s.lstm_learning_rate);
  w.Num("lstmGradientNorm", s.lstm_gradient_norm);
  w.Signed("samplesUntilNextTraining", s.samples_until_next_training);
  w.Num("nnTrainingError", s.nn_training_error);
  w.Num("nnValidationAccuracy", s.nn_validation_accuracy);
  w.Signed("nnEpochsCompleted", s.nn_epochs_completed);
  w.Raw("nnLayerWeightNorms", "[]");
  w.Bool("isTraining", s.is_training);
  w.Signed("lastTrainingTime", s.last_training_time);
  w.Signed("trainingBatchSize", s.training_batch_size);
  AppendPipeline(w.Member("v2Pipeline"), pipeline);
}

// Every field of a learning stage is copied as the engine reports it; status and progress are not
// recomputed here.
void AppendEngineLearningStage(std::string& out, const CHEEngine::LearningStageInfo& stage) {
  JsonObjectWriter w(out);
  w.Signed("number", stage.number);
  w.Str("name", stage.name);
  w.Str("status", stage.status);
  w.Num("progress", stage.progress);
  w.Signed("startedAt", stage.started_at);
  w.Signed("completedAt", stage.completed_at);
  w.Signed("samplesCollected", stage.samples_collected);
  w.Signed("samplesRequired", stage.samples_required);
}

void AppendLearningProgress(std::string& out, const CHEEngine::LearningProgress& progress) {
  JsonObjectWriter w(out);
  WriteJsonArray(w.Member("stages"), progress.stages, AppendEngineLearningStage);
  w.Str("currentPhase", progress.current_phase);
  w.Num("overallProgress", progress.overall_progress);
  w.Signed("estimatedCompletionTime", progress.estimated_completion_time);
}

// One model's vote with its display colour.
struct EnsembleModel {
  // vote is a reference into the EnsembleStatus it was built from. An EnsembleModel must therefore
  // not outlive that status, which AppendEnsemble keeps by using the array only inside the call.
  const char* name;
  double confidence;
  const std::string& vote;
  const char* color;
};

void AppendEnsembleModel(std::string& out, const EnsembleModel& model) {
  JsonObjectWriter w(out);
  w.Str("name", model.name);
  w.Num("confidence", model.confidence);
  w.Str("vote", model.vote);
  w.Str("color", model.color);
}

void AppendEnsemble(std::string& out, const CHEEngine::EnsembleStatus& e) {
  // The array order fixes the order of the models in the JSON. The divisor below assumes exactly
  // these five entries.
  const EnsembleModel models[] = {
      {"LSTM", e.lstm_confidence, e.lstm_vote, "blue"},
      {"Neural", e.neural_confidence, e.neural_vote, "purple"},
      {"Pattern", e.pattern_confidence, e.pattern_vote, "green"},
      {"Statistical", e.statistical_confidence, e.statistical_vote, "cyan"},
      {"Context", e.context_confidence, e.context_vote, "amber"},
  };
  double sum = 0.0;
  for (const EnsembleModel& model : models) sum += model.confidence;
  // Worked example: confidences 80, 70, 60, 90 and 50 sum to 350, giving a mean of 70 and "ALERT".
  // A mean of 39.9 gives "UNKNOWN", not "MONITOR".
  const double mean = sum / 5;
  const char* consensus = mean >= 70 ? "ALERT" : mean >= 40 ? "MONITOR" : "UNKNOWN";
  JsonObjectWriter w(out);
  WriteJsonArray(w.Member("models"), models, AppendEnsembleModel);
  w.Str("consensus", consensus);
  // Only the written confidence is clamped; the consensus above uses the raw mean. A mean of 120
  // therefore reads "ALERT" with confidence 100.
  w.Num("confidence", std::clamp(mean, 0.0, 100.0));
}

void AppendFeedback(std::string& out, std::int32_t total_feedback, std::int32_t model_updates,
                    double detection_accuracy, double false_positive_rate) {
  JsonObjectWriter w(out);
  w.Signed("totalFeedback", total_feedback);
  w.Signed("modelUpdates", model_updates);
  // Both rates pass through AsPercent, so a fraction of 0.05 is reported as 5.
  w.Num("accuracy", AsPercent(detection_accuracy));
  w.Num("falsePositiveRate", AsPercent(false_positive_rate));
  // learningRate is a fixed literal, not taken from the engine.
  w.Raw("learningRate", "0.0");
}

void AppendActivityState(std::string& out, const char* name, bool active) {
  JsonObjectWriter w(out);
  w.Str("name", name);
  // Every state is given the same literal threshold of 1.0.
  w.Raw("threshold", "1.0");
  w.Bool("active", active);
}

void AppendThresholds(std::string& out, std::string_view current_state, std::int32_t total,
                      std::int32_t learning, std::int32_t stable) {
  // A state is marked active only on an exact, case-sensitive match with current_state. A label
  // outside these three is still written as currentState, but it leaves all three states inactive.
  const char* const states[] = {"Idle", "Working", "Gaming"};
  JsonObjectWriter w(out);
  w.Str("currentState", current_state);
  WriteJsonArray(w.Member("states"), states, [current_state](std::string& o, const char* state) {
    AppendActivityState(o, state, current_state == state);
  });
  // adjustmentCount leaves out total. For example, learning 3 and stable 5 give 8 even when total
  // is 10.
  w.Signed("adjustmentCount", learning + stable);
  JsonObjectWriter totals(w.Member("totals"));
  totals.Signed("total", total);
  totals.Signed("learning", learning);
  totals.Signed("stable", stable);
}

}  // namespace

// Each builder starts from an empty string and appends one complete JSON object. The builders can
// be called without the service, for example from tests.
std::string BuildCheStatisticsJson(const CHEEngine::Statistics& s,
                                   const CHEEngine::PipelineStatistics& pipeline) {
  std::string json;
  AppendStatistics(json, s, pipeline);
  return json;
}

std::string BuildCheLearningProgressJson(const CHEEngine::LearningProgress& progress) {
  std::string json;
  AppendLearningProgress(json, progress);
  return json;
}

std::string BuildCheEnsembleJson(const CHEEngine::EnsembleStatus& e) {
  std::string json;
  AppendEnsemble(json, e);
  return json;
}

std::string BuildCheFeedbackJson(std::int32_t total_feedback, std::int32_t model_updates,
                                 double detection_accuracy, double false_positive_rate) {
  std::string json;
  AppendFeedback(json, total_feedback, model_updates, detection_accuracy, false_positive_rate);
  return json;
}

std::string BuildCheThresholdsJson(std::string_view current_state, std::int32_t total,
                                   std::int32_t learning, std::int32_t stable) {
  std::string json;
  AppendThresholds(json, current_state, total, learning, stable);
  return json;
}

// --- The service's getters: each asks the process-wide engine at the call.

std::string HardwareMonitorServiceImpl::GetCHEStatus() {
  try {
    // Only standard exceptions are turned into an {"error":...} document; any other exception type
    // leaves the getter.
    return BuildCheStatusJson(GetCheEngine().GetSystemStatus());
  } catch (const std::exception& error) {
    return JsonError(error.what());
  }
}

std::string HardwareMonitorServiceImpl::GetCHEStatistics() {
  try {
    CHEEngine& engine = GetCheEngine();
    // The statistics and the pipeline figures are two separate calls to the engine, so the
    // document can mix values from slightly different moments.
    return BuildCheStatisticsJson(engine.GetStatistics(), engine.GetPipelineStatistics(1));
  } catch (const std::exception& error) {
    return JsonError(error.what());
  }
}

std::string HardwareMonitorServiceImpl::GetCHELearningProgress() {
  try {
    return BuildCheLearningProgressJson(GetCheEngine().GetLearningPhases());
  } catch (const std::exception& error) {
    return JsonError(error.what());
  }
}

std::string HardwareMonitorServiceImpl::GetCHEv2Ensemble() {
  try {
    CHEEngine& engine = GetCheEngine();
    // The ensemble is read first. The inner statistics call only feeds the debug line, so its
    // failure is swallowed and the ensemble answer still goes out.
    const CHEEngine::EnsembleStatus ensemble = engine.GetEnsembleStatus();
    try {
      const CHEEngine::Statistics statistics = engine.GetStatistics();
      GrpcLog(LogLevel::DEBUG,
              fmt::format("[CHE v2] Ensemble request: samples={}, lstm={:g}, nn={:g}, "
                          "pattern={:g}, stat={:g}, context={:g}",
                          statistics.total_samples_processed, ensemble.lstm_confidence,
                          ensemble.neural_confidence, ensemble.pattern_confidence,
                          ensemble.statistical_confidence, ensemble.context_confidence));
    } catch (...) {
      // Only the log line is lost.
    }
    return BuildCheEnsembleJson(ensemble);
  } catch (const std::exception& error) {
    return JsonError(error.what());
  }
}

std::string HardwareMonitorServiceImpl::GetCHEv2Feedback() {
  try {
    CHEEngine& engine = GetCheEngine();
    std::int32_t total_feedback = 0;
    std::int32_t model_updates = 0;
    double accuracy = 0.0;
    double false_positive_rate = 0.0;
    // With no feedback learner, or when reading its metrics throws, both counts stay or return to
    // zero together. The document is still produced.
    if (const Kestrune::CHE::FeedbackLearning* feedback = engine.GetFeedbackLearning()) {
      try {
        const Kestrune::CHE::FeedbackMetrics metrics = feedback->GetMetrics();
        total_feedback = metrics.total_feedback;
        model_updates = metrics.model_updates;
      } catch (...) {
        total_feedback = model_updates = 0;
      }
    }
    // A failing statistics call sets both rates to 0, which AsPercent leaves as 0 rather than
    // dropping the fields.
    try {
      const CHEEngine::Statistics statistics = engine.GetStatistics();
      accuracy = statistics.detection_accuracy;
      false_positive_rate = statistics.false_positive_rate;
    } catch (...) {
      accuracy = false_positive_rate = 0.0;
    }
    return BuildCheFeedbackJson(total_feedback, model_updates, accuracy, false_positive_rate);
  } catch (const std::exception& error) {
    return JsonError(error.what());
  }
}

std::string HardwareMonitorServiceImpl::GetCHEv2Thresholds() {
  try {
    CHEEngine& engine = GetCheEngine();
    // "Working" stands both when the engine returns an empty label and when it throws. Either way,
    // one of the three listed states is marked active.
    std::string current_state = "Working";
    try {
      std::string label = engine.GetCurrentActivityLabel();
      if (!label.empty()) current_state = std::move(label);
    } catch (...) {
      // The default state stands.
    }
    // The totals start from their default values and are reset to them when the manager is null or
    // its call throws.
    Kestrune::CHE::ThresholdStatistics totals;
    if (const Kestrune::CHE::AdaptiveThresholdManager* thresholds = engine.GetThresholdManager()) {
      try {
        totals = thresholds->GetStatistics();
      } catch (...) {
        totals = {};
      }
    }
    return BuildCheThresholdsJson(current_state, totals.total, totals.learning, totals.stable);
  } catch (const std::exception& error) {
    return JsonError(error.what());
  }
}

std::string HardwareMonitorServiceImpl::GetCHESummary() {
  // The sources are listed in the order shown. Each service getter catches standard exceptions
  // itself, so one failing section gives an error document for that part. The decision-records
  // source asks the engine directly and captures nothing of the service.
  return BuildCheSummaryFromSources({
      [this] { return GetCHEStatus(); },
      [this] { return GetCHEStatistics(); },
      [this] { return GetCHELearningProgress(); },
      [] { return BuildSummaryDecisionRecordsJson(GetCheEngine()); },
      [this] { return GetCHEv2Ensemble(); },
      [this] { return GetCHEv2Thresholds(); },
      [this] { return GetCHEv2Feedback(); },
  });
}

}  // namespace kestrune::service
