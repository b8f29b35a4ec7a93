#include "Core/che/che_decision_manager.h"

#include <stdexcept>

namespace Kestrune::CHE {

namespace {

// Proposals the journal keeps.
constexpr std::size_t kJournalLength = 1000;

}  // namespace

void CheDecisionManager::Initialize(Database::DbOperationsHandler* db) {
  std::lock_guard lock(mutex_);
  db_ = db;
}

Decision CheDecisionManager::TrackProposedEvent(const ProposedEvent& event) {
  std::lock_guard lock(mutex_);
  if (throw_next_) {
    throw_next_ = false;
    throw std::runtime_error(throw_message_);
  }
  received_.push_back(event);
  if (received_.size() > kJournalLength) received_.pop_front();
  ++received_count_;
  return Decision{};
}

void CheDecisionManager::ThrowOnNextProposalForTest(const std::string& message) {
  std::lock_guard lock(mutex_);
  throw_next_ = true;
  throw_message_ = message;
}

std::vector<ProposedEvent> CheDecisionManager::GetReceivedProposals() const {
  std::lock_guard lock(mutex_);
  return {received_.begin(), received_.end()};
}

std::int64_t CheDecisionManager::GetReceivedProposalCount() const {
  std::lock_guard lock(mutex_);
  return received_count_;
}

std::vector<AlarmRecord> CheDecisionManager::GetActiveAlarms() const { return {}; }

std::vector<EarlyWarningRecord> CheDecisionManager::GetEarlyWarnings() const { return {}; }

Database::DbOperationsHandler* CheDecisionManager::database() const {
  std::lock_guard lock(mutex_);
  return db_;
}

}  // namespace Kestrune::CHE
