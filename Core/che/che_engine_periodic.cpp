/*
 * Turns the results of three analyzers over one StateMetrics into early warnings or full
 * anomalies. Each Run method returns at once when its analyzer is absent, then sorts the result
 * into bands. Low bands produce nothing or only a log line, middle bands store a PotentialAnomaly
 * through StorePotentialAnomaly, and high bands hand an AnomalyReport to BuildAnomalyEvent. An
 * early warning records its alert threshold and distance_to_threshold = threshold − score.
 * FromReport copies a report into such a warning when a report-sized result still falls below a
 * band's alert level.
 */
#include <fmt/format.h>

#include "Core/che/che_engine.h"
#include "Core/che/che_log.h"

namespace Kestrune::CHE {

namespace {

// What each analysis measures: the decision manager keeps one track per
// component and measured quantity, so the name must not carry the reading.
constexpr char kBottleneckMetric[] = "bottleneck_severity";
constexpr char kFailureMetric[] = "failure_probability";
constexpr char kDegradationMetric[] = "system_health";

// The time frame of a failure risk, from its hours to failure.
std::string TimeFrame(std::int32_t hours, double probability) {
  // Positive hours pick a time bucket, e.g. 100 is under a week and 500 is 2-4 weeks; zero or
  // negative hours fall back to wording chosen by whether the probability exceeds 0.7.
  if (hours > 0) {
    if (hours < 168) return "failure risk: < 1 week";
    if (hours < 336) return "failure risk: 1-2 weeks";
    if (hours < 720) return "failure risk: 2-4 weeks";
    if (hours < 2160) return "degradation: 1-3 months";
    if (hours < 4320) return "degradation: 3-6 months";
    return "long-term degradation trend";
  }
  return probability > 0.7 ? "significant degradation detected"
                           : "performance degradation observed";
}

// The early warning made from a report: the report's fields, the
// source and the band's threshold.
CHEEngine::PotentialAnomaly FromReport(const CHEEngine::AnomalyReport& report,
                                       const std::string& source, const std::string& description,
                                       double threshold) {
  CHEEngine::PotentialAnomaly anomaly;
  anomaly.id = report.id;
  anomaly.source = source;
  anomaly.component = report.component;
  anomaly.component_id = report.component_id;
  anomaly.metric = report.metric;
  anomaly.description = description;
  anomaly.score = report.score;
  anomaly.confidence = report.confidence;
  // Positive while the score is under the threshold, e.g. score 0.75 under 0.85 gives 0.10.
  anomaly.distance_to_threshold = threshold - report.score;
  anomaly.alert_threshold = threshold;
  anomaly.timestamp = report.timestamp;
  anomaly.severity = report.severity;
  anomaly.signals = report.signals;
  return anomaly;
}

}  // namespace

void CHEEngine::RunBottleneckAnalysis(const StateMetrics& metrics) {
  if (!bottleneck_analyzer_) return;
  const BottleneckAnalysis analysis = bottleneck_analyzer_->AnalyzeBottlenecks(metrics);
  const double s = analysis.severity;
  // Severity is on a 0-100 scale; 50 and below raises nothing.
  if (s <= 50) return;
  const double confidence = GetSystemStatus().confidence_score;
  // Above 50 up to 70 gives a low early warning with score s/100, threshold 0.7 and 90% of the
  // engine's confidence; 60 gives score 0.6 and distance 0.1.
  if (s <= 70) {
    PotentialAnomaly anomaly;
    anomaly.id = GenerateAnomalyId();
    anomaly.source = "BOTTLENECK_ANALYZER";
    anomaly.component = analysis.component;
    anomaly.component_id = analysis.component;
    anomaly.metric = kBottleneckMetric;
    anomaly.description = fmt::format("[BOTTLENECK ANALYZER] {} showing moderate bottleneck: "
                                      "{:.1f}% severity",
                                      analysis.component, s);
    anomaly.score = s / 100;
    anomaly.confidence = confidence * 0.9;
    anomaly.distance_to_threshold = 0.7 - anomaly.score;
    anomaly.alert_threshold = 0.7;
    anomaly.timestamp = NowSeconds();
    anomaly.severity = "low";
    if (!analysis.recommendation.empty()) anomaly.signals.push_back(analysis.recommendation);
    StorePotentialAnomaly(anomaly);
    LogChe(LogLevel::DEBUG, "[CHE Early Warning] " + anomaly.description);
    return;
  }
  AnomalyReport report;
  report.id = GenerateAnomalyId();
  report.component = analysis.component;
  report.component_id = analysis.component;
  report.metric = kBottleneckMetric;
  report.score = s / 100;
  report.confidence = confidence;
  // From here s is above 70, so notice covers 70 to 80, warning 80 to 90, and critical above 90.
  report.severity = s > 90 ? "critical" : s > 80 ? "warning" : "notice";
  report.description = "[BOTTLENECK ANALYZER] System bottleneck detected in " + analysis.component;
  report.recommendation = analysis.recommendation;
  report.signals = analysis.contributing_factors;
  report.timestamp = NowSeconds();
  // Below 85 the report becomes an early warning with threshold 0.85 (75 gives distance 0.10);
  // from 85 on it is a full anomaly event with warning or critical severity.
  if (s < 85) {
    StorePotentialAnomaly(FromReport(report, "BOTTLENECK_ANALYZER",
                                     "[EARLY WARNING] " + report.description, 0.85));
  } else {
    BuildAnomalyEvent(report);
  }
}

void CHEEngine::RunFailurePrediction(const StateMetrics& metrics) {
  if (!failure_predictor_) return;
  // Each of the four components is predicted separately against the same metrics and may raise its
  // own alert.
  for (const std::string component : {"CPU", "Memory", "GPU", "Disk"}) {
    const FailurePrediction prediction = failure_predictor_->PredictFailure(metrics, component);
    const double p = prediction.failure_probability;
    const double c = prediction.confidence;
    const std::int32_t hours = prediction.time_to_failure_hours;
    // Alert band: probability above 0.6 and confidence above 0.65; p 0.7 with confidence 0.6
    // misses it and lands in the middle band below.
    if (p > 0.6 && c > 0.65) {
      // Any hours value under 24, including 0 or negative, counts as imminent.
      const bool imminent = prediction.needs_attention || hours < 24;
      const std::string stage = imminent  ? "IMMINENT (< 24 hours)"
                                : p > 0.8 ? "HIGH RISK"
                                          : "EARLY WARNING (< 1 week)";
      std::string description = "[" + stage + "] " + component + " " + TimeFrame(hours, p);
      if (!prediction.failure_mode.empty()) description += " (" + prediction.failure_mode + ")";

      AnomalyReport report;
      report.id = GenerateAnomalyId();
      report.component = component;
      report.component_id = prediction.component_id;
      report.metric = kFailureMetric;
      report.score = p;
      report.confidence = c;
      report.severity = (imminent || p > 0.8) ? "critical" : "warning";
      report.description = description;
      report.recommendation = prediction.recommendation;
      report.timestamp = NowSeconds();
      report.signals = prediction.risk_factors;
      for (const auto& sign : prediction.warning_signs) report.signals.push_back("WARNING: " + sign);
      for (const auto& action : prediction.recommendations) {
        report.signals.push_back("???? " + action);
      }

      // The early stage means not imminent with p at most 0.8. It is stored as an early warning
      // with threshold 0.6, marked escalating when the degradation rate is positive, while the
      // other stages become anomaly events.
      const bool early = stage.find("EARLY WARNING") != std::string::npos;
      const std::string tag = early ? "[CHE EARLY WARNING]" : "[CHE ALERT]";
      if (early) {
        PotentialAnomaly anomaly = FromReport(report, "FAILURE_PREDICTOR", description, 0.6);
        anomaly.escalating = prediction.degradation_rate > 0;
        StorePotentialAnomaly(anomaly);
        LogChe(LogLevel::DEBUG, "\n[CHE EARLY WARNING] " + description);
      } else {
        BuildAnomalyEvent(report);
        LogChe(LogLevel::DEBUG, "\n[CHE ALERT CREATED] " + description);
      }
      LogChe(LogLevel::DEBUG, fmt::format("{} Probability: {:.1f}%", tag, p * 100));
      LogChe(LogLevel::DEBUG, fmt::format("{} Confidence: {:g}%", tag, c * 100));
      LogChe(LogLevel::DEBUG, tag + " Action: " + prediction.recommendation);
    } else if (p > 0.4 && c > 0.5) {
      PotentialAnomaly anomaly;
      anomaly.id = GenerateAnomalyId();
      anomaly.source = "FAILURE_PREDICTOR";
      anomaly.component = component;
      anomaly.component_id = prediction.component_id;
      anomaly.metric = kFailureMetric;
      anomaly.description = fmt::format("[FAILURE PREDICTOR] {} showing early warning signs: "
                                        "{:.1f}% failure risk",
                                        component, p * 100);
      if (hours < 168) anomaly.description += fmt::format(" (estimated {} hours)", hours);
      anomaly.score = p;
      anomaly.confidence = c;
      anomaly.distance_to_threshold = 0.6 - p;
      anomaly.alert_threshold = 0.6;
      anomaly.timestamp = NowSeconds();
      anomaly.severity = "medium";
      for (std::size_t i = 0; i < prediction.risk_factors.size() && i < 3; ++i) {
        anomaly.signals.push_back(prediction.risk_factors[i]);
      }
      StorePotentialAnomaly(anomaly);
      LogChe(LogLevel::DEBUG, "[CHE Early Warning] " + anomaly.description);
    } else if (p > 0.2) {
      LogChe(LogLevel::DEBUG, fmt::format("[CHE Learning] {} showing minor deviation (prob={:.1f}%, "
                                          "conf={:.1f}%) - monitoring only",
                                          component, p * 100, c * 100));
    }
  }
}

void CHEEngine::RunDegradationAnalysis(const StateMetrics& metrics) {
  if (!degradation_scorer_) return;
  const SystemHealthReport health = degradation_scorer_->ScoreSystemHealth(metrics);
  const double h = health.overall_health;
  // Degrading components are logged whatever the overall health.
  if (!health.degrading_components.empty()) {
    LogChe(LogLevel::DEBUG, fmt::format("[DEGRADATION SCORER] Detected {} degrading components",
                                        health.degrading_components.size()));
    for (const auto& name : health.degrading_components) LogChe(LogLevel::DEBUG, "  - " + name);
  }
  // Health is on a 0-100 scale; 85 and above raises nothing.
  if (h >= 85) return;
  if (h >= 70) {
    PotentialAnomaly anomaly;
    anomaly.id = GenerateAnomalyId();
    anomaly.source = "DEGRADATION_SCORER";
    anomaly.component = "System";
    anomaly.component_id = "System";
    anomaly.metric = kDegradationMetric;
    anomaly.description = fmt::format("[DEGRADATION SCORER] System showing signs of degradation: "
                                      "{:.1f}% health remaining",
                                      h);
    // The score is the share of health lost: 78 gives 0.22, which is 0.08 short of the 0.3
    // threshold.
    anomaly.score = (100 - h) / 100;
    anomaly.confidence = 0.7;
    anomaly.distance_to_threshold = 0.3 - anomaly.score;
    anomaly.alert_threshold = 0.3;
    anomaly.timestamp = NowSeconds();
    anomaly.severity = "notice";
    anomaly.signals.push_back("System health: " + std::to_string(h) + "%");
    StorePotentialAnomaly(anomaly);
    LogChe(LogLevel::DEBUG, "[CHE Early Warning] " + anomaly.description);
    return;
  }
  AnomalyReport report;
  report.id = GenerateAnomalyId();
  report.component = "System";
  report.component_id = "System";
  report.metric = kDegradationMetric;
  report.score = 1 - h / 100;
  report.timestamp = NowSeconds();
  // From 50 up to 70 a notice event is always built; from 60 an early warning with threshold 0.6
  // is also stored, e.g. 65 gives score 0.35 and distance 0.25.
  if (h >= 50) {
    LogChe(LogLevel::DEBUG,
           fmt::format("[DEGRADATION SCORER] Moderate degradation detected: {:g}% health", h));
    report.confidence = 0.8;
    report.severity = "notice";
    report.description = "[DEGRADATION SCORER] System health degradation detected";
    report.recommendation = "Check component health metrics";
    BuildAnomalyEvent(report);
    if (h >= 60) {
      StorePotentialAnomaly(
          FromReport(report, "DEGRADATION_SCORER", "[EARLY WARNING] " + report.description, 0.6));
    }
    return;
  }
  // Under 50 the event is critical with confidence 0.9.
  LogChe(LogLevel::DEBUG, fmt::format("[DEGRADATION SCORER] CRITICAL: System health at {:g}%!", h));
  report.confidence = 0.9;
  report.severity = "critical";
  report.description = "[CRITICAL] Severe system degradation detected";
  report.recommendation = "Immediate maintenance required";
  BuildAnomalyEvent(report);
}

}  // namespace Kestrune::CHE
