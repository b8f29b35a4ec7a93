/*
 * Classifies one value against the rolling statistics kept for its key with two independent tests,
 * a z test and a sudden-change test, under mutex_ for the whole call. Without an entry, or with
 * fewer than ten values in it, the default normal result comes back untouched. When both tests
 * fire, the sudden-change type and description replace the statistical ones, the reasons from both
 * accumulate, and the score is the larger of the two.
 */
#include "Core/che/anomaly_detector.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace Kestrune::CHE {

namespace {

// An entry needs this many values before it is judged.
constexpr std::size_t kMinimumWindow = 10;
// Values the sudden-change test averages, newest first.
constexpr std::size_t kRecentValues = 5;
constexpr double kSuddenChangeRate = 0.5;

}  // namespace

DeviationResult AnomalyDetector::ClassifyDeviation(const std::string& key, double value) const {
  std::lock_guard lock(mutex_);
  DeviationResult result;
  const auto it = statistics_.find(key);
  if (it == statistics_.end() || it->second.window.size() < kMinimumWindow) return result;
  const DetectorStatistics& stats = it->second;

  // A zero spread would divide by zero, so a flat history skips the z test.
  if (stats.std_dev > 0.0) {
    const double z = std::fabs(value - stats.mean) / stats.std_dev;
    if (z > z_threshold_) {
      result.type = "statistical";
      // The score reaches 1 at z = 5 with sensitivity 1; z = 4 gives 0.8.
      result.score = std::min(1.0, z / 5.0 * sensitivity_);
      result.description = "Value significantly deviates from baseline";
      result.reasons.push_back(fmt::format("Z-score: {:f}", z));
      result.reasons.push_back(fmt::format("Threshold: {:f}", z_threshold_));
    }
  }

  // The window holds at least ten values here, so this always takes the newest five.
  const std::size_t recent = std::min(stats.window.size(), kRecentValues);
  double sum = 0.0;
  for (std::size_t i = stats.window.size() - recent; i < stats.window.size(); ++i) {
    sum += stats.window[i];
  }
  const double m = sum / static_cast<double>(recent);
  // The 1e-6 keeps a recent mean of zero from dividing by zero. With a recent mean of 40, the
  // value 70 gives 30 / 40 = 0.75, which passes the 0.5 limit.
  const double rate = std::fabs(value - m) / (std::fabs(m) + 1e-6);
  if (rate > kSuddenChangeRate) {
    result.type = "sudden_change";
    // The rate is not capped, so a value three times the recent mean scores 2.
    result.score = std::max(result.score, rate);
    result.description = "Sudden change detected";
    result.reasons.push_back(fmt::format("Change rate: {:f}%", rate * 100.0));
  }
  return result;
}

}  // namespace Kestrune::CHE
