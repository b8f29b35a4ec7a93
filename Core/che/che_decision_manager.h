#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Core/che/decision.h"
#include "Core/che/proposed_event.h"
#include "Core/platform/base/clock.h"

namespace Kestrune::Database {
class DbOperationsHandler;
}

namespace Kestrune::CHE {

class CheDecisionManagerTestPeer;

// One tracked event in the alarm state.
struct AlarmRecord {
  std::string id;
  std::string proposal_key;
  ProposedEvent event;
  double confidence = 0.0;
  std::int64_t first_seen = 0;  // 100-ns ticks since 1970
  std::vector<std::string> evidence;
};

// One tracked event in the early-warning state.
struct EarlyWarningRecord {
  std::string id;
  std::string proposal_key;
  ProposedEvent event;
  double confidence = 0.0;
  std::int64_t first_seen = 0;   // 100-ns ticks since 1970
  std::int64_t last_update = 0;  // 100-ns ticks since 1970
  std::vector<std::string> evidence;
};

// Turns the stream of proposed events into a few lasting decisions. Each
// measured quantity (the event's key) has one track that smooths its
// confidence, counts runs of high and low readings and moves between
// watching, early warning and alarm, with a ten-minute hold after every
// raise or release. A raise writes the track's `alerts` row with its
// explanation and recommended action; a release or an expiry resolves the
// same row. Without a database handler the manager decides the same and
// writes nothing.
//
// Threading: every member may be called from any thread. One mutex guards
// the handler and the tracks; TrackProposedEvent holds it for the whole
// proposal, row writes and the advice request included, so a slow request
// delays every other proposal and listing. The likely-cause and advice
// functions are called with the mutex held and must not call back into the
// manager.
class CheDecisionManager {
 public:
  // The process most likely driving the current load; empty when none.
  using LikelyCauseFunction = std::function<std::string()>;
  // Recommended action (English, Greek) and tuned warning and critical
  // thresholds for an event; false when there is no advice. The outputs
  // arrive empty and 0.
  using AdviceFunction = std::function<bool(const ProposedEvent& event, std::string& en,
                                            std::string& el, double& warn, double& crit)>;

  // The real clock, the process-wide engine's likely cause and the cloud
  // advice exchange.
  CheDecisionManager();
  CheDecisionManager(const kestrune::platform::Clock& clock, LikelyCauseFunction likely_cause,
                     AdviceFunction advice);
  CheDecisionManager(const CheDecisionManager&) = delete;
  CheDecisionManager& operator=(const CheDecisionManager&) = delete;

  // Stores the database handler (not owned); null turns persistence off.
  void Initialize(Database::DbOperationsHandler* db);
  // Tracks one proposal and answers its decision.
  Decision TrackProposedEvent(const ProposedEvent& event);
  // The tracks in state alarm and early warning, in no particular order.
  // Tracks past their expiry stay listed until the next proposal.
  std::vector<AlarmRecord> GetActiveAlarms() const;
  std::vector<EarlyWarningRecord> GetEarlyWarnings() const;

 private:
  friend class CheDecisionManagerTestPeer;

  // One reading of a bottleneck proposal for the sustained tests.
  struct SaturationSample {
    std::int64_t ticks = 0;
    bool saturated = false;
  };

  // The state of one measured quantity.
  struct TrackState {
    ProposedEvent event;         // the latest proposal
    std::int32_t status = 0;     // 0 watching, 1 early warning, 2 alarm
    double confidence = 0.0;     // smoothed
    std::int32_t consecutive_high = 0;
    std::int32_t consecutive_low = 0;
    std::int64_t first_seen = 0;   // ticks
    std::int64_t last_update = 0;  // ticks
    std::int64_t hold_until = 0;   // ticks; 0 until the first raise
    std::string record_id;         // the `alerts` row; kept across releases
    std::vector<std::string> evidence;  // distinct reasons since the last release
    std::deque<SaturationSample> saturation_window;  // bottleneck proposals only
  };

  // The steps of a proposal, all with mutex_ held.
  void ExpireTracks(std::int64_t now);
  Decision AdvanceTrackState(TrackState& track, const ProposedEvent& event, std::int64_t now);
  Decision RaiseAlarm(TrackState& track, std::int64_t now);
  Decision RaiseEarlyWarning(TrackState& track, std::int64_t now);
  // Both raises: `status` 2 alarm, 1 early warning.
  Decision Raise(TrackState& track, std::int32_t status, std::int64_t now);
  void ResolveTrack(TrackState& track, const std::string& reason, std::int64_t now);
  bool IsSustained(const TrackState& track, std::int64_t now, std::int64_t window_seconds,
                   double fraction) const;

  // The row writes.
  void PersistAlarm(const TrackState& track);
  void PersistEarlyWarning(const TrackState& track);
  void PersistRaisedTrack(const TrackState& track, bool alarm);
  void ResolveRecord(const TrackState& track, const std::string& reason,
                     std::int32_t previous_status);

  const kestrune::platform::Clock& clock_;
  const LikelyCauseFunction likely_cause_;
  const AdviceFunction advice_;

  mutable std::mutex mutex_;
  Database::DbOperationsHandler* db_ = nullptr;           // guarded by mutex_
  std::unordered_map<std::string, TrackState> tracks_;  // guarded by mutex_
  // Test seam: sees every proposal, under mutex_, before the expiry step.
  std::function<void(const ProposedEvent&)> observer_;  // guarded by mutex_
};

}  // namespace Kestrune::CHE
