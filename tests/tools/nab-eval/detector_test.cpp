// The detectors under evaluation: the engine's training schedule replayed,
// the replay clock, the reference z-score rule and the LSTM detector's
// seeding and replay.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "Core/platform/base/manual_reset_event.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/nab-eval/nab_eval_test_support.h"
#include "tools/nab-eval/detector.h"
#include "tools/nab-eval/lstm_detector.h"
#include "tools/nab-eval/replay_clock.h"
#include "tools/nab-eval/training_schedule.h"
#include "tools/nab-eval/zscore_detector.h"

namespace kestrune::nab_eval {
namespace {

using testing::MakeSeries;

// Feeds samples 1..upto to a fresh TrainingSchedule, passing busy only at busy_at, and returns the
// samples where an attempt started. The default of -1 never matches.
std::vector<std::int64_t> Attempts(std::int64_t upto, std::int64_t busy_at = -1) {
  TrainingSchedule schedule;
  std::vector<std::int64_t> attempts;
  for (std::int64_t n = 1; n <= upto; ++n) {
    if (schedule.AttemptAt(n, n == busy_at)) attempts.push_back(n);
  }
  return attempts;
}

// The expected list starts at 120, then steps by 300 twice (to 420 and 720), by 510 eight times
// (up to 4800), then by 810 (to 5610).
TEST(TrainingScheduleTest, StartsAt120ThenEvery300Or510Or810Samples) {
  EXPECT_EQ(Attempts(6000), (std::vector<std::int64_t>{120, 420, 720, 1230, 1740, 2250, 2760, 3270,
                                                        3780, 4290, 4800, 5610}));
}

// Busy at 120 gives no attempt there. The next attempts fall at 300 and 600, 300 samples apart.
TEST(TrainingScheduleTest, FirstCheckWhileTrainingWaitsForTheInterval) {
  // The first check is spent while the detector trains; the next start
  // needs 300 samples since "never" (sample 0).
  EXPECT_EQ(Attempts(700, 120), (std::vector<std::int64_t>{300, 600}));
}

// WallNow must read exactly the seconds that were set. Waiting on a never-set event with this
// clock returns false, and SleepFor returns as well; both together must take under 1 s of real
// time, although each asks for 5 s.
TEST(ReplayClockTest, ReadsThePointsStampAndEndsWaitsAtOnce) {
  ReplayClock clock;
  clock.SetSeconds(testing::kFirstSeconds);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(clock.WallNow()), testing::kFirstSeconds);
  kestrune::platform::ManualResetEvent never_set;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(never_set.WaitFor(std::chrono::seconds(5), clock));
  clock.SleepFor(std::chrono::seconds(5));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  kestrune::platform::ManualResetEvent set;
  set.Set();
  // A waited event that is already set still reports true.
  EXPECT_TRUE(set.WaitFor(std::chrono::seconds(5), clock));
}

// Scores the values in order with one detector. MakeSeries only supplies the stamps the points
// need.
std::vector<double> ZScores(const std::vector<double>& values) {
  ZScoreDetector detector;
  const Series series = MakeSeries(values, {});
  std::vector<double> scores;
  for (const SeriesPoint& point : series.points) scores.push_back(detector.ScoreNextPoint(point));
  return scores;
}

TEST(ZScoreDetectorTest, ScoresFromThePrevious288Points) {
  // Alternating 0 and 2: mean 1, population deviation 1.
  std::vector<double> values;
  for (int i = 0; i < 288; ++i) values.push_back(i % 2 == 0 ? 0.0 : 2.0);
  values.push_back(5.0);  // z = 4
  const std::vector<double> scores = ZScores(values);
  // Scores stay 0 until 288 earlier points exist.
  for (int i = 0; i < 288; ++i) ASSERT_EQ(scores[i], 0.0) << "before 288 points, at " << i;
  EXPECT_DOUBLE_EQ(scores[288], 100.0);

  struct Case {
    double value;
    double score;
  };
  // With mean 1 and deviation 1, the values give z of 0, 1, 2, 3 and 29. The expected scores 0,
  // 25, 50, 75 and 100 are 25 per unit of |z|, capped at 100.
  for (const Case c : {Case{1.0, 0.0}, Case{2.0, 25.0}, Case{-1.0, 50.0}, Case{4.0, 75.0}, Case{30.0, 100.0}}) {
    std::vector<double> with = values;
    with.back() = c.value;
    EXPECT_DOUBLE_EQ(ZScores(with)[288], c.score) << c.value;
  }
}

TEST(ZScoreDetectorTest, EqualPreviousPointsScoreZero) {
  // 0.1 repeated: its computed mean is not exactly 0.1.
  std::vector<double> values(288, 0.1);
  values.push_back(50.0);
  values.push_back(0.1);
  const std::vector<double> scores = ZScores(values);
  // Equal earlier points score 0 even against a far-off value, despite rounding in their computed
  // mean.
  EXPECT_EQ(scores[288], 0.0);
  // The window now holds one other value.
  EXPECT_GT(scores[289], 0.0);
}

// 15% of 100 points gives a probation of points 0..14. The minimum 2 and maximum 9 come from
// inside it, while 100 at index 15 lies outside and is ignored.
TEST(SeriesSetupTest, RangeIsTakenOverTheProbationaryPeriod) {
  // 100 points: probation 0..14.
  std::vector<double> values(100, 5.0);
  values[3] = 2.0;
  values[14] = 9.0;
  values[15] = 100.0;
  const SeriesSetup setup = MakeSeriesSetup(MakeSeries(values, {}, "c/n.csv"), 7);
  EXPECT_EQ(setup.file, "c/n.csv");
  EXPECT_EQ(setup.seed, 7u);
  EXPECT_EQ(setup.probation_points, 15u);
  EXPECT_EQ(setup.probation_min, 2.0);
  EXPECT_EQ(setup.probation_max, 9.0);
}

// Equal inputs give equal seeds, and changing either the run seed or the file name changes the
// seed.
TEST(LstmDetectorTest, SeedDependsOnRunSeedAndSeriesNameOnly) {
  EXPECT_EQ(LstmDetector::SeedFor(1, "a/b.csv"), LstmDetector::SeedFor(1, "a/b.csv"));
  EXPECT_NE(LstmDetector::SeedFor(1, "a/b.csv"), LstmDetector::SeedFor(2, "a/b.csv"));
  EXPECT_NE(LstmDetector::SeedFor(1, "a/b.csv"), LstmDetector::SeedFor(1, "a/c.csv"));
}

// 200 points: the engine's schedule trains once, at point 120, and every
// run is awaited, so two detectors of the same seed and name give the same
// scores bit for bit.
TEST(LstmDetectorTest, ReplaysTheSameScoresAndTrainsOnSchedule) {
  std::vector<double> values;
  for (int i = 0; i < 200; ++i) values.push_back(50.0 + 10.0 * std::sin(i / 10.0));
  const Series series = MakeSeries(values, {}, "synthetic/wave.csv");
  const auto replay = [&](const std::string& file, std::size_t count, std::vector<double>& scores) {
    SeriesSetup setup = MakeSeriesSetup(series, 3);
    setup.file = file;
    auto detector = MakeDetector(DetectorKind::lstm, setup);
    for (std::size_t i = 0; i < count; ++i) {
      scores.push_back(detector->ScoreNextPoint(series.points[i]));
      // At 119 scores no model exists yet, because the schedule's first attempt falls at sample
      // 120.
      if (scores.size() == 119) {
        EXPECT_FALSE(detector->HasTrainedModel());
      }
    }
    return detector;
  };
  std::vector<double> first;
  std::vector<double> second;
  std::vector<double> other_name;
  // Only the first replay's detector is kept, so it can be saved below.
  auto detector = replay(series.file, series.points.size(), first);
  replay(series.file, series.points.size(), second);
  // Other weights score differently from the first point on.
  replay("synthetic/other.csv", 10, other_name);
  EXPECT_EQ(first, second);
  EXPECT_NE(std::vector<double>(first.begin(), first.begin() + 10), other_name);
  for (const double score : first) {
    EXPECT_GE(score, 0.0);
    EXPECT_LE(score, 100.0);
  }
  ASSERT_TRUE(detector->HasTrainedModel());
  kestrune::testing::TempDir dir;
  ASSERT_TRUE(detector->SaveModel(dir / "wave.lstm_model.dat"));
  // The saved file must have exactly this size, the same figure the tool test expects of an LSTM
  // model file.
  EXPECT_EQ(std::filesystem::file_size(dir / "wave.lstm_model.dat"), 763876u);
}

// Parsing is case-sensitive: "LSTM" gives nullopt.
TEST(DetectorKindTest, NamesRoundTrip) {
  EXPECT_EQ(ParseDetectorKind("lstm"), DetectorKind::lstm);
  EXPECT_EQ(ParseDetectorKind("zscore"), DetectorKind::zscore);
  EXPECT_EQ(ParseDetectorKind("LSTM"), std::nullopt);
  EXPECT_EQ(DetectorName(DetectorKind::zscore), "zscore");
}

}  // namespace
}  // namespace kestrune::nab_eval
