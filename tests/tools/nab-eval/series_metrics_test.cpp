// The figures read from a series' scores: raises, detections, delays, the
// probationary period, anomaly-free files and the NAB-style score.
#include "tools/nab-eval/series_metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/tools/nab-eval/nab_eval_test_support.h"
#include "tools/nab-eval/run_totals.h"

namespace kestrune::nab_eval {
namespace {

using testing::MakeSeries;
using testing::Spikes;
using Windows = std::vector<std::pair<std::size_t, std::size_t>>;

// 100 points: the probationary period is points 0..14.
constexpr std::size_t kPoints = 100;
constexpr double kHigh = 60.0;  // at level "50", not at "100"

// One score series with its label windows and the counts expected at level "50": high points raise
// only where a run of them starts after the probation, and a window counts only if it ends at or
// after the probation's end.
struct MetricCase {
  std::string name;
  std::vector<double> scores;
  Windows windows;
  int raises;
  int detected;
  int false_raises;
  int counted_windows;
  int excluded_windows;
  // Minutes from each detected window's first point to its first raise, at five minutes a point,
  // listed in the order the windows are given.
  std::vector<double> delays_minutes;

  friend void PrintTo(const MetricCase& c, std::ostream* os) { *os << c.name; }
};

class MetricCaseTest : public ::testing::TestWithParam<MetricCase> {};

// Points 0..14 never raise, and a high run whose first point lies there gives no raise at all,
// even where it reaches into a window; a raise at point 15 already counts.
TEST_P(MetricCaseTest, CountsRaisesDetectionsAndDelays) {
  const MetricCase& c = GetParam();
  const SeriesFigures figures = EvaluateSeries(MakeSeries(c.scores, c.windows), c.scores);
  // 15% of 100 points.
  EXPECT_EQ(figures.probation_points, 15u);
  EXPECT_EQ(figures.windows, c.counted_windows);
  EXPECT_EQ(figures.excluded_windows, c.excluded_windows);
  const LevelFigures& at50 = figures.at(AlarmLevel::above_50);
  EXPECT_EQ(at50.raises, c.raises);
  EXPECT_EQ(at50.detected, c.detected);
  EXPECT_EQ(at50.false_raises, c.false_raises);
  // Worked delays: a raise at 50 in window 40..50 lies 10 points in, which gives 50 minutes; a
  // raise at 15 in window 10..20 gives 25 minutes, measured from a window start that lies inside
  // the probation.
  EXPECT_EQ(at50.delays_minutes, c.delays_minutes);
  // 60 never reaches level "100".
  const LevelFigures& at100 = figures.at(AlarmLevel::at_100);
  EXPECT_EQ(at100.raises, 0);
  EXPECT_EQ(at100.detected, 0);
}

// Both ends of a window are inclusive: a raise at 50 detects 40..50, while one at 51 is false; a
// window 5..14 ends in the probation and is excluded, while 5..15 is counted.
INSTANTIATE_TEST_SUITE_P(
    Cases, MetricCaseTest,
    ::testing::Values(
        MetricCase{"RaiseBeforeWindowIsFalse", Spikes(kPoints, {20}, kHigh), {{40, 50}}, 1, 0, 1, 1, 0, {}},
        MetricCase{"RaiseAtWindowStartHasDelayZero", Spikes(kPoints, {40}, kHigh), {{40, 50}}, 1, 1, 0, 1, 0, {0.0}},
        MetricCase{"RaiseAtWindowEndCounts", Spikes(kPoints, {50}, kHigh), {{40, 50}}, 1, 1, 0, 1, 0, {50.0}},
        MetricCase{"RaiseAfterWindowIsFalse", Spikes(kPoints, {51}, kHigh), {{40, 50}}, 1, 0, 1, 1, 0, {}},
        MetricCase{"TwoRaisesInOneWindowDetectItOnce", Spikes(kPoints, {42, 45}, kHigh), {{40, 50}}, 2, 1, 0, 1, 0, {10.0}},
        MetricCase{"HighRunGivesOneRaise", Spikes(kPoints, {42, 43, 44, 45}, kHigh), {{40, 50}}, 1, 1, 0, 1, 0, {10.0}},
        MetricCase{"RaiseInProbationIsIgnored", Spikes(kPoints, {0, 5, 14}, kHigh), {{40, 50}}, 0, 0, 0, 1, 0, {}},
        // High from point 10 to 45: its edge is in probation, so the window
        // it reaches is not detected either.
        MetricCase{"HighRunFromProbationRaisesNothing",
                   Spikes(kPoints, {10, 11, 12, 13, 14, 15, 16, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29,
                                    30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 17, 18, 19},
                          kHigh),
                   {{40, 50}}, 0, 0, 0, 1, 0, {}},
        MetricCase{"RaiseAtFirstPointAfterProbationCounts", Spikes(kPoints, {15}, kHigh), {{10, 20}}, 1, 1, 0, 1, 0, {25.0}},
        MetricCase{"WindowEndingInProbationIsExcluded", Spikes(kPoints, {12, 60}, kHigh), {{5, 14}, {55, 65}}, 1, 1, 0, 1, 1, {25.0}},
        MetricCase{"WindowEndingAtProbationEndIsCounted", Spikes(kPoints, {}, kHigh), {{5, 15}}, 0, 0, 0, 1, 0, {}},
        MetricCase{"DelaysFollowWindowOrder", Spikes(kPoints, {72, 41}, kHigh), {{70, 80}, {40, 50}}, 2, 2, 0, 2, 0, {10.0, 5.0}}),
    [](const ::testing::TestParamInfo<MetricCase>& info) { return info.param.name; });

// Days run from the first point after the probation to the last: 85 points, so 84 steps of 300
// seconds. Recall is detected windows over counted windows (1 of 1), and precision is detecting
// raises over all raises (1 of 2).
TEST(SeriesMetricsTest, RatiosAndDays) {
  // One detection and one false raise over 84 five-minute steps after the
  // probation (7 hours).
  const std::vector<double> scores = Spikes(kPoints, {20, 45}, kHigh);
  const SeriesFigures figures = EvaluateSeries(MakeSeries(scores, {{40, 50}}), scores);
  EXPECT_DOUBLE_EQ(figures.days, 84.0 * 300.0 / 86400.0);
  const LevelFigures& at50 = figures.at(AlarmLevel::above_50);
  EXPECT_EQ(at50.recall, 1.0);
  EXPECT_EQ(at50.precision, 0.5);
  EXPECT_DOUBLE_EQ(*at50.false_alarms_per_day, 1.0 / figures.days);
  // Nothing at level "100": recall 0, precision without a denominator.
  const LevelFigures& at100 = figures.at(AlarmLevel::at_100);
  EXPECT_EQ(at100.recall, 0.0);
  // With no raise, precision has no value, while recall (0 of 1 window) and false alarms per day
  // (0 false raises) still have one.
  EXPECT_EQ(at100.precision, std::nullopt);
  EXPECT_EQ(at100.false_alarms_per_day, 0.0);
}

// Two isolated spikes at 100 are false raises at both levels, and with no window there is nothing
// for recall, precision or the score to be taken over.
TEST(SeriesMetricsTest, AnomalyFreeFileGivesFalseAlarmsPerDayOnly) {
  const std::vector<double> scores = Spikes(kPoints, {30, 60}, 100.0);
  const SeriesFigures figures = EvaluateSeries(MakeSeries(scores, {}), scores);
  for (AlarmLevel level : kAlarmLevels) {
    const LevelFigures& f = figures.at(level);
    EXPECT_EQ(f.false_raises, 2);
    EXPECT_EQ(f.recall, std::nullopt);
    EXPECT_EQ(f.precision, std::nullopt);
    EXPECT_EQ(f.nab_score, std::nullopt);
    EXPECT_DOUBLE_EQ(*f.false_alarms_per_day, 2.0 / figures.days);
    // Each detection before any window costs the false-positive weight.
    EXPECT_DOUBLE_EQ(f.nab_raw, -0.22);
  }
}

// Level "50" needs strictly more than 50, and level "100" takes 100 itself but not 99.999.
TEST(SeriesMetricsTest, LevelsReadScoresAboveFiftyAndAtHundred) {
  EXPECT_FALSE(IsAtLevel(50.0, AlarmLevel::above_50));
  EXPECT_TRUE(IsAtLevel(50.001, AlarmLevel::above_50));
  EXPECT_FALSE(IsAtLevel(99.999, AlarmLevel::at_100));
  EXPECT_TRUE(IsAtLevel(100.0, AlarmLevel::at_100));
}

// 15% of the points, rounded down and capped at 750: 6 points give 0 (0.9), 7 give 1 (1.05), 288
// give 43 (43.2), and 5000 or more give 750.
TEST(SeriesMetricsTest, ProbationIsFifteenPercentUpTo750Points) {
  EXPECT_EQ(ProbationPoints(0), 0u);
  EXPECT_EQ(ProbationPoints(6), 0u);
  EXPECT_EQ(ProbationPoints(7), 1u);
  EXPECT_EQ(ProbationPoints(288), 43u);
  EXPECT_EQ(ProbationPoints(5000), 750u);
  EXPECT_EQ(ProbationPoints(22000), 750u);
}

// Median takes unsorted input and has no value for an empty list; with four values it averages the
// middle two, 20 and 30, to 25.
TEST(SeriesMetricsTest, MedianTakesTheMiddleTwoOfAnEvenCount) {
  EXPECT_EQ(Median({}), std::nullopt);
  EXPECT_EQ(Median({30.0, 10.0, 20.0}), 20.0);
  EXPECT_EQ(Median({40.0, 10.0, 20.0, 30.0}), 25.0);
  EXPECT_EQ(Mean({10.0, 20.0, 60.0}), 30.0);
}

// The NAB-style score, computed by hand. sigma(y) = 2 / (1 + e^(5y)) - 1.
double Sigma(double y) { return 2.0 / (1.0 + std::exp(5.0 * y)) - 1.0; }

// Indices scoring 100 in a 100-point series with the one window 40..50, and the raw score expected
// at both levels.
struct NabCase {
  std::string name;
  std::vector<std::size_t> detections;
  double expected_raw;

