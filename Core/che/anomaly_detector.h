#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace Kestrune::CHE {

class CHEEngineTestPeer;

// Recent values and their statistics for one key.
struct DetectorStatistics {
  std::deque<double> window;  // oldest first
  double mean = 0.0;
  double std_dev = 0.0;
};

// The classifier's verdict on one value.
struct DeviationResult {
  std::string type = "normal";  // "normal", "statistical" or "sudden_change"
  std::string description = "Value within normal range";
  double score = 0.0;  // 0 when normal
  std::vector<std::string> reasons;
};

// The engine's statistical detector: classifies a value against the
// statistics kept for its key. Nothing in the engine fills the statistics
// yet, so every key answers "normal" until an entry exists.
//
// Threading: every member may be called from any thread (the worker, the
// process and SMART intake); mutex_ guards the object for a whole call.
class AnomalyDetector {
 public:
  AnomalyDetector() = default;
  AnomalyDetector(const AnomalyDetector&) = delete;
  AnomalyDetector& operator=(const AnomalyDetector&) = delete;

  // An entry with fewer than 10 values leaves the normal result; with more,
  // a z test against its mean and standard deviation, then a sudden-change
  // test against the mean of its newest five values.
  DeviationResult ClassifyDeviation(const std::string& key, double value) const;

  double sensitivity() const { return sensitivity_; }
  double z_threshold() const { return z_threshold_; }

 private:
  friend class CHEEngineTestPeer;

  mutable std::mutex mutex_;
  std::unordered_map<std::string, DetectorStatistics> statistics_;  // guarded by mutex_
  double sensitivity_ = 1.0;
  double z_threshold_ = 3.0;
};

}  // namespace Kestrune::CHE
