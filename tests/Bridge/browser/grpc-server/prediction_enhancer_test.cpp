/*
 * Runs the prediction enhancer against a fake clock and an engine status the test holds, and
 * checks the learning stage, readiness countdown, health alerts and single alerts it reports.
 * Before each test the fixture installs a status callback and the clock. SetPhase only rewrites
 * the status that callback returns, so every PredictionEnhancer call reads the phase set last.
 * Elapsed minutes count from the first enhancer operation of a test.
 */
#include "Bridge/browser/grpc-server/prediction_enhancer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "Core/che/che_engine.h"
#include "tests/support/fake_clock.h"

namespace Kestrune::Bridge {
namespace {

using Kestrune::CHE::CHEEngine;
using std::chrono::minutes;
using std::chrono::seconds;

// Each test runs in a process of its own, so the bridge start is taken
// afresh by the first operation of the test.
class PredictionEnhancerTest : public ::testing::Test {
 protected:
  // The lambda captures this rather than a copy of status_, so phases set later in a test reach
  // the enhancer without configuring it again.
  void SetUp() override {
    ConfigurePredictionEnhancer([this] { return status_; }, clock);
  }

  // The enhancer is expected to echo the name built here as the stage name. Confidence defaults to
  // 0.4, the value checked on every learning-state step.
  void SetPhase(std::int32_t phase, double progress, double confidence = 0.4) {
    CHEEngine::SystemStatus status;
    status.phase_number = phase;
    status.phase_name = "Phase " + std::to_string(phase);
    status.learning_progress = progress;
    status.confidence_score = confidence;
    status_ = status;
  }

