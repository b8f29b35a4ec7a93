/*
 * Scores each point against a window of earlier values. Once the deque holds kWindow values, the
 * point's distance from their mean is divided by their population deviation and scaled. The point
 * is then appended, and the oldest value is dropped.
 */
#include "tools/nab-eval/zscore_detector.h"

#include <algorithm>
#include <cmath>

namespace kestrune::nab_eval {
namespace {

constexpr double kScorePerDeviation = 25.0;
constexpr double kMaxScore = 100.0;

}  // namespace

double ZScoreDetector::ScoreNextPoint(const SeriesPoint& point) {
  double score = 0.0;
  if (previous_.size() == kWindow) {
    const auto [low, high] = std::minmax_element(previous_.begin(), previous_.end());
    // Equal values are tested as such: their computed deviation can come
    // out a rounding error above 0.
    if (*low != *high) {
      double sum = 0.0;
      for (const double v : previous_) sum += v;
      const double mean = sum / static_cast<double>(kWindow);
      double squares = 0.0;
      for (const double v : previous_) squares += (v - mean) * (v - mean);
      const double deviation = std::sqrt(squares / static_cast<double>(kWindow));
      if (deviation > 0.0) {
        // For example, mean 10, deviation 2 and value 16 give 25*6/2 = 75, while value 20 gives
        // 125, which is capped at 100.
        score = std::min(kMaxScore, kScorePerDeviation * std::fabs(point.value - mean) / deviation);
      }
    }
  }
  previous_.push_back(point.value);
  if (previous_.size() > kWindow) previous_.pop_front();
  return score;
}

}  // namespace kestrune::nab_eval
