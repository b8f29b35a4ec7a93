#include "Core/che/che_engine.h"

namespace Kestrune::CHE {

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
