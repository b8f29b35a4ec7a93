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
#include "Bridge/browser/http-server/decision_records_json.h"
#include "Bridge/browser/http-server/http_text.h"
#include "Core/shared-utils/json_text.h"

namespace kestrune::service {
namespace {

using Kestrune::CHE::CHEEngine;

std::string Text(std::string_view text) { return "\"" + EscapeJsonString(text) + "\""; }
const char* Bool(bool value) { return value ? "true" : "false"; }

// A pass rate (percent) above 70 is healthy, above 30 a warning.
const char* StageStatus(const CHEEngine::StageStatistics& stage) {
  if (stage.processed == 0) return "inactive";
  if (stage.pass_rate > 70) return "healthy";
  if (stage.pass_rate > 30) return "warning";
  return "critical";
}

// The engine's detection figures are fractions in some sources and
// percentages in others: up to 1.5 is read as a fraction.
double AsPercent(double value) {
  const double percent = value <= 1.5 ? value * 100 : value;
  return std::clamp(percent, 0.0, 100.0);
}

// The text of a summary part whose failure must not cost the whole summary.
std::string OrEmptyOnThrow(const std::function<std::string()>& source) {
  try {
    return source();
  } catch (...) {
    return {};
  }
}

}  // namespace

std::string BuildCheStatisticsJson(const CHEEngine::Statistics& s,
                                   const CHEEngine::PipelineStatistics& pipeline) {
  std::string json = fmt::format(
      "{{\"totalSamplesProcessed\":{},\"totalAnomaliesDetected\":{},\"totalPatternsLearned\":{},"
      "\"totalBehavioralSignatures\":{}",
      s.total_samples_processed, s.total_anomalies_detected, s.total_patterns_learned,
      s.total_behavioral_signatures);
  json += ",\"averageConfidence\":" + SixDigitJsonNumber(s.average_confidence);
  json += ",\"neuralNetworkError\":" + SixDigitJsonNumber(s.neural_network_error);
  json += ",\"falsePositiveRate\":" + SixDigitJsonNumber(s.false_positive_rate);
  json += ",\"detectionAccuracy\":" + SixDigitJsonNumber(s.detection_accuracy);
  json += ",\"memoryUsageMB\":" + SixDigitJsonNumber(s.memory_usage_mb);
  json += ",\"processingTimeMs\":" + SixDigitJsonNumber(s.processing_time_ms);
  json += ",\"lstmTrainingLoss\":" + SixDigitJsonNumber(s.lstm_training_loss);
  json += ",\"lstmReconstructionError\":" + SixDigitJsonNumber(s.lstm_reconstruction_error);
  json += fmt::format(",\"lstmProcessedSamples\":{},\"lstmBatchesProcessed\":{}",
                      s.lstm_processed_samples, s.lstm_batches_processed);
  json += ",\"lstmLearningRate\":" + SixDigitJsonNumber(s.lstm_learning_rate);
  json += ",\"lstmGradientNorm\":" + SixDigitJsonNumber(s.lstm_gradient_norm);
  json += fmt::format(",\"samplesUntilNextTraining\":{}", s.samples_until_next_training);
  json += ",\"nnTrainingError\":" + SixDigitJsonNumber(s.nn_training_error);
  json += ",\"nnValidationAccuracy\":" + SixDigitJsonNumber(s.nn_validation_accuracy);
  json += fmt::format(
      ",\"nnEpochsCompleted\":{},\"nnLayerWeightNorms\":[],\"isTraining\":{},"
      "\"lastTrainingTime\":{},\"trainingBatchSize\":{}",
      s.nn_epochs_completed, Bool(s.is_training), s.last_training_time, s.training_batch_size);
  json += ",\"v2Pipeline\":{\"stages\":[";
  for (std::size_t i = 0; i < pipeline.stages.size(); ++i) {
    const CHEEngine::StageStatistics& stage = pipeline.stages[i];
    if (i > 0) json += ",";
    json += "{\"name\":" + Text(stage.name);
    json += fmt::format(",\"processed\":{},\"passed\":{},\"rejected\":{}", stage.processed,
                        stage.passed, stage.rejected);
    json += ",\"passRate\":" + SixDigitJsonNumber(stage.pass_rate);
    json += std::string(",\"status\":\"") + StageStatus(stage) + "\"}";
  }
  json += fmt::format("],\"totalProcessed\":{},\"alertsGenerated\":{}", pipeline.total_processed,
                      pipeline.alerts_generated);
  json += ",\"rejectionRate\":" + SixDigitJsonNumber(pipeline.rejection_rate);
  return json + "}}";
}

std::string BuildCheLearningProgressJson(const CHEEngine::LearningProgress& progress) {
  std::string json = "{\"stages\":[";
  for (std::size_t i = 0; i < progress.stages.size(); ++i) {
    const CHEEngine::LearningStageInfo& stage = progress.stages[i];
    if (i > 0) json += ",";
    json += fmt::format("{{\"number\":{},\"name\":{},\"status\":{},\"progress\":{}", stage.number,
                        Text(stage.name), Text(stage.status), SixDigitJsonNumber(stage.progress));
    json += fmt::format(
        ",\"startedAt\":{},\"completedAt\":{},\"samplesCollected\":{},\"samplesRequired\":{}}}",
        stage.started_at, stage.completed_at, stage.samples_collected, stage.samples_required);
  }
  json += "],\"currentPhase\":" + Text(progress.current_phase);
  json += ",\"overallProgress\":" + SixDigitJsonNumber(progress.overall_progress);
  json += fmt::format(",\"estimatedCompletionTime\":{}}}", progress.estimated_completion_time);
  return json;
}

std::string BuildCheEnsembleJson(const CHEEngine::EnsembleStatus& e) {
  const struct {
    const char* name;
    double confidence;
    const std::string& vote;
    const char* color;
  } models[] = {
      {"LSTM", e.lstm_confidence, e.lstm_vote, "blue"},
      {"Neural", e.neural_confidence, e.neural_vote, "purple"},
      {"Pattern", e.pattern_confidence, e.pattern_vote, "green"},
      {"Statistical", e.statistical_confidence, e.statistical_vote, "cyan"},
      {"Context", e.context_confidence, e.context_vote, "amber"},
  };
  std::string json = "{\"models\":[";
  double sum = 0.0;
  for (std::size_t i = 0; i < std::size(models); ++i) {
    if (i > 0) json += ",";
    json += fmt::format("{{\"name\":\"{}\",\"confidence\":{},\"vote\":{},\"color\":\"{}\"}}",
                        models[i].name, SixDigitJsonNumber(models[i].confidence),
                        Text(models[i].vote), models[i].color);
    sum += models[i].confidence;
  }
  const double mean = sum / 5;
  const char* consensus = mean >= 70 ? "ALERT" : mean >= 40 ? "MONITOR" : "UNKNOWN";
  json += std::string("],\"consensus\":\"") + consensus + "\"";
  json += ",\"confidence\":" + SixDigitJsonNumber(std::clamp(mean, 0.0, 100.0));
  return json + "}";
}

std::string BuildCheFeedbackJson(std::int32_t total_feedback, std::int32_t model_updates,
                                 double detection_accuracy, double false_positive_rate) {
  return fmt::format(
      "{{\"totalFeedback\":{},\"modelUpdates\":{},\"accuracy\":{},\"falsePositiveRate\":{},"
      "\"learningRate\":0.0}}",
      total_feedback, model_updates, SixDigitJsonNumber(AsPercent(detection_accuracy)),
      SixDigitJsonNumber(AsPercent(false_positive_rate)));
}

std::string BuildCheThresholdsJson(std::string_view current_state, std::int32_t total,
                                   std::int32_t learning, std::int32_t stable) {
  std::string json = "{\"currentState\":" + Text(current_state) + ",\"states\":[";
  const char* const states[] = {"Idle", "Working", "Gaming"};
  for (std::size_t i = 0; i < std::size(states); ++i) {
    if (i > 0) json += ",";
    json += fmt::format("{{\"name\":\"{}\",\"threshold\":1.0,\"active\":{}}}", states[i],
                        Bool(current_state == states[i]));
  }
  json += fmt::format(
      "],\"adjustmentCount\":{},\"totals\":{{\"total\":{},\"learning\":{},\"stable\":{}}}}}",
      learning + stable, total, learning, stable);
  return json;
}

std::string BuildCheSummaryFromSources(const CheSummarySources& sources) {
  try {
    CheSummaryTexts texts;
    texts.status = sources.status();
    texts.statistics = sources.statistics();
    texts.learning_progress = sources.learning_progress();
    const std::string records = sources.decision_records();
    texts.v2_ensemble = OrEmptyOnThrow(sources.v2_ensemble);
    texts.v2_thresholds = OrEmptyOnThrow(sources.v2_thresholds);
    texts.v2_feedback = OrEmptyOnThrow(sources.v2_feedback);
    return BuildCheSummaryJson(texts, records);
  } catch (const std::exception& error) {
    return JsonError(error.what());
  } catch (...) {
    return "{}";
  }
}

// --- The service's getters: each asks the process-wide engine at the call.

std::string HardwareMonitorServiceImpl::GetCHEStatus() {
  try {
    return BuildCheStatusJson(GetCheEngine().GetSystemStatus());
  } catch (const std::exception& error) {
    return JsonError(error.what());
  }
}

std::string HardwareMonitorServiceImpl::GetCHEStatistics() {
  try {
    CHEEngine& engine = GetCheEngine();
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
    if (const Kestrune::CHE::FeedbackLearning* feedback = engine.GetFeedbackLearning()) {
      try {
        const Kestrune::CHE::FeedbackMetrics metrics = feedback->GetMetrics();
        total_feedback = metrics.total_feedback;
        model_updates = metrics.model_updates;
      } catch (...) {
        total_feedback = model_updates = 0;
      }
    }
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
    std::string current_state = "Working";
    try {
      std::string label = engine.GetCurrentActivityLabel();
      if (!label.empty()) current_state = std::move(label);
    } catch (...) {
      // The default state stands.
    }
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
  return BuildCheSummaryFromSources({
      [this] { return GetCHEStatus(); },
      [this] { return GetCHEStatistics(); },
      [this] { return GetCHELearningProgress(); },
      [] {
        const CHEEngine& engine = GetCheEngine();
        const bool enabled = engine.IsDecisionPipelineEnabled();
        const auto warnings = engine.GetEarlyWarnings();
        return BuildDecisionRecordsJson(enabled, warnings, engine.GetActiveAlarms());
      },
      [this] { return GetCHEv2Ensemble(); },
      [this] { return GetCHEv2Thresholds(); },
      [this] { return GetCHEv2Feedback(); },
  });
}

}  // namespace kestrune::service
