/*
 * Validates potential anomalies through the alert pipeline, when one is set. Depending on how many
 * stages a finding passes, it is dropped, upgraded to a full anomaly event, or kept as an early
 * warning in a bounded list. The pipeline candidate is built from the finding's 0..1 score and
 * confidence moved to percent, with counts of signals and models guessed from its source and
 * description. It also gets a run length from the sustained-condition table. The list and the run
 * table each have their own mutex. ShouldGenerateAlert is a separate gate for reports, whose debug
 * logging stops after a process-wide count of calls.
 */
#include <chrono>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "Core/che/che_engine.h"
#include "Core/che/che_log.h"

// Validation of potential anomalies through the alert pipeline, the
// sustained-condition runs, the potential-anomaly list and the alert gate.

namespace Kestrune::CHE {

namespace {

// Sent as models_total with every candidate, so models_agreeing is read against five.
constexpr std::int32_t kModelsConsulted = 5;
// Stage outcomes: up to this many passed stages drop the finding.
constexpr std::int32_t kDropAtOrBelow = 2;
// A result with at least this many stages and alert_generated set becomes an anomaly event; seven
// stages without an alert still go to the list.
constexpr std::int32_t kAllStages = 7;
// Potential-anomaly list: length, de-duplication age and score distance.
constexpr std::size_t kMaxPotentialAnomalies = 500;
// A new finding within this many wall-clock seconds of a similar stored one refreshes that entry
// instead of being appended.
constexpr std::int64_t kRefreshWindowSeconds = 300;
constexpr double kRefreshScoreDistance = 0.1;
// A condition not seen for this long starts a new run.
constexpr std::int64_t kSustainedGapNs = 31'000'000'000;
// The alert gate.
constexpr double kGateMinConfidence = 0.6;
// Reports with fewer signals than this are blocked before any state or description check.
constexpr std::size_t kGateMinSignals = 2;
constexpr double kMalwareScore = 0.95;
// The counter behind this limit is static, so the limit covers all engines together, not each one.
constexpr std::int64_t kGateLoggedCalls = 10;

// Case-sensitive substring test; "cpu" does not match "CPU".
bool Contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// Steady-clock nanoseconds for timing runs; the list uses wall-clock seconds instead.
std::int64_t SteadyNs(const kestrune::platform::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             clock.SteadyNow().time_since_epoch())
      .count();
}

}  // namespace

// Shared by all engines; fetch_add gives each concurrent call its own number.
std::atomic<std::int64_t> CHEEngine::alert_gate_calls_{0};

// Without an activity detector every caller sees IDLE, which changes the gate and the model count.
std::int32_t CHEEngine::CurrentState() const {
  return activity_detector_ ? activity_detector_->GetCurrentState() : static_cast<std::int32_t>(IDLE);
}

void CHEEngine::StorePotentialAnomaly(const PotentialAnomaly& a) {
  // The observer runs before any filtering, so it also sees findings the pipeline later drops.
  if (observe_potential_anomaly_) observe_potential_anomaly_(a);
  if (!alert_pipeline_) {
    StoreInList(a);
    return;
  }
  const AnomalyCandidate candidate = BuildPipelineCandidate(a);
  const PipelineResult result = alert_pipeline_->Process(candidate);
  const std::int32_t n = result.stages_passed;

  // For example, 2 passed stages drop the finding, 3 to 6 keep it as an early warning, and 7 with
  // an alert upgrade it.
  if (n <= kDropAtOrBelow) {
    LogChe(LogLevel::DEBUG, "[CHE v2 FILTER] Anomaly '" + a.description + "' rejected at stage " +
                                std::to_string(n) + ": " + result.rejection_reason);
    return;
  }
  if (n >= kAllStages && result.alert_generated) {
    LogChe(LogLevel::DEBUG, "[CHE v2 UPGRADE] Anomaly '" + a.description +
                                "' passed all stages - upgrading to alert");
    AnomalyReport report;
    report.id = a.id;
    report.component = a.component;
    report.component_id = a.component_id;
    report.score = a.score;
    // The pipeline works in percent; reports carry 0..1.
    report.confidence = result.final_confidence / 100.0;
    report.severity = a.severity;
    report.description = a.description;
    report.signals = a.signals;
    report.timestamp = a.timestamp;
    report.metric = a.metric;
    // Upgraded findings are not stored in the list as well.
    BuildAnomalyEvent(report);
    return;
  }
  LogChe(LogLevel::DEBUG, "[CHE v2 VALIDATED] Early warning '" + a.description + "' passed " +
                              std::to_string(n) + " stages");
  StoreInList(a);
}

