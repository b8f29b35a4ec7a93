#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace Kestrune::CHE {

// Recent values and their statistics for one key.
struct DetectorStatistics {
  std::deque<double> window;
  double mean = 0.0;
  double std_dev = 0.0;
};

// The engine's statistical detector. It holds its settings and an empty
// table until the baseline work fills it.
//
// Threading: mutex_ guards the object.
class AnomalyDetector {
 public:
  AnomalyDetector() = default;
  AnomalyDetector(const AnomalyDetector&) = delete;
  AnomalyDetector& operator=(const AnomalyDetector&) = delete;

  double sensitivity() const { return sensitivity_; }
  double z_threshold() const { return z_threshold_; }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, DetectorStatistics> statistics_;  // guarded by mutex_
  double sensitivity_ = 1.0;
  double z_threshold_ = 3.0;
};

}  // namespace Kestrune::CHE
