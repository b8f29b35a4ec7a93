/*
 * Turns each proposed event into a decision by keeping one track per event key, all under one
 * mutex. A proposal first expires stale tracks, then updates its track's smoothed confidence, high
 * and low runs, distinct evidence and, for bottlenecks, a 60-second window of saturation samples.
 * AdvanceTrackState then moves the track between watching (0), early warning (1) and alarm (2),
 * unless a hold from the last raise or release is still running. Raises upsert the track's alert
 * row through the database handler, and releases and expiries resolve that row; without a handler
 * both are skipped.
 */
#include "Core/che/che_decision_manager.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "Core/che/alert_explanation_input.h"
#include "Core/che/che_engine.h"
#include "Core/che/che_log.h"
#include "Core/che/cloud_advice.h"
#include "Core/che/generate_uuid.h"
#include "Core/database/alert.h"
#include "Core/database/db_operations_handler.h"

namespace Kestrune::CHE {

namespace {

// Ticks are 100 ns, so one second is 10,000,000 ticks.
constexpr std::int64_t kDecisionTicksPerSecond = 10'000'000;

// Smoothing of the track's confidence: weight of the new reading and of the
// stored value.
constexpr double kNewReadingWeight = 0.3;
// The weights sum to 1: a stored 0.5 and a reading of 0.9 give 0.3 * 0.9 + 0.7 * 0.5 = 0.62.
constexpr double kStoredWeight = 0.7;
// A reading at or above this counts towards the high run. It is the double
// product, one unit in the last place above the double nearest to 0.4125,
// and must stay a product: a reading of exactly 0.4125 is not high.
constexpr double kHighReading = 0.55 * 0.75;
constexpr double kLowReading = 0.35;
constexpr double kEarlyWarningConfidence = 0.55;
constexpr double kAlarmConfidence = 0.75;
constexpr std::int32_t kAlarmSeverity = 3;
constexpr std::int32_t kEarlyWarningRun = 2;
constexpr std::int32_t kPromotionRun = 3;
constexpr std::int32_t kReleaseRun = 3;
constexpr double kEarlyWarningRelease = 0.35;
constexpr double kAlarmRelease = 0.45;
// 6,000,000,000 ticks of 100 ns is 600 s.
constexpr std::int64_t kHoldTicks = 6'000'000'000;
// Bottleneck samples: saturated at 98 % of the reference, kept for 60 s.
constexpr double kSaturatedShare = 0.98;
// 60 s is 600,000,000 ticks.
constexpr std::int64_t kSaturationWindowTicks = 60 * kDecisionTicksPerSecond;
constexpr std::int64_t kEarlyWarningWindowSeconds = 30;
constexpr double kEarlyWarningSaturated = 0.7;
constexpr std::int64_t kAlarmWindowSeconds = 60;
constexpr double kAlarmSaturated = 0.8;
// Expiry of a track whose latest event has no time to live.
constexpr std::int64_t kUntimedExpiryTicks = 1800 * kDecisionTicksPerSecond;
// The track map's initial buckets.
constexpr std::size_t kTrackBuckets = 8;

constexpr char kNoHandlerWarning[] =
    "CHE decision manager not initialized with DbOperationsHandler; skipping persistence";

// `base` + `seconds` seconds in ticks, held at the largest time instead of
// overflowing for an absurd time to live.
std::int64_t TicksAfter(std::int64_t base, std::int64_t seconds) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // A negative base is treated as 0 here, so it never widens the allowance. With base five seconds
  // below the maximum and a time to live of 10 s, 10 exceeds the 5 that still fit, so the maximum
  // is returned.
  if (seconds > (kMax - std::max<std::int64_t>(base, 0)) / kDecisionTicksPerSecond) return kMax;
  return base + seconds * kDecisionTicksPerSecond;
}

Database::AlertSeverity AlarmSeverity(std::int32_t severity) {
  // An alarm never maps below Critical: severities up to 2 give Critical, 3 and above Emergency.
  return severity >= 3 ? Database::AlertSeverity::Emergency : Database::AlertSeverity::Critical;
}

Database::AlertSeverity EarlyWarningSeverity(std::int32_t severity) {
  if (severity >= 3) return Database::AlertSeverity::Emergency;
  if (severity == 2) return Database::AlertSeverity::Critical;
  if (severity == 1) return Database::AlertSeverity::Warning;
  return Database::AlertSeverity::Info;
}

// {"a", "b"} gives "a|b"; an empty list gives an empty string.
std::string JoinedEvidence(const std::vector<std::string>& evidence) {
  std::string joined;
  for (const auto& reason : evidence) {
    if (!joined.empty()) joined += "|";
    joined += reason;
  }
  return joined;
}

}  // namespace