AnomalyCandidate CHEEngine::BuildPipelineCandidate(const PotentialAnomaly& a) {
  AnomalyCandidate c;
  c.anomaly_id = a.id;
  c.component_type = a.component;
  c.component_id = a.component_id;
  // The metric stays empty: the pipeline judges the finding, not one
  // metric, and de-duplicates per component.
  c.current_value = a.score * 100.0;
  c.deviation_percent = a.score * 100.0;
  c.baseline_value = 0.0;
  c.z_score = a.score * 4.0;
  c.models_total = kModelsConsulted;
  const std::int32_t state = CurrentState();
  c.activity_state = static_cast<SystemState>(state);

  // For example, two signals, a score of 0.6 and "LSTM" in the description give 4 correlated
  // signals.
  std::int32_t signals = static_cast<std::int32_t>(a.signals.size());
  if (a.score > 0.5) ++signals;
  if (Contains(a.description, "LSTM") || Contains(a.description, "Pattern")) ++signals;
  c.correlated_signals = signals;

  std::int32_t models = 0;
  // An LSTM source sets the count to 1, and the description check is then skipped so LSTM is not
  // counted twice.
  if (a.source == "LSTM" || a.source == "LSTM_AUTOENCODER") {
    models = 1;
  } else if (Contains(a.description, "LSTM")) {
    ++models;
  }
  if (a.source == "Behavioral" || a.source == "BEHAVIORAL" ||
      (a.component == "Process" && a.score > 0.2)) {
    ++models;
  }
  if (a.source == "PATTERN_MEMORY" || a.source == "BOTTLENECK_ANALYZER" ||
      Contains(a.description, "Pattern") || Contains(a.description, "Bottleneck")) {
    ++models;
  }
  if (a.source == "FAILURE_PREDICTOR" || a.source == "DEGRADATION_SCORER" ||
      a.source == "DISK_PREDICTOR" || a.confidence > 0.6) {
    ++models;
  }
  if (state != IDLE && (a.score > 0.25 || a.escalating)) ++models;
  // Floor for higher scores: a finding of 0.35 that matched nothing still reports two agreeing
  // models.
  if (models < 2 && a.score > 0.3) models = 2;
  c.models_agreeing = models;

  std::string tag;
  // Checked in this order, so a description naming both CPU and Memory is tracked as CPU_HIGH.
  if (Contains(a.description, "CPU")) {
    tag = "CPU_HIGH";
  } else if (Contains(a.description, "Memory")) {
    tag = "MEMORY_HIGH";
  } else if (Contains(a.description, "Disk")) {
    tag = "DISK_HIGH";
  } else if (Contains(a.description, "GPU")) {
    tag = "GPU_HIGH";
  } else {
    // Not the description: its numbers would start a new run per value.
    tag = a.metric.empty() ? a.component : a.component + "_" + a.metric;
  }
  // The first sighting of a tag and component reports 0 sustained seconds.
  c.sustained_seconds = TrackSustainedCondition(tag, a.component_id, a.score);
  c.normal_for_context = false;
  // The detectors' 0..1 confidence on the pipeline's percent scale.
  c.confidence = a.confidence * 100.0;
  return c;
}

