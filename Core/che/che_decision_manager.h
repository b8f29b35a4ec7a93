#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "Core/che/decision.h"
#include "Core/che/proposed_event.h"

namespace Kestrune::Database {
class DbOperationsHandler;
}

namespace Kestrune::CHE {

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

// Turns proposed events into early warnings and alarms. In this form it
// tracks nothing: every proposal answers a default decision, and the last
// 1000 proposals are kept in a journal with a total count.
//
// Threading: every member may be called from any thread; mutex_ guards the
// handler and the tracks.
class CheDecisionManager {
 public:
  CheDecisionManager() = default;
  CheDecisionManager(const CheDecisionManager&) = delete;
  CheDecisionManager& operator=(const CheDecisionManager&) = delete;

  // Stores the database handler (not owned) and does nothing else.
  void Initialize(Database::DbOperationsHandler* db);
  Decision TrackProposedEvent(const ProposedEvent& event);
  std::vector<AlarmRecord> GetActiveAlarms() const;
  std::vector<EarlyWarningRecord> GetEarlyWarnings() const;

  Database::DbOperationsHandler* database() const;

  // The newest proposals received (at most 1000, oldest first), as a copy.
  std::vector<ProposedEvent> GetReceivedProposals() const;
  // Every proposal received since construction.
  std::int64_t GetReceivedProposalCount() const;
  // Test seam: the next TrackProposedEvent throws std::runtime_error with
  // `message` instead of recording the proposal.
  void ThrowOnNextProposalForTest(const std::string& message);

 private:
  mutable std::mutex mutex_;
  Database::DbOperationsHandler* db_ = nullptr;  // guarded by mutex_
  std::deque<ProposedEvent> received_;            // guarded by mutex_
  std::int64_t received_count_ = 0;               // guarded by mutex_
  bool throw_next_ = false;                       // guarded by mutex_
  std::string throw_message_;                     // guarded by mutex_
};

}  // namespace Kestrune::CHE