// The lambda looks up the process-wide engine each time it runs, not when the manager is built.
CheDecisionManager::CheDecisionManager()
    : CheDecisionManager(
          kestrune::platform::SystemClock(),
          [] { return kestrune::service::GetCheEngine().GetLikelyCauseProcess(); },
          TryFetchCloudAdvice) {}

CheDecisionManager::CheDecisionManager(const kestrune::platform::Clock& clock,
                                       LikelyCauseFunction likely_cause, AdviceFunction advice)
    : clock_(clock), likely_cause_(std::move(likely_cause)), advice_(std::move(advice)) {
  tracks_.max_load_factor(1.0f);
  tracks_.rehash(kTrackBuckets);
}

void CheDecisionManager::Initialize(Database::DbOperationsHandler* db) {
  std::lock_guard lock(mutex_);
  db_ = db;
}

Decision CheDecisionManager::TrackProposedEvent(const ProposedEvent& event) {
  // The time is read before the lock is taken, so a proposal is stamped when it arrives, not when
  // it gets the mutex.
  const std::int64_t now = kestrune::platform::ToWallTicks(clock_.WallNow());
  std::lock_guard lock(mutex_);
  if (observer_) observer_(event);
  // Expiry runs before the lookup, so an expired track for this same key is erased and recreated
  // fresh by operator[] below.
  ExpireTracks(now);

  // operator[] inserts a default track (status 0, confidence 0) for a new key.
  TrackState& track = tracks_[event.Key()];
  // Tested before the counters move: a new track, or one never raised whose
  // runs have died out, starts afresh.
  if (track.consecutive_high == 0 && track.consecutive_low == 0 && track.record_id.empty()) {
    track.first_seen = now;
  }
  track.event = event;
  track.last_update = now;

  const double raw = event.confidence;
  // A stored 0.0 counts as unset, so the first reading, or one after a zero confidence, is taken
  // as it is.
  track.confidence =
      track.confidence == 0.0 ? raw : kNewReadingWeight * raw + kStoredWeight * track.confidence;

  // Readings of 0.5 and then 0.6 make a high run of 2; a reading below 0.35 then resets it to 0.
  if (raw >= kHighReading) {
    ++track.consecutive_high;
    track.consecutive_low = 0;
  } else if (raw < kLowReading) {
    ++track.consecutive_low;
    track.consecutive_high = 0;
  } else {
    // Between the two, and a reading that is not a number, only wear the
    // high run down.
    track.consecutive_high = std::max(track.consecutive_high - 1, 0);
    track.consecutive_low = 0;
  }

  // Evidence keeps its first-seen order, and each reason appears once until a release clears it.
  for (const auto& reason : event.reasons) {
    if (reason.empty()) continue;
    if (std::find(track.evidence.begin(), track.evidence.end(), reason) == track.evidence.end()) {
      track.evidence.push_back(reason);
    }
  }

  if (event.kind == "bottleneck") {
    // A reference of 0 or less never saturates. With reference 100, a value of 98 is saturated and
    // 97.9 is not.
    const bool saturated = event.reference > 0 && event.value >= event.reference * kSaturatedShare;
    track.saturation_window.push_back(SaturationSample{now, saturated});
    // Only samples more than 60 s old are dropped; one exactly 60 s old stays.
    while (!track.saturation_window.empty() &&
           now - track.saturation_window.front().ticks > kSaturationWindowTicks) {
      track.saturation_window.pop_front();
    }
  }

  return AdvanceTrackState(track, event, now);
}

