#include "Core/che/behavioral_signatures.h"

namespace Kestrune::CHE {

void BehavioralSignatureCollector::RecordProcessBehavior(const std::string& /*process_name*/,
                                                         const std::string& /*executable_path*/,
                                                         double /*cpu_percent*/, double /*memory*/,
                                                         double /*io_rate*/,
                                                         double /*network_rate*/) {}

std::vector<BehavioralSignature> BehavioralSignatureCollector::GetAllSignatures() const {
  std::lock_guard lock(mutex_);
  return signatures_;
}

void BehavioralSignatureCollector::SaveToDatabase() {}

void BehavioralSignatureCollector::SetDatabaseHandler(Database::DbOperationsHandler* handler) {
  std::lock_guard lock(mutex_);
  db_ = handler;
}

}  // namespace Kestrune::CHE