  kestrune::testing::FakeClock clock;
  CHEEngine::SystemStatus status_;
};

// Steps share one clock, so advances add up: 400 s gives 6 whole minutes, and the later 240 s
// makes 640 s, or 10 minutes. Expected minutes to the next stage fit elapsed / progress − elapsed:
// phase 0 at 0.25 after 6 minutes gives 24 − 6 = 18, and progress 2.0 after 10 minutes gives −5.
TEST_F(PredictionEnhancerTest, ReportsTheLearningStateAsTheEngineMovesOn) {
  const struct {
    std::string name;
    std::int32_t phase;
    double progress;
    seconds advance;  // before this step
    bool initializing;
    std::int32_t seconds_until_ready;
    std::int32_t minutes_elapsed;
    std::int32_t minutes_until_next;
    std::string description;
    std::size_t alerts;
  } steps[] = {
      {"first call, phase 1 at 0.2", 1, 0.2, seconds(0), true, 300, 0, 0,
       "Discovering patterns and correlations in system behavior", 0},
      {"no progress", 1, 0.0, seconds(0), true, 180, 0, 30,
       "Discovering patterns and correlations in system behavior", 0},
      {"400 s later", 1, 0.2, seconds(400), true, 30, 6, 24,
       "Discovering patterns and correlations in system behavior", 0},
      {"half through phase 1", 1, 0.5, seconds(0), false, 0, 6, 6,
       "Discovering patterns and correlations in system behavior", 0},
      {"phase 0", 0, 0.25, seconds(0), false, 0, 6, 18,
       "Collecting baseline metrics and establishing normal patterns", 0},
      {"phase 3", 3, 0.5, seconds(240), false, 0, 10, 10,
       "Training deep neural networks for anomaly detection", 4},
      {"phase 4", 4, 2.0, seconds(0), false, 0, 10, -5, "Continuous learning and refinement", 4},
      {"phase 7", 7, 1.0, seconds(0), false, 0, 10, 0, "Advanced learning phase", 4},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    clock.Advance(step.advance);
    SetPhase(step.phase, step.progress);
    EXPECT_EQ(PredictionEnhancer::IsInitializing(), step.initializing);
    EXPECT_EQ(PredictionEnhancer::GetSecondsUntilReady(), step.seconds_until_ready);
    const auto stage = PredictionEnhancer::GetLearningStage();
    EXPECT_EQ(stage.stage_number, step.phase);
    EXPECT_EQ(stage.stage_name, "Phase " + std::to_string(step.phase));
    EXPECT_EQ(stage.stage_description, step.description);
    EXPECT_EQ(stage.minutes_in_stage, step.minutes_elapsed);
    // Minutes in stage equal the total on every step, so changing phase is not expected to restart
    // the stage timer.
    EXPECT_EQ(stage.total_minutes_elapsed, step.minutes_elapsed);
    EXPECT_EQ(stage.minutes_until_next_stage, step.minutes_until_next);
    EXPECT_DOUBLE_EQ(stage.confidence_level, 0.4);
    // Predictions are expected from phase 2 on. In this table, phases 0 and 1 yield no health
    // alerts and phase 3 onward yields four.
    EXPECT_EQ(stage.can_make_predictions, step.phase >= 2);
    EXPECT_EQ(PredictionEnhancer::AnalyzeSystemHealth().size(), step.alerts);
  }
}

TEST_F(PredictionEnhancerTest, PastTheFirstPhasesAllFourComponentsAreLow) {
  // A confidence of 0.55 shows that alerts copy the engine's confidence.
  SetPhase(2, 0.1, 0.55);
  const auto alerts = PredictionEnhancer::AnalyzeSystemHealth();
  ASSERT_EQ(alerts.size(), 4u);
  const std::pair<std::string, std::string> components[] = {
      {"CPU", "CPU0"}, {"Memory", "MEMORY"}, {"GPU", "GPU0"}, {"Disk", "C:"}};
  const double probabilities[] = {0.15, 0.10, 0.05, 0.20};
  for (std::size_t i = 0; i < alerts.size(); ++i) {
    EXPECT_EQ(alerts[i].component_type, components[i].first);
    EXPECT_EQ(alerts[i].component_id, components[i].second);
    EXPECT_DOUBLE_EQ(alerts[i].failure_probability, probabilities[i]);
    EXPECT_EQ(alerts[i].severity, "Low");
    EXPECT_EQ(alerts[i].time_to_failure_hours, 720);
    EXPECT_EQ(alerts[i].action_within_minutes, -1);
    EXPECT_DOUBLE_EQ(alerts[i].confidence, 0.55);
    EXPECT_TRUE(alerts[i].detail_lines.empty());
  }
}

// Rows straddle the rules. 0.81 is Critical while 0.8 itself stays High, 0.71 still reads as
// failure but 0.65 as degradation, and 0.4 falls to normal and Low.
TEST_F(PredictionEnhancerTest, AlertRulesFollowTheProbability) {
  SetPhase(3, 1.0, 0.7);
  const struct {
    double p;
    std::string trend;
    double hours;
    std::string severity;
    std::string action;
    std::int64_t within;
  } rows[] = {
      {0.81, "failure", 24, "Critical",
       "Immediate attention required - backup data and prepare replacement", 60},
      {0.8, "failure", 168, "High", "Schedule maintenance within 7 days", 1440},
      {0.71, "failure", 168, "High", "Schedule maintenance within 7 days", 1440},
      {0.65, "degradation", 168, "High", "Schedule maintenance within 7 days", 1440},
      {0.5, "degradation", 720, "Medium", "Monitor closely for changes", 10080},
      {0.4, "normal", 720, "Low", "No action needed - operating normally", -1},
  };
  // 2025-01-01 00:00:00 UTC in 100-ns ticks: the fake clock's wall time.
  const std::int64_t now_ticks = 17356896000000000;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.p);
    const auto alert = PredictionEnhancer::CreatePredictiveAlert("Disk", "C:", row.p);
    EXPECT_EQ(alert.trend, row.trend);
    EXPECT_EQ(alert.time_to_failure_hours, row.hours);
    EXPECT_EQ(alert.severity, row.severity);
    EXPECT_EQ(alert.recommended_action, row.action);
    EXPECT_EQ(alert.action_within_minutes, row.within);
    EXPECT_DOUBLE_EQ(alert.failure_probability, row.p);
    EXPECT_DOUBLE_EQ(alert.confidence, 0.7);
    EXPECT_EQ(alert.model_version, "CHE-1.0");
    EXPECT_EQ(alert.created_at, now_ticks);
  }
}

TEST_F(PredictionEnhancerTest, StageMinutesAreClampedInsteadOfOverflowing) {
  // Progress of 1e-12 makes elapsed / progress far larger than a 32-bit minute count can hold.
  SetPhase(1, 1e-12);
  // Fixes the bridge start before the 10-day advance. Without it, the first call below would start
  // timing afterwards and count no minutes.
  EnsureCHEInitialized();
  clock.Advance(std::chrono::hours(24 * 10));
  EXPECT_EQ(PredictionEnhancer::GetLearningStage().minutes_until_next_stage,
            std::numeric_limits<std::int32_t>::max());
}

}  // namespace
}  // namespace Kestrune::Bridge
