#pragma once

#include <mutex>

namespace Kestrune::CHE {

// Warning and critical thresholds per component, metric and activity
// state. It holds none yet.
//
// Threading: mutex_ guards the thresholds.
class AdaptiveThresholdManager {
 public:
  AdaptiveThresholdManager() = default;
  AdaptiveThresholdManager(const AdaptiveThresholdManager&) = delete;
  AdaptiveThresholdManager& operator=(const AdaptiveThresholdManager&) = delete;

 private:
  mutable std::mutex mutex_;
};

}  // namespace Kestrune::CHE
