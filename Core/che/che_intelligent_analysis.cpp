/*
 * Heuristic analyses for the engine: a bottleneck choice, a per-component failure risk and a
 * system health report, each from one metrics snapshot. Each starts from fixed rules, then scales
 * its result step by step with whatever the engine has set: the activity state, adaptive
 * thresholds, ML and model confidence, feedback, history and baselines. Because each step
 * multiplies the current value, the order of steps changes the result. Bottleneck and failure
 * results over set levels are submitted as proposed events. The health report calls both other
 * analyses, so one report can submit several proposals. BottleneckAnalyzer only forwards to the
 * engine.
 */
#include "Core/che/che_intelligent_analysis.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "Core/che/adaptive_threshold_manager.h"
#include "Core/che/che_engine.h"
#include "Core/che/che_log.h"
#include "Core/che/number_text.h"

namespace Kestrune::CHE {

namespace {

// One row per bottleneck type 1..5.
struct BottleneckRow {
  const char* component;
  const char* metric;
  // Passed to the proposed event as the reference value.
  double reference;
  // Sent as the event's only reason.
  const char* tag;
  const char* recommendation;
  const char* factor;
};

// Indexed by type minus one, so the row order must match the type numbers chosen in
// AnalyzeBottlenecksIntelligent.
constexpr std::array<BottleneckRow, 5> kBottleneckRows = {{
    {"CPU", "cpu_usage", 85, "cpu_high",
     "Consider closing CPU-intensive applications or upgrading CPU", "High CPU utilization"},
    {"Memory", "memory_usage", 85, "memory_high", "Close unused applications or add more RAM",
     "High memory usage"},
    {"GPU", "gpu_usage", 90, "gpu_high", "Reduce graphics quality settings or upgrade GPU",
     "High GPU load"},
    {"Disk", "disk_pressure", 80, "disk_io_high",
     "Check for disk-intensive processes or upgrade to SSD", "High disk I/O"},
    {"Network", "nic_util", 80, "network_io_high",
     "Check network bandwidth usage and background downloads", "High network traffic"},
}};

// Notes are skipped once the recommendation reaches 200 characters, so later notes can be lost
// while earlier ones stay.
constexpr std::size_t kAppendBelow = 200;
constexpr std::size_t kMaxText = 255;
// 252 characters plus "..." is exactly 255, the limit.
constexpr std::size_t kCutText = 252;

void Append(std::string& recommendation, const std::string& text) {
  if (recommendation.size() < kAppendBelow) recommendation += text;
}

std::string Limited(std::string text) {
  if (text.size() > kMaxText) {
    text.resize(kCutText);
    text += "...";
  }
  return text;
}

// For example, 72 gives 1 and 85 gives 0; lower health gives a higher number, up to 4.
std::int32_t StatusOf(double health) {
  if (health >= 85) return 0;
  if (health >= 70) return 1;
  if (health >= 50) return 2;
  if (health >= 30) return 3;
  return 4;
}

// The risk each component's own reading sets, with its time to failure.
void ApplyComponentFailureRule(const StateMetrics& m, const std::string& component,
                               FailurePrediction& result) {
  // The rule overwrites p rather than adding to it; a CPU at 92 degrees gives 0.8 and 168 hours.
  double& p = result.failure_probability;
  if (component == "CPU") {
    // The higher limit is tested first, so 85 degrees falls to the 0.4 case.
    if (m.cpu_temperature > 90) {
      p = 0.8;
      result.time_to_failure_hours = 168;
      result.warning_signs.push_back("Critical temperature");
    } else if (m.cpu_temperature > 80) {
      p = 0.4;
      result.time_to_failure_hours = 720;
      result.warning_signs.push_back("High temperature");
    }
  } else if (component == "Memory") {
    if (m.memory_usage > 95) {
      p = 0.3;
      result.time_to_failure_hours = 1440;
      result.warning_signs.push_back("Memory pressure");
    }
  } else if (component == "GPU") {
    if (m.gpu_temperature > 85) {
      p = 0.5;
      result.time_to_failure_hours = 720;
      result.warning_signs.push_back("GPU overheating");
    }
  }
}

// What the activity state says of the component's reading.
void ApplyActivityFailureView(const StateMetrics& m, const std::string& component,
                              std::int32_t state, FailurePrediction& result) {
  double& p = result.failure_probability;
  // In gaming or compiling, 75 degrees scales p by 0.6, for example 0.4 to 0.24; in idle, 0.4
  // becomes 0.6, and p is never raised above 0.95.
  if (component == "CPU" && (state == GAMING || state == COMPILING) && m.cpu_temperature > 70 &&
      m.cpu_temperature < 85) {
    p *= 0.6;
    result.warning_signs.push_back("Temperature elevated but normal for workload");
  } else if (component == "CPU" && state == IDLE && m.cpu_temperature > 70) {
    p = std::min(p * 1.5, 0.95);
    result.risk_factors.push_back("High temperature during idle state");
  } else if (component == "GPU" && state == GAMING && p < 0.5) {
    p *= 0.5;
    result.warning_signs.push_back("GPU stress normal for gaming");
  }
}

// The failure mode, the action and the risk factors, each on its own line.
std::string FailureRiskMessage(const FailurePrediction& result) {
  std::string message;
  // Each part is optional, so all parts empty gives an empty message; the factors line has no
  // closing newline.
  if (!result.failure_mode.empty()) message += result.failure_mode + "\n";
  if (!result.recommendation.empty()) message += "Action: " + result.recommendation + "\n";
  if (!result.risk_factors.empty()) {
    message += "Factors: ";
    for (std::size_t i = 0; i < result.risk_factors.size(); ++i) {
      if (i > 0) message += ", ";
      message += result.risk_factors[i];
    }
  }
  return message;
}

}  // namespace

// Holds a reference, so the engine must outlive the analyzer.
BottleneckAnalyzer::BottleneckAnalyzer(CHEEngine& engine) : engine_(engine) {}

BottleneckAnalysis BottleneckAnalyzer::AnalyzeBottlenecks(const StateMetrics& metrics) {
  return engine_.AnalyzeBottlenecksIntelligent(metrics);
}

// The same eight names as the threshold table's.
std::string GetSystemStateName(std::int32_t state) { return ThresholdStateName(state); }

// Gives 0 without a calculator; callers read the value as 0..1.
double CHEEngine::GetMLConfidence() const {
  if (!confidence_calculator_) return 0.0;
  return confidence_calculator_->GetConfig().value_1;
}

// The calculator works in percent, so every model score is given in
// percent and the result stays 0..100.
double CHEEngine::ModelConfidence(double third_score) const {
  if (!confidence_calculator_) return 0.0;
  // For example, accuracy 0.8 becomes 80, and a network adds 50 for presence; with no network both
  // inputs are 0.
  const double accuracy = lstm_network_ ? lstm_network_->GetModelAccuracy() * 100.0 : 0.0;
  const double presence = lstm_network_ ? 50.0 : 0.0;
  return confidence_calculator_->CalculateConfidence({accuracy, presence, third_score, 0.0, 0.0})
      .overall_confidence;
}

// Falls back to IDLE when no activity detector is set.
std::int32_t CHEEngine::AnalysisState() const {
  return activity_detector_ ? activity_detector_->GetCurrentState() : IDLE;
}

std::int64_t CHEEngine::NowSeconds() const {
  // The tick count is divided by 10'000'000, the number of ticks per second this assumes.
  return kestrune::platform::ToWallTicks(clock_.WallNow()) / 10'000'000LL;
}

BottleneckAnalysis CHEEngine::AnalyzeBottlenecksIntelligent(const StateMetrics& m) {
  BottleneckAnalysis result;
  // 1. Impacts.
  result.cpu_impact = m.cpu_usage;
  result.memory_impact = m.memory_usage;
  result.gpu_impact = m.gpu_usage;
  // Disk and network impacts are fixed levels, not percentages: rates above 100 give 50 and 30,
  // otherwise 10 and 5.
  result.disk_impact = (m.disk_read_rate > 100 || m.disk_write_rate > 100) ? 50 : 10;
  result.network_impact = (m.network_tx_rate > 100 || m.network_rx_rate > 100) ? 30 : 5;

  // 2. Choice.
  double s = 0.0;
  const auto choose = [&](std::int32_t type, double impact) {
    result.type = type;
    s = impact;
  };
  // Each later type must beat the current choice and its own floor: CPU 70 and memory 65 keep CPU,
  // while CPU 40 and memory 65 choose memory.
  if (result.cpu_impact > 50) choose(1, result.cpu_impact);
  if (result.memory_impact > s && result.memory_impact > 60) choose(2, result.memory_impact);
  if (result.gpu_impact > s && result.gpu_impact > 50) choose(3, result.gpu_impact);
  if (result.disk_impact > s && result.disk_impact > 40) choose(4, result.disk_impact);
  // Network at 30 can win only when nothing else was chosen, since every earlier choice leaves s
  // above 30.
  if (result.network_impact > s && result.network_impact >= 30) choose(5, result.network_impact);
  // Severity starts as the chosen impact, or 0 with type 0 when nothing qualifies.
  result.severity = s;
  const bool chosen = result.type != 0;
  const BottleneckRow* row =
      chosen ? &kBottleneckRows[static_cast<std::size_t>(result.type - 1)] : nullptr;
  if (row != nullptr) result.component = row->component;

  // 3. Proposal, log line, recommendation.
  if (row != nullptr) {
    ProposedEvent event;
    event.kind = "bottleneck";
    event.component = row->component;
    event.component_id = "GLOBAL";
    event.metric = row->metric;
    event.reference = row->reference;
    event.units = "%";
    event.value = s;
    // Uses the severity before the adjustments below, so later steps do not change the submitted
    // event; for example, 72 gives 2.
    event.severity = result.severity >= 70 ? 2 : result.severity >= 35 ? 1 : 0;
    event.confidence = std::clamp(GetSystemStatus().confidence_score, 0.0, 1.0);
    event.title = fmt::format("{} bottleneck \u2014 {:.1f}% severity", row->component,
                              result.severity);
    event.reasons = {row->tag};
    event.source = "CHE_BottleneckAnalyzer";
    event.timestamp = kestrune::platform::ToWallTicks(clock_.WallNow());
    // The event lives ten minutes.
    event.ttl_s = 600;
    SubmitProposal(event);
    LogChe(LogLevel::INFO, fmt::format("[BOTTLENECK ANALYZER] Detected {} bottleneck with {:.1f}% "
                                       "severity",
                                       row->component, result.severity));
    result.recommendation = row->recommendation;
  }

  // 4. Activity state.
  const std::int32_t state = AnalysisState();
  if (state == IDLE && chosen) {
    // For example, 80 becomes 100 after the cap; the idle message replaces the row's
    // recommendation.
    result.severity = std::min(result.severity * 1.5, 100.0);
    result.recommendation =
        "Unexpected resource usage during idle state - investigate background processes";
  } else if (state == GAMING) {
    // A GPU below 90 in gaming is halved, for example 80 to 40, while 95 stays as it is.
    if (result.type == 3 && result.severity < 90) {
      result.severity *= 0.5;
      result.recommendation = "GPU usage normal for gaming workload";
    } else if (result.type == 1 && result.severity < 85) {
      result.severity *= 0.6;
      result.recommendation = "CPU usage expected during gaming";
    }
  } else if (state == STREAMING && result.type == 5) {
    result.severity *= 0.5;
    result.recommendation = "Network usage normal for streaming";
  } else if (state == COMPILING) {
    if (result.type == 1) {
      result.severity *= 0.4;
      result.recommendation = "CPU usage expected during compilation";
    } else if (result.type == 4) {
      result.severity *= 0.5;
      result.recommendation = "Disk I/O normal for compilation";
    }
  }

  // 5. Adaptive thresholds, under the keys the thresholds are stored with.
  if (threshold_manager_) {
    const double cpu_limit =
        threshold_manager_->GetThresholds("CPU", "utilization", state).GetEffectiveWarning();
    const double memory_limit =
        threshold_manager_->GetThresholds("Memory", "usage_percent", state).GetEffectiveWarning();
    // For example, CPU at 70 under a warning level of 80 scales severity by 0.3.
    if (result.type == 1 && m.cpu_usage < cpu_limit) {
      result.severity *= 0.3;
      result.recommendation = "CPU usage within adaptive thresholds";
    } else if (result.type == 2 && m.memory_usage < memory_limit) {
      result.severity *= 0.4;
      result.recommendation = "Memory usage within adaptive thresholds";
    }
  }

  // 6. ML confidence.
  if (result.severity > 50 && ensemble_voter_) {
    const double g = GetMLConfidence();
    if (g < 0.5) {
      // For example, g of 0.3 scales by 0.8 and notes 30%; g of 0 halves the severity.
      result.severity *= g + 0.5;
      Append(result.recommendation, " (ML confidence: " + IntegerText(g * 100) + "%)");
    }
  }

  // 7. History.
  if (pattern_memory_ && chosen && total_samples_.load() > 1000) {
    if (GetSystemStatus().total_anomalies < 5 && result.severity < 70) {
      result.severity *= 0.7;
      Append(result.recommendation, " (Historical data shows this is normal)");
    }
  }

  // 8. Model confidence.
  if (confidence_calculator_) {
    const double c = ModelConfidence(0.0);
    // The calculator works in percent, so 25 becomes 0.25 and halves the severity.
    if (c / 100 < 0.3) {
      result.severity *= 0.5;
      Append(result.recommendation, " (Low confidence - monitoring)");
    }
  }

  // 9. Factor.
  if (result.contributing_factors.empty() && row != nullptr) {
    result.contributing_factors.push_back(row->factor);
  }

  // 10. Limits.
  result.recommendation = Limited(std::move(result.recommendation));
  for (auto& factor : result.contributing_factors) factor = Limited(std::move(factor));
  return result;
}

// The estimate is worked on in place: failure_probability is the risk p and
// confidence the confidence k, each step adjusting both in turn.
FailurePrediction CHEEngine::PredictFailureIntelligent(const StateMetrics& m,
                                                       const std::string& component) {
  // 1. Start.
  FailurePrediction result;
  result.component_id = component;
  result.failure_probability = 0.0;
  result.confidence = 0.5;
  // One year, kept unless the component rule sets a shorter time.
  result.time_to_failure_hours = 8760;

  // 2. Component rule.
  ApplyComponentFailureRule(m, component, result);
  // 3. LSTM.
  ApplyLstmFailureView(m, result);
  // 4. Activity state.
  const std::int32_t state = AnalysisState();
  ApplyActivityFailureView(m, component, state, result);
  // 5. Alert pipeline.
  ApplyPipelineFailureVerdict(component, state, result);
  // 6. Model confidence.
  ApplyModelFailureConfidence(result);
  // 7. Feedback.
  ApplyFeedbackFailureView(component, result);
  // 8. Baseline.
  ApplyBaselineFailureView(component, result);
  // 9. Proposal.
  if (result.failure_probability >= 0.35) ProposeFailureRisk(component, result);
  return result;
}

void CHEEngine::ApplyLstmFailureView(const StateMetrics& m, FailurePrediction& result) {
  // Skipped until a trained model exists, so p and k stay as the earlier steps left them.
  if (!lstm_network_ || !lstm_network_->HasTrainedModel()) return;
  double& p = result.failure_probability;
  double& k = result.confidence;
  // Its score is a percentage.
  const double a = lstm_network_->GetAnomalyScore(m);
  if (a < 0.3 && p > 0.5) {
    p *= 0.7;
    k *= 0.8;
    result.warning_signs.push_back("ML models show normal patterns");
  } else if (a > 0.7 && p > 0.3) {
    // Both values are capped, for example p of 0.8 becomes 0.95 rather than 1.04.
    p = std::min(p * 1.3, 0.95);
    k = std::min(k * 1.2, 0.95);
    result.risk_factors.push_back("ML models detect abnormal patterns");
  }
}

// The candidate carries the estimate's confidence in percent.
void CHEEngine::ApplyPipelineFailureVerdict(const std::string& component, std::int32_t state,
                                            FailurePrediction& result) {
  double& p = result.failure_probability;
  double& k = result.confidence;
  // Runs only when p is above 0.6.
  if (!(p > 0.6 && alert_pipeline_)) return;
  AnomalyCandidate candidate;
  candidate.component_type = component;
  candidate.component_id = result.component_id;
  candidate.deviation_percent = p * 100;
  candidate.z_score = p * 2;
  // The candidate carries a single signal and z_score 2p, for example 1.6 for p of 0.8.
  candidate.correlated_signals = 1;
  candidate.activity_state = static_cast<SystemState>(state);
  candidate.models_total = 5;
  candidate.confidence = k * 100;
  const PipelineResult verdict = alert_pipeline_->Process(candidate);
  if (!verdict.alert_generated) {
    // For example, p 0.8 and k 0.5 become 0.4 and 0.3.
    p *= 0.5;
    k *= 0.6;
    result.warning_signs.push_back(verdict.monitor ? "Pipeline validation: monitoring required"
                                                   : "Pipeline validation: low risk");
  }
}

void CHEEngine::ApplyModelFailureConfidence(FailurePrediction& result) {
  double& p = result.failure_probability;
  double& k = result.confidence;
  if (!(confidence_calculator_ && p > 0.3)) return;
  // Replaces k instead of scaling it; pattern memory adds a third score of 50.
  k = ModelConfidence(pattern_memory_ ? 50.0 : 0.0) / 100;
  if (k < 0.3) {
    p *= 0.7;
    result.warning_signs.push_back("Low ML confidence - needs more data");
  }
}

void CHEEngine::ApplyFeedbackFailureView(const std::string& component,
                                         FailurePrediction& result) {
  // Needs learning progress above 0.5.
  if (!(feedback_learning_ && GetSystemStatus().learning_progress * 100 > 50)) return;
  double& p = result.failure_probability;
  double& k = result.confidence;
  const FeedbackMetrics feedback = feedback_learning_->GetMetrics();
  // Lowers p only below 0.7, so high risks are kept even when false positives outnumber correct
  // results.
  if (feedback.false_positives > feedback.correct && p < 0.7) {
    p *= 0.7;
    result.warning_signs.push_back("Adjusted based on feedback learning");
  }
  const auto count = feedback.component_feedback_counts.find(component);
  const auto factor = feedback.component_confidence_factors.find(component);
  if (count != feedback.component_feedback_counts.end() && count->second > 10 &&
      factor != feedback.component_confidence_factors.end()) {
    // Needs more than 10 feedback entries; for example, factor 0.2 and k 0.5 give 0.6, capped at
    // 0.95.
    k = std::min((factor->second + 1) * k, 0.95);
  }
}

// No baseline is stored under this key; see the baselines.
void CHEEngine::ApplyBaselineFailureView(const std::string& component,
                                         FailurePrediction& result) {
  std::optional<ComponentBaseline> baseline;
  {
    std::lock_guard lock(baselines_mutex_);
    const auto it = baselines_.find(component + "_health");
    // The baseline is copied under the lock so the math below runs without holding it.
    if (it != baselines_.end()) baseline = it->second;
  }
  if (!(baseline && baseline->count > 500)) return;
  double& p = result.failure_probability;
  // p is turned into a health figure: p 0.4 gives 60; with mean 85 and std_dev 10 the ratio is
  // 2.5, between the limits, so p stays.
  const double h = 100 - p * 100;
  const double ratio =
      baseline->std_dev > 0 ? std::abs(h - baseline->mean) / baseline->std_dev : 0.0;
  if (baseline->std_dev <= 0 || ratio < 2) {
    p *= 0.8;
    result.warning_signs.push_back("Within baseline normal range");
  } else if (ratio > 3) {
    p = std::min(p * 1.2, 0.95);
    result.risk_factors.push_back("Significant deviation from baseline");
  }
}

void CHEEngine::ProposeFailureRisk(const std::string& component,
                                   const FailurePrediction& result) {
  const double p = result.failure_probability;
  ProposedEvent event;
  event.kind = "failure_risk";
  event.component = component;
  event.component_id = component;
  event.metric = "failure_probability";
  event.units = "ratio";
  event.value = p;
  event.reference = 0.5;
  // Only reached at 0.35 or more, so severity is 1 or 2.
  event.severity = p >= 0.7 ? 2 : 1;
  event.confidence = std::clamp(result.confidence, 0.0, 1.0);
  event.title = component + " failure risk";
  event.message = FailureRiskMessage(result);
  event.reasons = result.risk_factors;
  event.source = "CHE_FailurePredictor";
  event.timestamp = kestrune::platform::ToWallTicks(clock_.WallNow());
  // The event lives twelve hours and lists the risk factors as its reasons.
  event.ttl_s = 43200;
  SubmitProposal(event);
}

SystemHealthReport CHEEngine::GenerateIntelligentHealthReport(const StateMetrics& m) {
  SystemHealthReport report;
  // 1. Component health.
  report.cpu_health = 100 - 0.3 * m.cpu_usage;
  if (m.cpu_temperature > 70) report.cpu_health -= 2 * (m.cpu_temperature - 70);
  // Memory health uses memory_utilization, not the memory_usage field the other analyses read.
  report.memory_health = 100 - 0.3 * m.memory_utilization;
  report.gpu_health = 100 - 0.3 * m.gpu_usage;
  if (m.gpu_temperature > 70) report.gpu_health -= 2 * (m.gpu_temperature - 70);
  report.storage_health = (m.disk_read_rate > 100 || m.disk_write_rate > 100) ? 80 : 100;
  report.network_health = 90;
  const double t = std::max(m.cpu_temperature, m.gpu_temperature);
  // Uses the hotter of CPU and GPU: 75 degrees gives 60.
  report.thermal_health = t > 80 ? 30 : t > 70 ? 60 : t > 60 ? 80 : 95;

  // 2. Overall.
  report.overall_health = 0.25 * report.cpu_health + 0.2 * report.memory_health +
                          0.2 * report.gpu_health + 0.15 * report.storage_health +
                          0.1 * report.network_health + 0.1 * report.thermal_health;
  // The weights sum to 1, so all parts at 100 give 100 and status 0.
  report.system_status = StatusOf(report.overall_health);

  // 3.-4. Degrading and critical components.
  const std::array<std::pair<const char*, double>, 4> parts = {{{"CPU", report.cpu_health},
                                                                {"Memory", report.memory_health},
                                                                {"GPU", report.gpu_health},
                                                                {"Thermal", report.thermal_health}}};
  // A part below 30 is also below 70, so a critical part appears in both lists.
  for (const auto& [name, health] : parts) {
    if (health < 70) {
      report.degrading_components.push_back(name);
      LogChe(LogLevel::INFO, fmt::format("[DEGRADATION DETECTED] {} health at {:g}%", name, health));
    }
  }
  for (const auto& [name, health] : parts) {
    if (health < 30) report.critical_components.push_back(name);
  }

  // 5. Rate and maintenance.
  report.degradation_rate = (100 - report.overall_health) / 100;
  report.maintenance_needed = !report.critical_components.empty();
  // Set from the critical and degrading lists before the failure and bottleneck steps add to them.
  report.maintenance_in_days = !report.critical_components.empty()    ? 1
                               : !report.degrading_components.empty() ? 30
                                                                      : 90;

  // 6. Recommendations.
  for (const auto& name : report.critical_components) {
    report.recommendations.push_back("CRITICAL: Immediate attention needed for " + name);
  }
  for (const auto& name : report.degrading_components) {
    report.recommendations.push_back("WARNING: Monitor degradation in " + name);
  }

  // 7. Log.
  if (!report.degrading_components.empty() || report.overall_health < 70) {
    LogChe(LogLevel::INFO, "\n[SYSTEM DEGRADATION ANALYSIS]");
    LogChe(LogLevel::INFO, fmt::format("Overall System Health: {:.1f}%", report.overall_health));
    LogChe(LogLevel::INFO,
           fmt::format("Degradation Rate: {:g}% per day", report.degradation_rate * 100));
    LogChe(LogLevel::INFO,
           fmt::format("Components Degrading: {}", report.degrading_components.size()));
    if (report.maintenance_needed) {
      LogChe(LogLevel::INFO, "WARNING: IMMEDIATE MAINTENANCE REQUIRED!");
    }
  }

  // 8. Learning progress.
  const SystemStatus status = GetSystemStatus();
  const double learning = status.learning_progress * 100;
  if (learning < 25) {
    report.recommendations.push_back("AI system still learning - assessment improving over time");
  } else if (learning > 75) {
    report.recommendations.push_back("AI models well-trained - high confidence in assessment");
  }

  // 9. Ensemble.
  if (ensemble_voter_) {
    const double g = GetMLConfidence() * 100;
    // Blends toward 100 minus g: with w 0.2, overall 80 and g 60, overall becomes 72;
    // system_status keeps the unblended value.
    const double w = learning > 50 ? 0.4 : 0.2;
    report.overall_health = (1 - w) * report.overall_health + w * (100 - g);
    report.recommendations.push_back("Ensemble confidence: " + IntegerText(g) + "%");
  }

  // 10. Figures.
  report.recommendations.push_back("Learning Progress: " + IntegerText(learning) + "%");
  report.recommendations.push_back(
      "Patterns Learned: " +
      std::to_string(pattern_memory_ ? pattern_memory_->GetTotalPatternCount() : 0));
  report.recommendations.push_back(
      "False Positive Rate: " + IntegerText((1 - status.confidence_score) * 100) + "%");
  report.recommendations.push_back("Current State: " + GetSystemStateName(AnalysisState()));

  // 11. Failure risks.
  if (failure_predictor_) {
    for (const char* name : {"CPU", "Memory", "GPU", "Disk"}) {
      // Each call can submit its own proposal; the names added below can repeat those already in
      // the lists.
      const FailurePrediction prediction = PredictFailureIntelligent(m, name);
      const double p = prediction.failure_probability;
      if (p > 0.3) {
        report.recommendations.push_back(
            std::string(name) + ": " + prediction.recommendation + " (Risk: " +
            IntegerText(p * 100) + "%, Confidence: " + IntegerText(prediction.confidence * 100) +
            "%)");
        // Above 0.6 a part is critical, above 0.4 degrading; between 0.3 and 0.4 only the line is
        // added.
        if (p > 0.6) {
          report.critical_components.push_back(name);
        } else if (p > 0.4) {
          report.degrading_components.push_back(name);
        }
      }
    }
  }

  // 12. Bottleneck.
  if (bottleneck_analyzer_) {
    // Runs the full bottleneck analysis again, which can submit another proposal.
    const BottleneckAnalysis bottleneck = AnalyzeBottlenecksIntelligent(m);
    if (bottleneck.severity > 30) {
      report.recommendations.push_back("Bottleneck: " + bottleneck.component + " (" +
                                       IntegerText(bottleneck.severity) + "% severity)");
      if (!bottleneck.recommendation.empty()) {
        report.recommendations.push_back(bottleneck.recommendation);
      }
    }
  }

  // 13. Maintenance.
  report.maintenance_needed = !report.critical_components.empty() || report.overall_health < 30;

  // 14. Assessment confidence, on the calculator's own percent scale.
  if (confidence_calculator_) {
    report.recommendations.push_back("Assessment confidence: " +
                                     IntegerText(ModelConfidence(0.0)) + "%");
  }
  return report;
}

}  // namespace Kestrune::CHE