void CheDecisionManager::ExpireTracks(std::int64_t now) {
  for (auto it = tracks_.begin(); it != tracks_.end();) {
    TrackState& track = it->second;
    // The time to live counts from the event's own timestamp, not from when it arrived; the latest
    // proposal's values decide.
    const std::int64_t expiry = track.event.ttl_s > 0
                                    ? TicksAfter(track.event.timestamp, track.event.ttl_s)
                                    : track.last_update + kUntimedExpiryTicks;
    // A track whose expiry equals `now` is expired.
    if (expiry > now) {
      ++it;
      continue;
    }
    // A raised track's row is resolved as "expired" before the track is erased, so its next
    // proposal starts a new track with a new record id.
    if (track.status != 0) {
      const std::int32_t previous = track.status;
      track.consecutive_high = 0;
      track.consecutive_low = 0;
      track.hold_until = now + kHoldTicks;
      ResolveRecord(track, "expired", previous);
      track.status = 0;
      track.evidence.clear();
    }
    it = tracks_.erase(it);
  }
}

bool CheDecisionManager::IsSustained(const TrackState& track, std::int64_t now,
                                     std::int64_t window_seconds, double fraction) const {
  // Only bottleneck proposals must be sustained; every other kind passes.
  if (track.event.kind != "bottleneck") return true;
  if (track.saturation_window.empty()) return false;
  // With a 30 s window and samples at now-40 s, now-20 s and now, only the last two count. One
  // saturated out of two gives 0.5, which fails the 0.7 test.
  const std::int64_t since = now - window_seconds * kDecisionTicksPerSecond;
  std::int64_t samples = 0;
  std::int64_t saturated = 0;
  for (const auto& sample : track.saturation_window) {
    if (sample.ticks < since) continue;
    ++samples;
    if (sample.saturated) ++saturated;
  }
  if (samples == 0) return false;
  return static_cast<double>(saturated) / static_cast<double>(samples) >= fraction;
}

Decision CheDecisionManager::AdvanceTrackState(TrackState& track, const ProposedEvent& event,
                                               std::int64_t now) {
  const double raw = event.confidence;
  Decision decision;
  decision.confidence = track.confidence;
  decision.reasons = track.evidence;
  decision.tier = track.status;

  // The runs have already moved above, but no promotion or release can happen until the hold ends,
  // so a release may fire on the first proposal after it.
  if (track.status != 0 && now < track.hold_until) {
    decision.hold_until = track.hold_until;
    return decision;
  }

  // Computed once and shared by the watching and early-warning cases.
  const bool alarm_test = IsSustained(track, now, kAlarmWindowSeconds, kAlarmSaturated);
  switch (track.status) {
    case 0:
      // From watching, one severe or very confident sustained reading goes straight to alarm
      // without any run.
      if ((event.severity >= kAlarmSeverity || raw >= kAlarmConfidence) && alarm_test) {
        return RaiseAlarm(track, now);
      }
      // An early warning needs the current reading to be high as well: with a run of 2, a reading
      // of 0.5 counts towards the run but fails the 0.55 test.
      if (track.consecutive_high >= kEarlyWarningRun && raw >= kEarlyWarningConfidence &&
          IsSustained(track, now, kEarlyWarningWindowSeconds, kEarlyWarningSaturated)) {
        return RaiseEarlyWarning(track, now);
      }
      return decision;
    case 1:
      // The runs restart at zero at the early warning's raise, so promotion needs three further
      // high readings, the last at least 0.75, unless severity alone is 3 or more.
      if ((event.severity >= kAlarmSeverity ||
           (track.consecutive_high >= kPromotionRun && raw >= kAlarmConfidence)) &&
          alarm_test) {
        return RaiseAlarm(track, now);
      }
      if (track.consecutive_low >= kReleaseRun && raw <= kEarlyWarningRelease) {
        ResolveTrack(track, "confidence_dropped", now);
        decision.tier = 0;
        decision.reasons.clear();
        decision.hold_until = track.hold_until;
        return decision;
      }
      decision.active = true;
      decision.record_id = track.record_id;
      return decision;
    case 2:
      // An alarm releases straight to watching, not to early warning, and returns its record id,
      // unlike an early-warning release.
      if (track.consecutive_low >= kReleaseRun && raw <= kAlarmRelease) {
        ResolveTrack(track, "alarm_resolved", now);
        decision.tier = 0;
        decision.reasons.clear();
        decision.hold_until = track.hold_until;
        decision.record_id = track.record_id;
        return decision;
      }
      decision.active = true;
      decision.record_id = track.record_id;
      return decision;
    default:
      return decision;
  }
}

