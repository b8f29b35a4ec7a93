// The benchmark's results file and the score's round-trip text.
#include "tools/nab-eval/results_file.h"

#include <gtest/gtest.h>

#include <charconv>
#include <string>

#include "tests/tools/nab-eval/nab_eval_test_support.h"

namespace kestrune::nab_eval {
namespace {

// Scores are written divided by 100 in their shortest form (50 gives 0.5, 12.5 gives 0.125), and
// the window {1, 2} labels both of its ends 1.
TEST(ResultsFileTest, OneRowPerPointWithStampValueScoreAndLabel) {
  Series series = testing::MakeSeries({1.0, 2.0, 3.0, 4.0}, {{1, 2}}, "c/n.csv");
  series.points[0].value_text = "1.50";  // written as read
  // Rows are five minutes apart, and a point with no value text of its own comes out with six
  // decimals.
  EXPECT_EQ(ResultsFileText(series, {0.0, 50.0, 100.0, 12.5}),
            "timestamp,value,anomaly_score,label\n"
            "2014-04-01 00:00:00,1.50,0,0\n"
            "2014-04-01 00:05:00,2.000000,0.5,1\n"
            "2014-04-01 00:10:00,3.000000,1,1\n"
            "2014-04-01 00:15:00,4.000000,0.125,0\n");
}

TEST(ResultsFileTest, ScoreTextRoundTrips) {
  for (const double score : {0.0, 100.0, 33.3, 1.0 / 3.0, 99.99999999999999, 1e-10}) {
    const std::string text = ResultsScoreText(score);
    double back = 0.0;
    std::from_chars(text.data(), text.data() + text.size(), back);
    // Equality is exact, so the text must hold enough digits for (1/3)/100 to read back bit for
    // bit; if parsing fails, back stays 0.0 and every nonzero score fails.
    EXPECT_EQ(back, score / 100.0) << text;
  }
}

}  // namespace
}  // namespace kestrune::nab_eval
