#pragma once

#include <cstdint>

namespace kestrune::nab_eval {

// The analysis engine's LSTM training schedule, replayed per sample: from
// sample 100 on, every 30th sample checks; the first check attempts a start,
// later ones when 300 (below sample 1000), 500 (below 5000) or 800 samples
// have passed since the last start. An attempt is made only while the
// detector is not training. With checks every 30 samples the starts fall at
// 120, then 300, 510 or 810 samples apart.
//
// Threading: one thread.
class TrainingSchedule {
 public:
  // Whether sample n (counting from 1) attempts a start; `training` tells
  // whether the detector is training now.
  bool AttemptAt(std::int64_t n, bool training);

 private:
  bool first_attempted_ = false;
  std::int64_t last_start_ = 0;
};

}  // namespace kestrune::nab_eval