Decision CheDecisionManager::RaiseAlarm(TrackState& track, std::int64_t now) {
  return Raise(track, 2, now);
}

Decision CheDecisionManager::RaiseEarlyWarning(TrackState& track, std::int64_t now) {
  return Raise(track, 1, now);
}

Decision CheDecisionManager::Raise(TrackState& track, std::int32_t status, std::int64_t now) {
  const std::int32_t previous = track.status;
  track.status = status;
  // Runs restart at every raise, so a further promotion is judged only on readings after it.
  track.consecutive_high = 0;
  track.consecutive_low = 0;
  track.hold_until = now + kHoldTicks;
  // The id survives releases, so a track raised again upserts the same row.
  if (track.record_id.empty()) track.record_id = GenerateUuid();
  // The row is written, and advice fetched, while the mutex is held.
  if (status == 2) {
    PersistAlarm(track);
  } else {
    PersistEarlyWarning(track);
  }

  Decision decision;
  decision.active = true;
  decision.tier = status;
  decision.confidence = track.confidence;
  decision.reasons = track.evidence;
  decision.hold_until = track.hold_until;
  // An early warning is raised only from watching, so it is always new.
  decision.newly_raised = previous != status;
  decision.record_id = track.record_id;
  return decision;
}

void CheDecisionManager::ResolveTrack(TrackState& track, const std::string& reason,
                                      std::int64_t now) {
  if (track.status == 0) return;
  const std::int32_t previous = track.status;
  track.consecutive_high = 0;
  track.consecutive_low = 0;
  // Set before ResolveRecord, which writes this hold as the row's cooling time.
  track.hold_until = now + kHoldTicks;
  ResolveRecord(track, reason, previous);
  track.status = 0;
  track.evidence.clear();
}

void CheDecisionManager::PersistAlarm(const TrackState& track) { PersistRaisedTrack(track, true); }

void CheDecisionManager::PersistEarlyWarning(const TrackState& track) {
  PersistRaisedTrack(track, false);
}

