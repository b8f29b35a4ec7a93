#include "Core/che/che_engine.h"

namespace Kestrune::CHE {

CHEEngine::~CHEEngine() { Stop(); }

bool CHEEngine::Initialize(std::shared_ptr<void> /*context*/,
                           Database::DbOperationsHandler* database) {
  std::lock_guard lock(mutex_);
  database_ = database;
  return true;
}

bool CHEEngine::Start() {
  running_.store(true);
  return true;
}

void CHEEngine::Stop() { running_.store(false); }

void CHEEngine::ProcessSMARTData(const std::string& /*drive*/,
                                 std::int32_t /*reallocated_sectors*/,
                                 std::int32_t /*pending_sectors*/,
                                 std::int32_t /*uncorrectable_errors*/, std::int32_t /*crc_errors*/,
                                 std::int32_t /*power_on_hours*/, std::int32_t /*power_cycles*/,
                                 std::int32_t /*temperature_celsius*/) {
  if (!running_.load() || GetSystemStatus().phase_number <= 0) return;
  // No failure predictor yet: the counters have nowhere to go.
}

CHEEngine::SystemStatus CHEEngine::GetSystemStatus() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::string CHEEngine::GetFailurePredictionsJson() const { return "{\"predictions\":[]}"; }

void CHEEngine::SetSystemStatusForTest(const SystemStatus& status) {
  std::lock_guard lock(mutex_);
  status_ = status;
}

}  // namespace Kestrune::CHE