  friend void PrintTo(const NabCase& c, std::ostream* os) { *os << c.name; }
};

class NabScoreTest : public ::testing::TestWithParam<NabCase> {};

// One window of 11 points, 40..50; a detector that finds it at its first
// point scores 100 and one that never finds it 0.
TEST_P(NabScoreTest, ScoresAsComputedByHand) {
  const NabCase& c = GetParam();
  const std::vector<double> scores = Spikes(kPoints, c.detections, 100.0);
  const SeriesFigures figures = EvaluateSeries(MakeSeries(scores, {{40, 50}}), scores);
  // Null is the raw score of a detector that never raises: -1 for the one missed window.
  const double null_score = -1.0;
  // A detection at the window's first point has all 11 points still ahead, so it scores
  // Sigma(-11/11).
  const double perfect = Sigma(-1.0);
  for (AlarmLevel level : kAlarmLevels) {
    const LevelFigures& f = figures.at(level);
    // At 40 points past the window, 0.11 * Sigma(4.0) differs from -0.11 by about 4.5e-10, so this
    // 1e-12 tolerance needs exactly the full weight there.
    EXPECT_NEAR(f.nab_raw, c.expected_raw, 1e-12);
    EXPECT_DOUBLE_EQ(f.nab_null, null_score);
    EXPECT_DOUBLE_EQ(f.nab_perfect, perfect);
    ASSERT_TRUE(f.nab_score);
    // For DetectedLateAndAgain this is 100 * (Sigma(-4/11) + 1) / (Sigma(-1) + 1).
    EXPECT_NEAR(*f.nab_score, 100.0 * (c.expected_raw - null_score) / (perfect - null_score), 1e-9);
  }
}

// A first detection at i inside the window scores Sigma(-(50 - i + 1) / 11): at 47, 4 of the 11
// points remain, so it scores Sigma(-4/11).
INSTANTIATE_TEST_SUITE_P(
    Cases, NabScoreTest,
    ::testing::Values(
        NabCase{"DetectedAtFirstPoint", {40}, Sigma(-1.0)},
        NabCase{"NeverDetected", {}, -1.0},
        // Only the first detection in a window scores.
        NabCase{"DetectedLateAndAgain", {47, 48, 49}, Sigma(-4.0 / 11.0)},
        NabCase{"DetectionBeforeFirstWindowCostsFalsePositiveWeight", {20, 40}, Sigma(-1.0) - 0.11},
        // After the window: 0.11 * sigma((i - e) / (w - 1)).
        NabCase{"DetectionAfterWindow", {40, 55}, Sigma(-1.0) + 0.11 * Sigma(5.0 / 10.0)},
        NabCase{"DetectionLongAfterWindowCostsTheFullWeight", {40, 90}, Sigma(-1.0) - 0.11},
        // Detections in the probationary period do not count.
        NabCase{"ProbationDetectionsIgnored", {3, 14}, -1.0}),
    [](const ::testing::TestParamInfo<NabCase>& info) { return info.param.name; });

TEST(NabScoreTest, ScoreIs100AtFirstPointAnd0WhenNeverDetected) {
  const std::vector<double> found = Spikes(kPoints, {40}, 100.0);
  const std::vector<double> missed = Spikes(kPoints, {}, 100.0);
  EXPECT_DOUBLE_EQ(*EvaluateSeries(MakeSeries(found, {{40, 50}}), found).at(AlarmLevel::at_100).nab_score,
                   100.0);
  EXPECT_DOUBLE_EQ(*EvaluateSeries(MakeSeries(missed, {{40, 50}}), missed).at(AlarmLevel::at_100).nab_score,
                   0.0);
}

// Only the two files with windows go into the level totals' files, windows, false raises and days;
// the anomaly-free file is reported through free_at, but its detections still add to the raw
// score.
TEST(RunTotalsTest, AddsFilesWithWindowsAndReportsAnomalyFreeFilesApart) {
  const std::vector<double> first = Spikes(kPoints, {20, 40}, 100.0);   // detected, one false
  const std::vector<double> second = Spikes(kPoints, {75}, 100.0);      // missed, one false
  const std::vector<double> quiet = Spikes(kPoints, {30, 31, 60}, 100.0);  // anomaly-free
  std::vector<SeriesFigures> files = {
      EvaluateSeries(MakeSeries(first, {{40, 50}}, "a/first.csv"), first),
      EvaluateSeries(MakeSeries(second, {{60, 70}}, "a/second.csv"), second),
      EvaluateSeries(MakeSeries(quiet, {}, "a/quiet.csv"), quiet),
  };
  const RunTotals totals = SumUp(files);
  // All three files have 100 points, so they share the same days.
  const double days = files[0].days;
  for (AlarmLevel level : kAlarmLevels) {
    const LevelTotals& t = totals.at(level);
    EXPECT_EQ(t.files, 2);
    EXPECT_EQ(t.windows, 2);
    EXPECT_EQ(t.detected, 1);
    EXPECT_EQ(t.false_raises, 2);
    EXPECT_DOUBLE_EQ(t.days, 2 * days);
    EXPECT_EQ(t.recall, 0.5);
    // One detecting raise out of three: 20 and 40 in the first file, and 75 after the second
    // file's window.
    EXPECT_EQ(t.precision, 1.0 / 3.0);
    // Two false raises over two files' days.
    EXPECT_DOUBLE_EQ(*t.false_alarms_per_day, 1.0 / days);
    // The only detection, at 40 in window 40..50, has delay 0.
    EXPECT_EQ(t.median_delay_minutes, 0.0);
    // Raw, null and perfect summed over every file, the anomaly-free one's
    // three false detections (two raises) included.
    const double raw = (Sigma(-1.0) - 0.11) + (-1.0 + 0.11 * Sigma(5.0 / 10.0)) + 3 * -0.11;
    // Null sums to -2 over the two windows and perfect to 2 * Sigma(-1); the anomaly-free file
    // adds to neither.
    EXPECT_NEAR(*t.nab_score, 100.0 * (raw + 2.0) / (2.0 * Sigma(-1.0) + 2.0), 1e-9);
    const AnomalyFreeTotals& free = totals.free_at(level);
    EXPECT_EQ(free.files, 1);
    EXPECT_EQ(free.false_raises, 2);
    EXPECT_DOUBLE_EQ(*free.false_alarms_per_day, 2.0 / days);
  }
}

// With only an anomaly-free file, the level totals count no file, so every ratio has no value,
// while the anomaly-free false alarms per day is 0 over positive days.
TEST(RunTotalsTest, NoCountedWindowLeavesRatiosNull) {
  const std::vector<double> quiet = Spikes(kPoints, {}, 100.0);
  const RunTotals totals = SumUp({EvaluateSeries(MakeSeries(quiet, {}), quiet)});
  const LevelTotals& t = totals.at(AlarmLevel::above_50);
  EXPECT_EQ(t.files, 0);
  EXPECT_EQ(t.recall, std::nullopt);
  EXPECT_EQ(t.precision, std::nullopt);
  EXPECT_EQ(t.false_alarms_per_day, std::nullopt);
  EXPECT_EQ(t.median_delay_minutes, std::nullopt);
  EXPECT_EQ(t.nab_score, std::nullopt);
  EXPECT_EQ(totals.free_at(AlarmLevel::above_50).false_alarms_per_day, 0.0);
}

}  // namespace
}  // namespace kestrune::nab_eval
