#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "Core/che/lstm_network.h"
#include "tools/nab-eval/detector.h"
#include "tools/nab-eval/replay_clock.h"
#include "tools/nab-eval/training_schedule.h"

namespace kestrune::nab_eval {

// The analysis engine's LSTM detector (configured as the engine configures
// it) fed one series as the engine feeds it: per point, the engine's
// training schedule, then the score, then on every 50th point that scored
// 50 or below the sample for training. The value is scaled to CPU usage
// over the probationary period's range; every other figure is 0.
//
// The detector runs on a replay clock, and every training run is awaited
// before the next point, so a series gives the same scores on any machine
// and under any load. Weights come from a seed made of the run's seed and
// the series' name.
//
// Threading: one thread drives it; the training threads it starts are
// awaited and joined before it is destroyed.
class LstmDetector final : public Detector {
 public:
  explicit LstmDetector(const SeriesSetup& setup);
  ~LstmDetector() override;

  double ScoreNextPoint(const SeriesPoint& point) override;
  bool HasTrainedModel() const override;
  bool SaveModel(const std::filesystem::path& path) override;

  // The seed of the detector's weights for a run seed and a series name.
  static std::uint32_t SeedFor(std::uint64_t seed, const std::string& file);

 private:
  // Blocks until every run started so far has ended.
  void AwaitRuns();

  const double offset_;
  const double span_;
  ReplayClock clock_;
  TrainingSchedule schedule_;
  std::int64_t samples_ = 0;

  std::mutex runs_mutex_;
  std::condition_variable runs_done_;
  int runs_started_ = 0;   // guarded by runs_mutex_
  int runs_finished_ = 0;  // guarded by runs_mutex_

  // Last: destroyed (and its training thread joined) before the members
  // that thread touches.
  Kestrune::CHE::LSTMNetwork network_;
};

}  // namespace kestrune::nab_eval
