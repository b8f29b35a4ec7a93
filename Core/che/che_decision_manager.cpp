#include "Core/che/che_decision_manager.h"

namespace Kestrune::CHE {

void CheDecisionManager::Initialize(Database::DbOperationsHandler* db) {
  std::lock_guard lock(mutex_);
  db_ = db;
}

Decision CheDecisionManager::TrackProposedEvent(const ProposedEvent& /*event*/) {
  return Decision{};
}

std::vector<AlarmRecord> CheDecisionManager::GetActiveAlarms() const { return {}; }

std::vector<EarlyWarningRecord> CheDecisionManager::GetEarlyWarnings() const { return {}; }

Database::DbOperationsHandler* CheDecisionManager::database() const {
  std::lock_guard lock(mutex_);
  return db_;
}

}  // namespace Kestrune::CHE
