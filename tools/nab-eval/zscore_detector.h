#pragma once

#include <cstddef>
#include <deque>

#include "tools/nab-eval/detector.h"

namespace kestrune::nab_eval {

// The trivial reference: each point is scored from the mean and population
// standard deviation of the previous 288 points (one day at 5-minute
// cadence; the point itself excluded) as min(100, 25 |z|), so 100 means
// |z| >= 4. It scores 0 before 288 points or when the previous points are
// all equal.
//
// Threading: one thread.
class ZScoreDetector final : public Detector {
 public:
  static constexpr std::size_t kWindow = 288;

  double ScoreNextPoint(const SeriesPoint& point) override;

 private:
  std::deque<double> previous_;
};

}  // namespace kestrune::nab_eval
