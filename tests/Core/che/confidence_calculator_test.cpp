/*
 * Checks the confidence calculator's weighting, grading and explanation texts against a table of
 * five-model score sets. It then checks the defaults reported by the calculator's config and by
 * the ensemble voter. Finally it checks that the degradation scorer returns the same health report
 * as the engine it is built on. Each test builds its own objects, so no test depends on another's
 * state.
 */
#include "Core/che/confidence_calculator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>
#include <string>
#include <vector>

#include "Core/che/che_engine.h"
#include "Core/che/degradation_scorer.h"
#include "Core/che/ensemble_voter.h"
#include "tests/support/fake_clock.h"

namespace Kestrune::CHE {
namespace {

// The five scores are weighted 0.25, 0.2, 0.2, 0.15 and 0.2 in order, which sum to 1, so five
// scores of 100 give 100. For example, {120, 100, 100, 0, 100} gives 30 + 20 + 20 + 20 = 90. A
// negative sum such as -25 + 10 = -15 comes out as 0, and so does a NaN sum. Scores of zero, below
// zero or NaN do not count as contributing, and inputs in 0..1 are not rescaled.
TEST(ConfidenceCalculatorTest, WeightsGradesAndExplains) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    ModelScores scores;
    double overall;
    std::int32_t contributing;
    bool meets;
    std::string level;
    std::string explanation;
  };
  // The levels start at 90, 75, 50 and 25 (Very High, High, Medium, Low), as the rows at exactly
  // those values show, and meets_threshold needs at least 75. The explanation also weighs how many
  // models contribute. One model at 100 only earns the minor-deviation text, three at 95 the
  // significant one and four at 90 the critical one, while five models at 1 still read as normal.
  const std::vector<Case> cases = {
      {"all zero", {0, 0, 0, 0, 0}, 0.0, 0, false, "Very Low", "System operating normally."},
      {"all 100", {100, 100, 100, 100, 100}, 100.0, 5, true, "Very High",
       "Critical issue detected. Immediate action recommended."},
      {"three at 100", {100, 100, 100, 0, 0}, 65.0, 3, false, "Medium",
       "Potential issue detected. Monitor closely."},
      {"negative scores", {-100, 50, 0, 0, 0}, 0.0, 1, false, "Very Low",
       "System operating normally."},
      {"negative lowers the sum", {100, 100, -20, 0, 0}, 41.0, 2, false, "Low",
       "Minor deviation detected. Continue monitoring."},
      {"0..1 inputs", {1, 1, 1, 1, 1}, 1.0, 5, false, "Very Low", "System operating normally."},
      {"NaN sum", {nan, 100, 100, 100, 100}, 0.0, 4, false, "Very Low",
       "System operating normally."},
      {"above 100 is capped", {400, 0, 0, 0, 0}, 100.0, 1, true, "Very High",
       "Minor deviation detected. Continue monitoring."},
      {"90 from four", {120, 100, 100, 0, 100}, 90.0, 4, true, "Very High",
       "Critical issue detected. Immediate action recommended."},
      // 0.25·100 + 0.2·150 + 0.2·200 = 95 from three models.
      {"95 from three", {100, 150, 200, 0, 0}, 95.0, 3, true, "Very High",
       "Significant anomaly detected. Investigation recommended."},
      {"75 from three", {100, 125, 125, 0, 0}, 75.0, 3, true, "High",
       "Significant anomaly detected. Investigation recommended."},
      {"50 from two", {100, 125, 0, 0, 0}, 50.0, 2, false, "Medium",
       "Potential issue detected. Monitor closely."},
      {"50 from one", {200, 0, 0, 0, 0}, 50.0, 1, false, "Medium",
       "Minor deviation detected. Continue monitoring."},
      {"25 from one", {100, 0, 0, 0, 0}, 25.0, 1, false, "Low",
       "Minor deviation detected. Continue monitoring."},
  };
  ConfidenceCalculator calculator;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const ConfidenceScore s = calculator.CalculateConfidence(tc.scores);
    EXPECT_NEAR(s.overall_confidence, tc.overall, 1e-9);
    EXPECT_EQ(s.contributing_models, tc.contributing);
    EXPECT_EQ(s.meets_threshold, tc.meets);
    EXPECT_EQ(s.confidence_level, tc.level);
    EXPECT_EQ(s.explanation, tc.explanation);
    for (std::size_t i = 0; i < 5; ++i) {
      // NaN never compares equal to itself, so a NaN input slot is skipped instead of compared.
      if (!std::isnan(tc.scores[i])) {
        EXPECT_EQ(s.model_scores[i], tc.scores[i]);
      }
    }
  }
}

TEST(ConfidenceCalculatorTest, ConfigAnswersZeroFirstAndTheThresholdLast) {
  // The threshold of 75 matches the cut seen in the table, where 75 meets it and 65 does not.
  const ConfidenceCalculatorConfig config = ConfidenceCalculator().GetConfig();
  EXPECT_EQ(config.value_1, 0.0);
  EXPECT_EQ(config.value_2, 0.0);
  EXPECT_EQ(config.value_3, 0.0);
  EXPECT_EQ(config.value_4, 0.0);
  EXPECT_EQ(config.confidence_threshold, 75.0);
}

// Only the voter's default settings are checked here, including its five model weights, not any
// voting.
TEST(EnsembleVoterTest, HoldsTheRegistry) {
  const EnsembleVoter voter;
  EXPECT_EQ(voter.min_votes(), 3);
  EXPECT_EQ(voter.agree_threshold(), 0.6);
  EXPECT_EQ(voter.disagree_threshold(), 0.4);
  EXPECT_EQ(voter.model_weights(), (std::unordered_map<std::string, double>{
                                       {"lstm", 1.5},
                                       {"neural", 1.0},
                                       {"pattern", 1.2},
                                       {"statistical", 0.8},
                                       {"context", 1.0}}));
}

TEST(DegradationScorerTest, AnswersItsEnginesHealthReport) {
  // Both reports come from one engine on a fake clock that stands still between the calls, with
  // default metrics, so the scorer's report must match the engine's own field for field.
  kestrune::testing::FakeClock clock;
  CHEEngine::Services services;
  services.clock = &clock;
  CHEEngine engine(std::move(services));
  DegradationScorer scorer(engine);
  const StateMetrics metrics;
  const SystemHealthReport expected = engine.GenerateIntelligentHealthReport(metrics);
  const SystemHealthReport got = scorer.ScoreSystemHealth(metrics);
  EXPECT_EQ(got.overall_health, expected.overall_health);
  EXPECT_EQ(got.system_status, expected.system_status);
  EXPECT_EQ(got.degrading_components, expected.degrading_components);
  EXPECT_EQ(got.recommendations, expected.recommendations);
}

}  // namespace
}  // namespace Kestrune::CHE
