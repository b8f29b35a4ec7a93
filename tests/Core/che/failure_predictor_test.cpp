/*
 * Checks FailurePredictor, which grades a SMART reading into a FailurePrediction and passes
 * component metrics on to its engine. The disk table sends each reading through PredictDiskFailure
 * and compares every field, with the expected numbers traced in the case comments.
 * ShapeFailureProbability and EstimateHoursToFailure are checked on their own, limits and
 * fallbacks included. A log capture pins the lines written for each reading. The last test builds
 * two alike engines to show that PredictFailure answers from, and proposes through, the engine the
 * predictor was built with.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "Core/che/che_engine.h"
#include "Core/che/failure_predictor.h"
#include "tests/Core/che/che_test_support.h"

namespace Kestrune::CHE {
namespace {

using testing::CheLogCapture;
using testing::FreshEngine;

// A reading of reallocated, pending, uncorrectable, power-on hours,
// temperature and SSD life left.
SMARTData PredictorReading(std::int32_t reallocated, std::int32_t pending,
                           std::int32_t uncorrectable, std::int32_t hours,
                           std::int32_t temperature, std::int32_t ssd_life) {
  // Every other SMARTData field keeps its default; drive_model is not set here, and the table
  // expects the bare drive name as component_id for these readings.
  SMARTData data;
  data.reallocated_sectors = reallocated;
  data.pending_sectors = pending;
  data.uncorrectable_errors = uncorrectable;
  data.power_on_hours = hours;
  data.temperature = temperature;
  data.ssd_life_left = ssd_life;
  return data;
}

// One row of the disk table: a reading and the FailurePrediction fields expected from it. hours is
// time_to_failure_hours, rate is degradation_rate and mode is failure_mode. kind is 1 exactly in
// the rows with a risk factor, and every row with rate 0 expects 8760 hours, 365 days of 24.
struct PredictorDiskCase {
  std::string name;
  SMARTData data;
  std::int32_t kind;
  double probability;
  std::int32_t hours;
  double rate;
  std::string mode;
  std::vector<std::string> risk_factors;
  std::vector<std::string> warning_signs;
  std::size_t actions;  // a recommendation comes with them
  bool urgent;          // needs_attention and immediate_action
  bool critical;        // is_critical
};

TEST(FailurePredictorTest, GradesSmartReadings) {
  const std::string bad_sectors = "Bad sectors are increasing - mechanical failure likely";
  const std::string declining = "Disk health declining based on SMART metrics";
  const std::string early = "Early signs of sector degradation";
  const std::vector<std::string> elevated = {"Elevated reallocated sectors"};
  const std::vector<PredictorDiskCase> cases = {
      // health 0.994 (age factor 0.02 x 0.3), Weibull 0.2235: 1.006 x 0.2235
      {"healthy at 20000 h", PredictorReading(0, 0, 0, 20000, 35, 0),
       0, 0.2248594, 8760, 0, "", {}, {}, 0, false, false},
      {"SSD life 0 is not reported and scales nothing",
       PredictorReading(0, 0, 0, 20000, 35, 0),
       0, 0.2248594, 8760, 0, "", {}, {}, 0, false, false},
      // No age, no probability, whatever the counters below their limits say.
      {"0 h", PredictorReading(5, 10, 5, 0, 50, 5),
       0, 0, 8760, 0, "", {}, {}, 0, false, false},
      {"negative counters", PredictorReading(-100, -100, -100, -100, -100, -100),
       0, 0, 8760, 0, "", {}, {}, 0, false, false},
      // Critical lifts 0 to the floor of 0.7; health 0.4 loses 0.1 a day:
      // three days to 0.1. 0.7 is not above 0.7, so no replacement yet.
      {"60 reallocated at 0 h", PredictorReading(60, 0, 0, 0, 35, 0),
       1, 0.7, 72, 0.1, bad_sectors, {"Critical reallocated sectors count: 60"}, elevated, 2,
       false, false},
      // A warning only lifts to 0.3, which asks for nothing.
      {"50 reallocated", PredictorReading(50, 0, 0, 0, 0, 0),
       0, 0.3, 8760, 0, early, {}, elevated, 0, false, false},
      {"6 uncorrectable", PredictorReading(0, 0, 6, 0, 0, 0),
       1, 0.7, 720, 0.01, "Uncorrectable errors - immediate backup required",
       {"Critical uncorrectable errors: 6"}, {}, 2, false, false},
      // The factors -0.2 and -1 multiply to a positive 0.2 (a hair below in
      // doubles): ten days at 0.01 a day, truncated.
      {"60 pending and 20 uncorrectable", PredictorReading(0, 60, 20, 0, 0, 0),
       1, 0.7, 239, 0.01, "Pending sectors indicate potential data loss",
       {"Critical pending sectors: 60", "Critical uncorrectable errors: 20"}, {}, 2, false, false},
      // Health -0.2 is limited to 0 and estimated from 0.1: the least hour.
      {"60 pending", PredictorReading(0, 60, 0, 0, 0, 0),
       1, 0.7, 1, 0.01, "Pending sectors indicate potential data loss",
       {"Critical pending sectors: 60"}, {}, 2, true, false},
      {"SSD life 3", PredictorReading(0, 0, 0, 0, 0, 3),
       1, 0.7, 1, 0.01, "SSD wear level critical - replacement needed",
       {"SSD life critically low: 3%"}, {}, 2, true, false},
      {"51 degrees", PredictorReading(0, 0, 0, 0, 51, 0),
       0, 0, 8760, 0, "Temperature-related stress detected", {}, {"High operating temperature"},
       0, false, false},
      // No reading gives exactly 0.5; these are the ages on either side.
      {"just under 0.5", PredictorReading(0, 0, 0, 38936, 0, 0),
       0, 0.4999907, 8760, 0, declining, {}, {}, 2, false, false},
      {"just over 0.5", PredictorReading(0, 0, 0, 38937, 0, 0),
       0, 0.5000041, 2145, 0.01, declining, {}, {}, 2, false, false},
      // Age past its reference drives the health to 0.18; the probability
      // is not capped at 1.
      {"old and worn", PredictorReading(40, 0, 0, 100000, 0, 0),
       0, 1.7157858, 22, 0.08, early, {}, elevated, 3, true, true},
  };
  FreshEngine fresh;
  // One predictor serves every row; the first two rows pass the same reading and expect the same
  // result, so no prediction may depend on earlier calls.
  FailurePredictor predictor(*fresh.engine);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FailurePrediction p = predictor.PredictDiskFailure(c.data, "C:");
    EXPECT_EQ(p.component_id, "C:");
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_NEAR(p.failure_probability, c.probability, 1e-7);
    // Every row expects a confidence of exactly 0.8, whatever the reading.
    EXPECT_EQ(p.confidence, 0.8);
    EXPECT_EQ(p.time_to_failure_hours, c.hours);
    EXPECT_EQ(p.degradation_rate, c.rate);
    EXPECT_EQ(p.failure_mode, c.mode);
    EXPECT_EQ(p.risk_factors, c.risk_factors);
    EXPECT_EQ(p.warning_signs, c.warning_signs);
    EXPECT_EQ(p.recommendation, c.actions > 0 ? "Backup critical data immediately" : "");
    // The expected actions are this list cut to the row's count. Rows with actions ask for
    // diagnostics and cables, and only the old and worn row, with probability 1.72 and so above
    // 0.7, also asks for replacement.
    std::vector<std::string> actions = {"Run full disk diagnostics",
                                        "Check disk cables and connections",
                                        "Replace drive as soon as possible"};
    actions.resize(c.actions);
    EXPECT_EQ(p.recommendations, actions);
    // Both flags follow one expected value; the rows that set it expect 1, 1 and 22 hours to
    // failure, and every other row expects 72 or more.
    EXPECT_EQ(p.needs_attention, c.urgent);
    EXPECT_EQ(p.immediate_action, c.urgent);
    EXPECT_EQ(p.is_critical, c.critical);
  }

  SMARTData with_model;
  with_model.drive_model = "Model X";
  // A set drive_model is appended in parentheses to the name the caller passes.
  EXPECT_EQ(predictor.PredictDiskFailure(with_model, "D:").component_id, "D: (Model X)");
}

TEST(FailurePredictorTest, ShapeAndTimeEstimate) {
  struct Shape {
    double ratio, expected;
  };
  for (const auto& s : std::vector<Shape>{
           {0, 0.1}, {0.025, 0.05}, {0.05, 0.02}, {0.79, 0.02}, {0.8, 0.02}, {1.0, 0.82},
           {1.2, 3.22}}) {
    SCOPED_TRACE(s.ratio);
    // Hours are passed as a fraction of an 87600-hour reference. The expected values fall from 0.1
    // at age 0 to a flat 0.02 from 0.05 to 0.8, then reach 0.82 at the reference and 3.22 past it,
    // with no cap at 1.
    EXPECT_NEAR(ShapeFailureProbability(s.ratio * 87600, 87600), s.expected, 1e-12);
  }

  struct Estimate {
    double health, rate;
    std::int32_t hours;
  };
  // The in-range rows fit (health - 0.1) / rate days times 24, truncated, with the rate held
  // between 0.001 and 0.5 a day and the result between 1 and 17520 hours. For example, 1.0 at 0.01
  // is 0.9 / 0.01 = 90 days = 2160 hours.
  for (const auto& e : std::vector<Estimate>{
           {1.0, 0.01, 2160},      // 90 days
           {0.5, 0.002, 4800},
           {1.0, 0.001, 17520},    // 900 days, limited to two years
           {1.0, 0.0001, 17520},   // the rate counts as at least 0.001
           {1.0, 5.0, 43},         // and at most 0.5: 1.8 days
           {0.1, 0.01, 1},         // nothing left: 0.04 days, at least an hour
           {1.0, 0.0, 720}, {1.0, -1.0, 720}, {1.01, 0.01, 720}, {0.0, 0.01, 720},
           {std::numeric_limits<double>::quiet_NaN(), 0.01, 720},
           {1.0, std::numeric_limits<double>::quiet_NaN(), 720}}) {
    SCOPED_TRACE(::testing::Message() << e.health << " " << e.rate);
    // Each invalid input listed (a zero or negative rate, health of 0 or 1.01, or a NaN) gives 720
    // hours rather than being clamped.
    EXPECT_EQ(EstimateHoursToFailure(e.health, e.rate), e.hours);
  }
}

// The values block is written on every call, each counter beside its critical limit, and a
// CRITICAL line follows only for a counter strictly above its limit. Despite the DEBUG tag, every
// line is logged at INFO.
TEST(FailurePredictorTest, LogsTheReadingAndEachCriticalCounter) {
  FreshEngine fresh;
  FailurePredictor predictor(*fresh.engine);
  const std::vector<std::string> expected = {
      "[CHE DEBUG] Disk D: SMART values:",
      "  - Reallocated sectors: 60 (critical threshold: 50)",
      "  - Pending sectors: 11 (critical threshold: 10)",
      "  - Uncorrectable errors: 6 (critical threshold: 5)",
      "  - Temperature: -3C",
      "  - Power on hours: 123456",
      "  - SSD life left: 3%",
      "[CHE DEBUG] CRITICAL: Reallocated sectors exceed threshold!",
      "[CHE DEBUG] CRITICAL: Pending sectors exceed threshold!",
      "[CHE DEBUG] CRITICAL: Uncorrectable errors exceed threshold!",
  };
  {
    CheLogCapture log;
    const FailurePrediction p =
        predictor.PredictDiskFailure(PredictorReading(60, 11, 6, 123456, -3, 3), "D:");
    EXPECT_EQ(log.Lines(), expected);
    for (const auto& line : expected) EXPECT_EQ(log.LevelOf(line), LogLevel::INFO) << line;
    // Risk factors keep the log's counter order, with the low SSD life after them.
    EXPECT_EQ(p.risk_factors,
              (std::vector<std::string>{"Critical reallocated sectors count: 60",
                                        "Critical pending sectors: 11",
                                        "Critical uncorrectable errors: 6",
                                        "SSD life critically low: 3%"}));
  }
  {
    // At the thresholds: the values only.
    CheLogCapture log;
    predictor.PredictDiskFailure(PredictorReading(50, 10, 5, 0, 0, 0), "E:");
    const auto lines = log.Lines();
    // At the limits, only the header and six value lines are written, seven in all.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "[CHE DEBUG] Disk E: SMART values:");
    EXPECT_EQ(lines[1], "  - Reallocated sectors: 50 (critical threshold: 50)");
    EXPECT_EQ(lines[6], "  - SSD life left: 0%");
  }
}

// Both engines get the same setup. So a difference between going through FailurePredictor and
// calling PredictFailureIntelligent directly could only come from the predictor using another
// engine.
TEST(FailurePredictorTest, ComponentPredictionsAreItsEnginesOwn) {
  // Two engines alike, both with a trained LSTM, which an untrained
  // process-wide engine would not have (it would answer 0.28).
  FreshEngine through;
  FreshEngine direct;
  for (FreshEngine* fresh : {&through, &direct}) {
    CHEEngineTestPeer::SetLstmProcessedSamples(*fresh->engine, 1);
    fresh->PassHold();
  }
  StateMetrics hot;
  hot.cpu_temperature = 90.1;
  FailurePredictor predictor(*through.engine);
  const FailurePrediction a = predictor.PredictFailure(hot, "CPU");
  const FailurePrediction b = direct.engine->PredictFailureIntelligent(hot, "CPU");
  EXPECT_NEAR(a.failure_probability, 0.4, 1e-12);
  EXPECT_EQ(a.failure_probability, b.failure_probability);
  EXPECT_EQ(a.confidence, b.confidence);
  EXPECT_EQ(a.component_id, b.component_id);
  EXPECT_EQ(a.time_to_failure_hours, b.time_to_failure_hours);
  EXPECT_EQ(a.warning_signs, b.warning_signs);
  EXPECT_EQ(a.risk_factors, b.risk_factors);
  // Its engine made the proposal.
  EXPECT_EQ(through.Proposals().size(), 1u);
  // The direct engine also holds exactly one, so the predictor path adds no extra proposal.
  EXPECT_EQ(direct.Proposals().size(), 1u);
}

}  // namespace
}  // namespace Kestrune::CHE
