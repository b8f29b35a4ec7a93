// Series whose stamps go back (a clock set back by an hour and running on,
// a repeat, a step back on the last line), read from small files and scored:
// the points stay in file order, the windows hold the points by stamp, and
// the days count only the time the stamps ran forward.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/tools/nab-eval/nab_eval_test_support.h"
#include "tools/nab-eval/data_set.h"
#include "tools/nab-eval/series_metrics.h"
#include "tools/nab-eval/stamp.h"

namespace kestrune::nab_eval {
namespace {

using kestrune::testing::TempDir;
using kestrune::testing::WriteFile;
using testing::kFirstSeconds;

constexpr double kBackStepHigh = 60.0;  // at level "50", not at "100"
constexpr double kMinutesPerDay = 1440.0;

// Minutes from 2014-04-01 00:00:00, first to last by step, both included.
std::vector<int> MinutesRun(int first, int last, int step = 5) {
  std::vector<int> minutes;
  for (int m = first; m <= last; m += step) minutes.push_back(m);
  return minutes;
}

std::vector<int> Joined(std::vector<int> head, const std::vector<int>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

std::string StampAtMinute(int minute) {
  return FormatStamp(kFirstSeconds + static_cast<std::int64_t>(minute) * 60);
}

struct BackStepCase {
  std::string name;
  std::vector<int> minutes;        // the file's lines, in order
  int window_first = 0;            // the one label window, in minutes
  int window_last = 0;
  std::vector<std::size_t> high;   // lines scoring 60, by index
  std::size_t stamps_back = 0;
  int raises = 0;
  int detected = 0;
  int false_raises = 0;
  std::vector<double> delays_minutes;
  double forward_minutes = 0.0;    // from the probation's end on
  double nab_raw = 0.0;

  friend void PrintTo(const BackStepCase& c, std::ostream* os) { *os << c.name; }
};

class StampsGoingBackTest : public ::testing::TestWithParam<BackStepCase> {};

TEST_P(StampsGoingBackTest, ReadsInFileOrderAndCountsByStamp) {
  const BackStepCase& c = GetParam();
  TempDir dir;
  std::string csv = "timestamp,value\n";
  for (const int minute : c.minutes) csv += StampAtMinute(minute) + ",1\n";
  WriteFile(dir / "data" / "c" / "n.csv", csv);
  WriteFile(dir / "combined_windows.json", "{\"c/n.csv\": [[\"" + StampAtMinute(c.window_first) + "\", \"" +
                                               StampAtMinute(c.window_last) + ".000000\"]]}");

  std::variant<DataSet, InputError> read = ReadDataSet(dir.path());
  ASSERT_TRUE(std::holds_alternative<DataSet>(read)) << std::get<InputError>(read).ToString();
  const Series& series = std::get<DataSet>(read).series.at(0);
  ASSERT_EQ(series.points.size(), c.minutes.size());
  for (std::size_t i = 0; i < c.minutes.size(); ++i) {
    EXPECT_EQ(series.points[i].stamp, StampAtMinute(c.minutes[i])) << "line " << i + 2;
  }
  EXPECT_EQ(series.stamps_back, c.stamps_back);

  std::vector<double> scores(series.points.size(), 0.0);
  for (const std::size_t i : c.high) scores.at(i) = kBackStepHigh;
  const SeriesFigures figures = EvaluateSeries(series, scores);
  EXPECT_EQ(figures.stamps_back, c.stamps_back);
  EXPECT_EQ(figures.windows, 1);
  EXPECT_EQ(figures.excluded_windows, 0);
  EXPECT_DOUBLE_EQ(figures.days, c.forward_minutes / kMinutesPerDay);
  const LevelFigures& at50 = figures.at(AlarmLevel::above_50);
  EXPECT_EQ(at50.raises, c.raises);
  EXPECT_EQ(at50.detected, c.detected);
  EXPECT_EQ(at50.false_raises, c.false_raises);
  EXPECT_EQ(at50.delays_minutes, c.delays_minutes);
  EXPECT_NEAR(at50.nab_raw, c.nab_raw, 1e-12);
  EXPECT_EQ(figures.at(AlarmLevel::at_100).raises, 0);
}

// Minutes 0..120, then the clock set back an hour to 60 and running on to
// 120 again: lines 0..24 and 25..37; the probation is lines 0..4 (5 of 38),
// so the days run from minute 25: 95 minutes, the step back, 60 more.
const std::vector<int> kHourBack = Joined(MinutesRun(0, 120), MinutesRun(60, 120));
constexpr double kHourBackForward = 155.0;

INSTANTIATE_TEST_SUITE_P(
    Cases, StampsGoingBackTest,
    ::testing::Values(
        // Window 30..40 (lines 6..8) lies before the hour replayed: a raise
        // at line 7 detects it, the raise on the step back is false and far
        // beyond it.
        BackStepCase{"HourBackOutsideTheWindow", kHourBack, 30, 40, {7, 25}, 1, 2, 1, 1, {5.0},
                     kHourBackForward, NabSigmoid(-2.0 / 3.0) - kNabFalsePositiveWeight},
        // Window 50..130 holds lines 10..37 on both sides of the step. The
        // first raise in file order (line 22, minute 110) gives the delay,
        // although line 27 (minute 70) has the earlier stamp; 16 of the
        // window's 28 points lie from line 22 on.
        BackStepCase{"HourBackInsideTheWindow", kHourBack, 50, 130, {22, 27}, 1, 2, 1, 0, {60.0},
                     kHourBackForward, NabSigmoid(-16.0 / 28.0)},
        // Window 100..105 is passed twice: lines 20, 21 and again 33, 34.
        // The raise on the step back (line 25) is false, 4 lines after the
        // window's line 21; the raise at line 34 detects the window with
        // one of its 4 points left.
        BackStepCase{"HourBackIntoAWindowPassedBefore", kHourBack, 100, 105, {25, 34}, 1, 2, 1, 1, {5.0},
                     kHourBackForward,
                     NabSigmoid(-1.0 / 4.0) + kNabFalsePositiveWeight * NabSigmoid(4.0 / 3.0)},
        // Minute 60 logged twice (lines 12, 13): not a step back. The
        // probation is lines 0..2, so the days run from minute 15 to 120.
        BackStepCase{"RepeatedStamp", Joined(MinutesRun(0, 60), MinutesRun(60, 120)), 60, 60, {13}, 0, 1, 1,
                     0, {0.0}, 105.0, NabSigmoid(-1.0 / 2.0)},
        // The last line steps back an hour, to minute 35, into window
        // 30..40 (lines 6..8 and 20). The step adds no time: the days run
        // from minute 15 to 95.
        BackStepCase{"StepBackOnTheLastLine", Joined(MinutesRun(0, 95), {35}), 30, 40, {20}, 1, 1, 1, 0,
                     {5.0}, 80.0, NabSigmoid(-1.0 / 4.0)},
        // One-minute lines 0..59, then the last line an hour back, at
        // minute -1, into a window that ends before the probation's end
        // (line 9, minute 9): that scored line still counts the window.
        BackStepCase{"StepBackOnTheLastLineIntoAWindowBeforeTheProbation", Joined(MinutesRun(0, 59, 1), {-1}),
                     -5, 2, {60}, 1, 1, 1, 0, {4.0}, 50.0, NabSigmoid(-1.0 / 4.0)}),
    [](const ::testing::TestParamInfo<BackStepCase>& info) { return info.param.name; });

// Stamps that go back within a second count too; a repeat does not.
TEST(StampsGoingBackReadTest, FractionsOfASecondCount) {
  TempDir dir;
  WriteFile(dir / "data" / "c" / "n.csv",
            "timestamp,value\r\n2014-04-01 00:00:00.5,1\r\n2014-04-01 00:00:00.25,2\r\n"
            "2014-04-01 00:00:00.25,3\r\n2014-04-01 00:00:01,4\r\n");
  WriteFile(dir / "combined_windows.json", "{\"c/n.csv\": []}");
  std::variant<DataSet, InputError> read = ReadDataSet(dir.path());
  ASSERT_TRUE(std::holds_alternative<DataSet>(read)) << std::get<InputError>(read).ToString();
  const Series& series = std::get<DataSet>(read).series.at(0);
  EXPECT_EQ(series.stamps_back, 1u);
  ASSERT_EQ(series.points.size(), 4u);
  EXPECT_EQ(series.points[1].stamp, "2014-04-01 00:00:00.25");
  EXPECT_EQ(series.points[3].value, 4.0);
}

}  // namespace
}  // namespace kestrune::nab_eval
