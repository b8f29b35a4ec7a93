/*
 * Turns anomaly reports into alert history entries and decision proposals, and passes user
 * verdicts to the feedback learner. BuildAnomalyEvent drives the flow: the optional observer, the
 * alert gate, GenerateAlert and then the cool-down check. Only a report that passes all of them is
 * filled into an event, recorded and submitted. The cool-down table and the alert history share
 * alert_history_mutex_, while recent anomalies have their own lock.
 */
#include <string>

#include "Core/che/che_engine.h"
#include "Core/platform/base/ascii_case.h"

// Anomaly reports into engine alerts and "che_anomaly" proposals, with the
// per-alert cool-down, and the user's feedback on an anomaly.

namespace Kestrune::CHE {

namespace {

constexpr std::size_t kMaxAlertHistory = 1000;
constexpr std::size_t kMaxRecentAnomalies = 100;
// Cool-down windows use the same seconds unit as report timestamps.
constexpr std::int64_t kCooldownSeconds = 300;
constexpr std::int64_t kTemperatureCooldownSeconds = 1800;
constexpr std::int64_t kEventTicksPerSecond = 10'000'000;
// Every event is scored against this fixed reference.
constexpr double kEventReference = 0.5;
constexpr std::int64_t kEventTtlSeconds = 600;
// Feedback types of the learner and the rating the engine gives.
constexpr std::int32_t kFalsePositive = 0;
constexpr std::int32_t kConfirmed = 1;
constexpr std::int32_t kFeedbackRating = 3;

bool ContainsPart(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// Exact, case-sensitive match; any other text, including "Warning", maps to 0.
std::int32_t EventSeverity(const std::string& severity) {
  if (severity == "emergency") return 3;
  if (severity == "critical") return 2;
  if (severity == "warning") return 1;
  return 0;
}

// The tags that say what kind of finding the event is, from its component
// and metric.
void AppendReasonTags(const std::string& component, const std::string& metric,
                      std::vector<std::string>& reasons) {
  // Matching runs on ASCII-lowercased copies, so "GPU" and "gpu" match alike.
  const std::string c = kestrune::platform::ToLowerAscii(component);
  const std::string m = kestrune::platform::ToLowerAscii(metric);
  const bool util = ContainsPart(m, "util") || ContainsPart(m, "usage");
  // The thermal tag is independent of the component chain below, so a temperature metric can carry
  // it together with one chain tag.
  if (ContainsPart(m, "temp")) reasons.emplace_back("thermal_rise");
  // Only the first matching component class adds tags, and CPU is checked first. CPU and GPU add a
  // tag only for utilisation metrics; e.g. "CPU" with "cpu_temp" gets just thermal_rise, and "GPU"
  // with "video_util" gets gpu_high and video_engine.
  if (ContainsPart(c, "cpu") || ContainsPart(m, "cpu")) {
    if (util) reasons.emplace_back("cpu_high");
  } else if (ContainsPart(c, "gpu") || ContainsPart(m, "gpu")) {
    if (util) reasons.emplace_back("gpu_high");
    if (ContainsPart(m, "video")) reasons.emplace_back("video_engine");
  } else if (ContainsPart(c, "memory") || ContainsPart(m, "memory")) {
    reasons.emplace_back("memory_spike");
  } else if (ContainsPart(c, "disk") || ContainsPart(m, "disk") || ContainsPart(m, "io")) {
    reasons.emplace_back("disk_io_high");
  } else if (ContainsPart(c, "network") || ContainsPart(m, "network")) {
    reasons.emplace_back("network_io_high");
  }
}

}  // namespace

void CHEEngine::BuildAnomalyEvent(const AnomalyReport& r) {
  // The observer sees every report, including those later dropped by the gate or the cool-down.
  if (observe_anomaly_report_) observe_anomaly_report_(r);
  if (!ShouldGenerateAlert(r)) return;
  EngineAlert alert = GenerateAlert(r);
  // The cool-down check stamps the key when it lets an alert through, so it runs only after the
  // gate.
  if (IsAlertInCooldown(alert)) return;

  ProposedEvent event;
  event.kind = "che_anomaly";
  event.component = r.component.empty() ? "System" : r.component;
  event.component_id = r.component_id.empty() ? "GLOBAL" : r.component_id;
  // The record's metric keeps the decision manager's track key stable; the
  // first signal holds the reading's numbers.
  if (!r.metric.empty()) {
    event.metric = r.metric;
  } else {
    // Without a metric the first signal names it, and with no signals either the metric is
    // "anomaly_score".
    event.metric = r.signals.empty() ? "anomaly_score" : r.signals.front();
  }
  event.units = "score";
  event.value = r.score;
  event.reference = kEventReference;
  event.confidence = r.confidence;
  event.severity = EventSeverity(r.severity);
  event.title = alert.title;
  event.message = alert.message;
  if (!r.recommendation.empty()) event.message += "\nRecommendation: " + r.recommendation;
  if (!alert.evidence.empty()) {
    event.message += "\nSignals: ";
    for (std::size_t i = 0; i < alert.evidence.size(); ++i) {
      if (i > 0) event.message += ", ";
      event.message += alert.evidence[i];
    }
  }
  event.reasons = r.signals;
  // Tags come from the defaulted component and the chosen metric and are appended after the
  // report's own signals.
  AppendReasonTags(event.component, event.metric, event.reasons);
  event.source = "CHE";
  // Report timestamps are in seconds; events take 100 ns ticks.
  event.timestamp = r.timestamp * kEventTicksPerSecond;
  event.ttl_s = kEventTtlSeconds;

  {
    std::lock_guard lock(alert_history_mutex_);
    alert_history_.push_back(std::move(alert));
    // The oldest entry drops once more than 1,000 are held; recent anomalies work the same way at
    // 100.
    if (alert_history_.size() > kMaxAlertHistory) alert_history_.pop_front();
  }
  SubmitProposal(event);
  {
    std::lock_guard lock(recent_anomalies_mutex_);
    recent_anomalies_.push_back(r);
    if (recent_anomalies_.size() > kMaxRecentAnomalies) recent_anomalies_.pop_front();
  }
  // Counts only reports that became events.
  ++anomalies_detected_;
}

CHEEngine::EngineAlert CHEEngine::GenerateAlert(const AnomalyReport& r) const {
  EngineAlert alert;
  alert.id = r.id;
  // Priority bands: above 0.95 gives 4, above 0.8 gives 3, above 0.6 gives 2, else 1; exactly 0.8
  // gives 2 and no required action.
  if (r.confidence > 0.95) {
    alert.priority = 4;
  } else if (r.confidence > 0.8) {
    alert.priority = 3;
  } else if (r.confidence > 0.6) {
    alert.priority = 2;
  } else {
    alert.priority = 1;
  }
  alert.title = "CHE: " + r.description;
  alert.message = r.description;
  alert.recommendation = r.recommendation;
  alert.confidence = r.confidence;
  alert.evidence = r.signals;
  alert.components = {r.component_id};
  alert.requires_action = r.confidence > 0.8;
  alert.acknowledged = false;
  alert.timestamp = r.timestamp;
  alert.context = GetStateName(CurrentState());
  return alert;
}

bool CHEEngine::IsAlertInCooldown(const EngineAlert& alert) {
  // The key joins title, state name and first component id, so the same alert in another state or
  // on another component is not suppressed.
  std::string key = alert.title + "_" + alert.context;
  if (!alert.components.empty()) key += "_" + alert.components.front();
  // Titles containing "Temperature" or "Thermal" (case-sensitive) get 1,800 s; all others get 300
  // s.
  const std::int64_t window =
      ContainsPart(alert.title, "Temperature") || ContainsPart(alert.title, "Thermal")
          ? kTemperatureCooldownSeconds
          : kCooldownSeconds;
  std::lock_guard lock(alert_history_mutex_);
  const auto it = last_alert_times_.find(key);
  // A suppressed alert does not refresh the stamp; e.g. with 300 s, alerts at 1000, 1200 and 1300
  // are emitted, suppressed, emitted, since 1300 − 1000 is not below 300.
  if (it != last_alert_times_.end() && alert.timestamp - it->second < window) return true;
  last_alert_times_[key] = alert.timestamp;
  return false;
}

void CHEEngine::SubmitUserFeedback(const std::string& anomaly_id, bool marked_incorrect) {
  if (!feedback_learning_) return;
  // marked_incorrect maps to type 0, otherwise 1, always with rating 3 and empty text.
  feedback_learning_->RecordFeedback(anomaly_id, marked_incorrect ? kFalsePositive : kConfirmed,
                                     "", kFeedbackRating);
  const LearningOutcome outcome = feedback_learning_->BuildLearningOutcome();
  // Learning is applied only when the built outcome holds adjustments.
  if (!outcome.adjustments.empty()) feedback_learning_->ApplyLearning(outcome);
}

}  // namespace Kestrune::CHE