void CheDecisionManager::PersistRaisedTrack(const TrackState& track, bool alarm) {
  if (db_ == nullptr) {
    LogChe(LogLevel::WARN, kNoHandlerWarning);
    return;
  }
  const ProposedEvent& event = track.event;
  const char* const what = alarm ? "alarm" : "early warning";

  Database::Alert row;
  row.alert_id = track.record_id;
  // Ticks become whole seconds by truncating division.
  row.timestamp = track.last_update / kDecisionTicksPerSecond;
  row.component_type = event.component;
  row.component_id = event.component_id;
  row.alert_type = Database::AlertType::Anomaly;
  row.severity = alarm ? AlarmSeverity(event.severity) : EarlyWarningSeverity(event.severity);
  row.title = event.title;

  std::string cause;
  try {
    // Any exception from the likely-cause function is logged, and the row is written without a
    // cause.
    if (likely_cause_) cause = likely_cause_();
  } catch (...) {
    LogChe(LogLevel::WARN, fmt::format("CHE: failed to get top resource process for {}", what));
    cause.clear();
  }

  const AlertExplanationInput input{event.component, event.metric,  event.units, event.value,
                                    event.reference, cause,         event.source};
  row.description = BuildAlertExplanation(input, event.message, track.evidence);

  row.current_value = event.value;
  row.threshold_value = event.reference;
  row.confidence_score = track.confidence;
  row.status = Database::AlertStatus::Active;
  row.tier = alarm ? "alarm" : "early_warning";
  row.proposal_key = event.Key();
  row.decision_confidence = track.confidence;
  row.cooling_until = track.hold_until / kDecisionTicksPerSecond;
  row.reason_codes = track.evidence;
  row.source = event.source;

  row.technical_details = fmt::format("metric={}, value={:g}, reference={:g}, units={}",
                                      event.metric, event.value, event.reference, event.units);
  if (alarm) row.technical_details += fmt::format(", severity={}", event.severity);
  if (!cause.empty()) row.technical_details += ", cause_process=" + cause;
  if (!track.evidence.empty()) row.technical_details += ", reasons=" + JoinedEvidence(track.evidence);

  std::string advice_en;
  std::string advice_el;
  double warn = 0.0;
  double crit = 0.0;
  // The advice function runs only when set; an answer of true with both texts empty falls back to
  // the built action.
  const bool advised = advice_ && advice_(event, advice_en, advice_el, warn, crit);
  if (advised && (!advice_en.empty() || !advice_el.empty())) {
    row.recommended_action = advice_en;
    // The separator is added only when both texts are present.
    if (!advice_en.empty() && !advice_el.empty()) row.recommended_action += "\n";
    row.recommended_action += advice_el;
    // Advice may only tighten the threshold, or set one where there was none.
    if (warn > 0 && (row.threshold_value <= 0 || warn < row.threshold_value)) {
      row.threshold_value = warn;
    }
  } else {
    row.recommended_action = BuildRecommendedAction(input, track.evidence);
  }

  (void)db_->UpsertDecisionAlert(row);
  try {
    (void)db_->CaptureProcessesForAlert(row);
  } catch (...) {
    LogChe(LogLevel::WARN, fmt::format("CHE: failed to capture processes for {}", what));
  }
}

void CheDecisionManager::ResolveRecord(const TrackState& track, const std::string& reason,
                                       std::int32_t previous_status) {
  // Unlike a raise, a resolve without a handler logs nothing.
  if (db_ == nullptr) return;
  const char* const tier = previous_status == 1   ? "early_warning"
                           : previous_status == 2 ? "alarm"
                                                  : "proposal";
  // An early warning, and any status other than 2, resolves as "warning_resolved".
  const char* const status = previous_status == 2 ? "alarm_resolved" : "warning_resolved";
  // The handler writes its second argument in brackets after its third:
  // the notes read "<reason> [<status>]".
  (void)db_->ResolveDecisionAlert(track.record_id, status, reason,
                                  track.hold_until / kDecisionTicksPerSecond, track.confidence,
                                  tier);
}

std::vector<AlarmRecord> CheDecisionManager::GetActiveAlarms() const {
  std::lock_guard lock(mutex_);
  std::vector<AlarmRecord> alarms;
  // Reads the tracks as they stand; expiry runs only when a proposal comes in.
  for (const auto& [key, track] : tracks_) {
    if (track.status != 2) continue;
    alarms.push_back(AlarmRecord{track.record_id, key, track.event, track.confidence,
                                 track.first_seen, track.evidence});
  }
  return alarms;
}

std::vector<EarlyWarningRecord> CheDecisionManager::GetEarlyWarnings() const {
  std::lock_guard lock(mutex_);
  std::vector<EarlyWarningRecord> warnings;
  for (const auto& [key, track] : tracks_) {
    if (track.status != 1) continue;
    warnings.push_back(EarlyWarningRecord{track.record_id, key, track.event, track.confidence,
                                          track.first_seen, track.last_update, track.evidence});
  }
  return warnings;
}

}  // namespace Kestrune::CHE
