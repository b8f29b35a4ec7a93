/*
 * Drives a CHEEngine, built with only a fake clock, through closing samples and checks what its
 * status, learning-stage and statistics queries report at chosen sample counts, along with the log
 * lines those counts trigger. Each test starts from a fresh fixture engine at zero samples. FeedTo
 * tops the count up to an absolute total, so the totals within a test must rise. Where a test
 * opens its log capture after some feeding, only the later samples' lines are counted.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "Core/che/che_engine.h"
#include "tests/Core/che/che_test_support.h"
#include "tests/support/fake_clock.h"

namespace Kestrune::CHE {
namespace {

using testing::CheLogCapture;
using testing::FeedSamples;

class EngineLearningTest : public ::testing::Test {
 protected:
  EngineLearningTest() {
    CHEEngine::Services services;
    services.clock = &clock_;
    engine_ = std::make_unique<CHEEngine>(std::move(services));
  }

  // Feeds closing samples until the engine has counted `total`.
  void FeedTo(std::int64_t total) {
    // Feeds only the difference from the engine's current total, so a second call with the same
    // total feeds nothing.
    FeedSamples(*engine_, total - CHEEngineTestPeer::TotalSamples(*engine_));
  }

  kestrune::testing::FakeClock clock_;
  std::unique_ptr<CHEEngine> engine_;
};

TEST_F(EngineLearningTest, ThePhasesAdvanceAtTheirSampleCounts) {
  CheLogCapture log;
  // The expected values fit 0.2 per completed phase plus 0.2 times the share of the current phase
  // done. At 600, 100 of the 2000 samples phase 1 needs give 0.2 + 0.01 = 0.21. At 5000, 2500 of
  // 5000 give 0.5. The last row holds the confidence at 1.0 while the progress passes 1.
  const struct {
    std::int64_t total;
    std::int32_t phase;
    std::int64_t in_phase;
    double confidence;
  } steps[] = {
      {499, 0, 499, 0.2 * 0.998},    {500, 1, 0, 0.2},         {600, 1, 100, 0.21},
      {2500, 2, 0, 0.4},             {5000, 2, 2500, 0.5},     {17500, 4, 0, 0.8},
      {37501, 4, 20001, 1.0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.total);
    FeedTo(step.total);
    const auto status = engine_->GetSystemStatus();
    EXPECT_EQ(status.phase_number, step.phase);
    EXPECT_EQ(CHEEngineTestPeer::PhaseSamples(*engine_), step.in_phase);
    EXPECT_NEAR(status.confidence_score, step.confidence, 1e-9);
    // Here 499 of the 500 samples phase 0 needs give progress 0.998, and the confidence is 0.2 ×
    // 0.998.
    if (step.total == 499) {
      EXPECT_DOUBLE_EQ(status.learning_progress, 0.998);
    }
    // The capture spans the whole loop, so each advancement line must appear exactly once even
    // after later steps.
    if (step.total == 500) {
      EXPECT_EQ(log.Count("???  CHE PHASE ADVANCEMENT: Phase 0 ??? Phase 1"), 1u);
      EXPECT_EQ(log.Count("???  NEW PHASE: Pattern Discovery"), 1u);
      EXPECT_EQ(
          log.Count("[CHE PHASE] Next phase requires 2000 samples (total so far: 500)"), 1u);
    }
    if (step.total == 37501) {
      EXPECT_GT(status.learning_progress, 1.0);
    }
  }
}

TEST_F(EngineLearningTest, TheLearningStagesListWhatIsDoneAndWhatIsLeft) {
  FeedTo(3500);
  const auto progress = engine_->GetLearningPhases();
  ASSERT_EQ(progress.stages.size(), 5u);
  // At 3500 the engine is 1000 samples into phase 2, which needs 5000, so the third stage stands
  // at 20%. The overall 44 is the mean of 100, 100, 20, 0 and 0.
  const struct {
    const char* status;
    double progress;
  } expected[] = {{"Completed", 100}, {"Completed", 100}, {"In Progress", 20},
                  {"Pending", 0},     {"Pending", 0}};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(progress.stages[i].number, i + 1);
    EXPECT_EQ(progress.stages[i].status, expected[i].status);
    EXPECT_DOUBLE_EQ(progress.stages[i].progress, expected[i].progress);
  }
  EXPECT_EQ(progress.stages[2].samples_collected, 1000);
  EXPECT_EQ(progress.stages[2].samples_required, 5000);
  EXPECT_EQ(progress.current_phase, "Behavior Profiling");
  EXPECT_DOUBLE_EQ(progress.overall_progress, 44.0);
}

TEST_F(EngineLearningTest, StatisticsFollowTheSampleCount) {
  // Read before any sample, the first LSTM training is 120 samples away.
  auto stats = engine_->GetStatistics();
  EXPECT_EQ(stats.samples_until_next_training, 120);
  EXPECT_DOUBLE_EQ(stats.neural_network_error, 0.5);
  EXPECT_EQ(stats.detection_accuracy, 1.0);
  EXPECT_EQ(stats.false_positive_rate, 0.0);
  EXPECT_DOUBLE_EQ(stats.memory_usage_mb, 5.0);
  EXPECT_EQ(stats.training_batch_size, 32);
  EXPECT_DOUBLE_EQ(stats.lstm_training_loss, 0.5);
  EXPECT_DOUBLE_EQ(stats.lstm_reconstruction_error, 0.25);
  EXPECT_DOUBLE_EQ(stats.nn_training_error, 0.1);
  EXPECT_EQ(stats.nn_epochs_completed, 0);
  // The least LSTM reports no change of loss after the first call.
  EXPECT_DOUBLE_EQ(stats.lstm_gradient_norm, 0.05);
  EXPECT_EQ(engine_->GetStatistics().lstm_gradient_norm, 0.0);

  // Between 0 and 600 samples the reported network error falls from 0.5 to 0.494, and by 3500
  // samples three epochs are counted.
  FeedTo(600);
  stats = engine_->GetStatistics();
  EXPECT_DOUBLE_EQ(stats.neural_network_error, 0.494);
  FeedTo(3500);
  EXPECT_EQ(engine_->GetStatistics().nn_epochs_completed, 3);
}

TEST_F(EngineLearningTest, TheLearningRateDecaysAndHalvesOnAnUnchangedLoss) {
  // Thirteen calls with no samples in between: the rate stays 0.01 through the eleventh call and
  // is halved from the twelfth on.
  for (int call = 1; call <= 13; ++call) {
    const auto stats = engine_->GetStatistics();
    const double rate = 0.01;  // t = 0
    EXPECT_DOUBLE_EQ(stats.lstm_learning_rate, call >= 12 ? rate / 2 : rate) << "call " << call;
  }
  // A thousand reads keep the reported processing time within 5 to 24 ms.
  for (int i = 0; i < 1000; ++i) {
    const double ms = engine_->GetStatistics().processing_time_ms;
    ASSERT_GE(ms, 5.0);
    ASSERT_LE(ms, 24.0);
  }
}

TEST_F(EngineLearningTest, LstmTrainingStartsOnItsSchedule) {
  CheLogCapture log;
  FeedTo(1500);
  // At 1500 the next run is 230 samples away, at 1730, which is 500 after the run at 1230.
  EXPECT_EQ(engine_->GetStatistics().samples_until_next_training, 230);
  FeedTo(1800);
  std::vector<std::string> starts;
  // An rfind at position 0 is a prefix test. The expected list fixes every start and shows the
  // interval growing from 300 to 500 after the run at 720.
  for (const auto& line : log.Lines()) {
    if (line.rfind("[CHE] Starting LSTM training at sample ", 0) == 0) starts.push_back(line);
  }
  EXPECT_EQ(starts,
            (std::vector<std::string>{
                "[CHE] Starting LSTM training at sample 120 (last trained at sample 0, interval: 300)",
                "[CHE] Starting LSTM training at sample 420 (last trained at sample 120, interval: 300)",
                "[CHE] Starting LSTM training at sample 720 (last trained at sample 420, interval: 300)",
                "[CHE] Starting LSTM training at sample 1230 (last trained at sample 720, interval: 500)",
                "[CHE] Starting LSTM training at sample 1740 (last trained at sample 1230, interval: 500)",
            }));
  EXPECT_EQ(CHEEngineTestPeer::LastLstmTraining(*engine_), 1740);
  EXPECT_EQ(log.Count("[CHE] First LSTM training in 20 samples (current: 100, training at: 120)"),
            1u);
}

TEST_F(EngineLearningTest, TheCountdownToTheNextTrainingIsLoggedOnce) {
  FeedTo(1710);
  // The capture opens after feeding, so only the queries' lines count. The second identical query
  // must not log the countdown again.
  CheLogCapture log;
  EXPECT_EQ(engine_->GetStatistics().samples_until_next_training, 20);
  EXPECT_EQ(engine_->GetStatistics().samples_until_next_training, 20);
  EXPECT_EQ(
      log.Count("[CHE] Next LSTM training in 20 samples (current: 1710, training at: 1730)"), 1u);
}

TEST_F(EngineLearningTest, PerSampleChecksBeforeTheFirstTrainingOnlyMarkProgress) {
  for (std::int64_t n : {30, 90}) {
    SCOPED_TRACE(n);
    // Feeding to n - 1 before the capture keeps earlier samples' lines out, so the list holds
    // exactly what sample n logs and nothing more.
    FeedTo(n - 1);
    CheLogCapture log;
    FeedTo(n);
    const std::string s = std::to_string(n);
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                               "[CHE DEBUG] Saving critical progress at sample " + s,
                               "[CHE DEBUG] Applying critical fixes at sample " + s,
                               "[CHE DEBUG] Critical fixes completed at sample " + s,
                           }));
  }
}

TEST_F(EngineLearningTest, TheDashboardShowsStatusComponentsAndModels) {
  // At 100 samples the dashboard shows 20% progress and 4% confidence (0.2 × 0.2). The evolution
  // status block stays absent until the count reaches 500, the phase 1 boundary.
  FeedTo(99);
  CheLogCapture log;
  FeedTo(100);
  for (const char* line :
       {"???   Phase: Initial Learning (0/4)", "???   Progress: 20%",
        "???   Samples: 100 total, 100 in phase", "???   Confidence: 4%",
        "???   LSTM: ??? Active", "???   Neural Network: ??? Active",
        "???   Anomaly Detector: ??? Active", "???   Pattern Memory: ??? Active",
        "???   Has Trained Model: No", "???            CHE AI SYSTEM METRICS DASHBOARD                  ???"}) {
    EXPECT_EQ(log.Count(line), 1u) << line;
  }
  // The 186-character border line, preceded by a newline, appears once in the capture.
  EXPECT_EQ(log.Count("\n" + std::string(186, '?')), 1u);
  EXPECT_FALSE(log.Contains("NEURAL EVOLUTION STATUS"));
  FeedTo(500);
  EXPECT_TRUE(log.Contains("NEURAL EVOLUTION STATUS"));
}

}  // namespace
}  // namespace Kestrune::CHE