std::int32_t CHEEngine::TrackSustainedCondition(const std::string& condition,
                                                const std::string& component_id, double score) {
  // One run per condition and component, so the same tag on two components is tracked apart.
  const std::string key = condition + "_" + component_id;
  const std::int64_t now = SteadyNs(clock_);
  std::lock_guard lock(sustained_mutex_);
  const auto it = sustained_conditions_.find(key);
  if (it == sustained_conditions_.end()) {
    sustained_conditions_.emplace(key,
                                  SustainedCondition{condition, component_id, now, now, 1, score, true});
    return 0;
  }
  SustainedCondition& entry = it->second;
  const std::int64_t previous = entry.last_seen;
  entry.last_seen = now;
  entry.active = true;
  // Sightings at 0, 20 and 45 s form one run reporting 45 s; a next sighting at 80 s (gap 35)
  // starts over at 0.
  if (now - previous >= kSustainedGapNs) {
    entry.first_seen = now;
    entry.count = 1;
    entry.peak_score = score;
    return 0;
  }
  ++entry.count;
  entry.peak_score = std::max(entry.peak_score, score);
  // Integer division, so 1.9 s of run reports 1.
  return static_cast<std::int32_t>((now - entry.first_seen) / 1'000'000'000);
}

void CHEEngine::StoreInList(const PotentialAnomaly& a) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch()).count();
  std::lock_guard lock(potential_anomalies_mutex_);
  bool refreshed = false;
  // Walks from newest to oldest and stops at the first entry older than the window, which relies
  // on later entries being newer.
  for (auto it = potential_anomalies_.rbegin(); it != potential_anomalies_.rend(); ++it) {
    if (now - it->timestamp > kRefreshWindowSeconds) break;
    if (it->component == a.component && it->component_id == a.component_id &&
        it->source == a.source && std::fabs(it->score - a.score) < kRefreshScoreDistance) {
      it->timestamp = now;
      it->score = a.score;
      it->distance_to_threshold = a.distance_to_threshold;
      refreshed = true;
      break;
    }
  }
  if (!refreshed) {
    potential_anomalies_.push_back(a);
    while (potential_anomalies_.size() > kMaxPotentialAnomalies) potential_anomalies_.pop_front();
  }
  // Marks the last entry as escalating when its score is above the nearest earlier entry for the
  // same component and id; with no such entry the flag is left as it was.
  if (potential_anomalies_.size() < 2) return;
  PotentialAnomaly& newest = potential_anomalies_.back();
  for (auto it = std::next(potential_anomalies_.rbegin()); it != potential_anomalies_.rend(); ++it) {
    if (it->component_id == newest.component_id && it->component == newest.component) {
      newest.escalating = newest.score > it->score;
      break;
    }
  }
}

bool CHEEngine::ShouldGenerateAlert(const AnomalyReport& r) const {
  // Numbering starts at 1, so calls 1 to 10 are logged.
  const std::int64_t n = alert_gate_calls_.fetch_add(1) + 1;
  const bool log = n <= kGateLoggedCalls;
  const auto say = [log](const std::string& text) {
    if (log) LogChe(LogLevel::DEBUG, text);
  };
  say(fmt::format("\n[CHE ALERT CHECK #{}] Component: {}, Type: {}", n, r.component_id,
                  r.component));
  say(fmt::format("  Confidence: {:g} (min: {:g})", r.confidence, kGateMinConfidence));

  // Report confidence is on the 0..1 scale here, not percent.
  if (r.confidence < kGateMinConfidence) {
    say(fmt::format("  ??? Blocked: Confidence too low ({:g} < {:g})", r.confidence,
                    kGateMinConfidence));
    return false;
  }
  if (r.signals.size() < kGateMinSignals) {
    say("  ??? Blocked: Single signal anomaly (needs multi-signal correlation)");
    return false;
  }
  const std::int32_t state = CurrentState();
  // CPU load in MAINTENANCE and disk activity in IDLE are treated as expected and never alert.
  if ((state == MAINTENANCE && r.component == "CPU") || (state == IDLE && r.component == "Disk")) {
    say("  ??? Blocked: Expected for current system state");
    return false;
  }
  if (Contains(r.description, "Windows Update") || Contains(r.description, "Antivirus")) {
    say("  ??? Blocked: Known system task");
    return false;
  }
  // This branch and the fall-through both allow the alert; only the log line differs.
  if (r.score > kMalwareScore && Contains(r.description, "suspicious")) {
    say("  ??? ALERT: Matches malware pattern!");
    return true;
  }
  say("  ??? ALERT: Passed all checks!");
  return true;
}

}  // namespace Kestrune::CHE
