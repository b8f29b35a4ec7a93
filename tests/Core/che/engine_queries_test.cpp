#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Core/che/che_engine.h"
#include "tests/Core/che/che_test_support.h"
#include "tests/Core/database/database_test_env.h"

namespace Kestrune::CHE {
namespace {

using Database::testing::DatabaseStack;
using Database::testing::ManagerConnection;
using testing::FreshEngine;
using Peer = CHEEngineTestPeer;
using Metric = CHEEngine::TelemetryBatch::Metric;

// One-metric batches through the per-record path, the clock held at 07:30.
void Feed(FreshEngine& fresh, const std::vector<Metric>& metrics) {
  testing::StreamDriver driver(*fresh.engine, fresh.clock, std::chrono::seconds(0));
  for (const auto& metric : metrics) driver.Batch({metric});
}

TEST(EngineDocumentsTest, BottleneckDocument) {
  FreshEngine fresh;
  EXPECT_EQ(fresh.engine->GetBottleneckAnalysisJson(), "{\"bottlenecks\":[]}");
  Feed(fresh, {{"CPU", "CPU0", "utilization_percent", 60},
               {"Memory", "RAM", "utilization_percent", 70}});
  EXPECT_EQ(fresh.engine->GetBottleneckAnalysisJson(),
            "{\"bottlenecks\":[{\"component\":\"Memory\",\"severity\":14,\"confidence\":0.0008,"
            "\"bottleneck_type\":\"2\",\"cpu_impact\":60,\"memory_impact\":70,\"gpu_impact\":0,"
            "\"disk_impact\":10,\"recommendation\":\"Memory usage within adaptive thresholds (Low "
            "confidence - monitoring)\",\"contributing_factors\":[\"High memory usage\"]}]}");
  Peer::SetLstmProcessedSamples(*fresh.engine, 1);
  EXPECT_NE(fresh.engine->GetBottleneckAnalysisJson().find(
                "\"severity\":28,\"confidence\":0.0008,"),
            std::string::npos);
  EXPECT_NE(fresh.engine->GetBottleneckAnalysisJson().find(
                "\"recommendation\":\"Memory usage within adaptive thresholds\","),
            std::string::npos);
  Peer::RemoveBottleneckAnalyzer(*fresh.engine);
  EXPECT_EQ(fresh.engine->GetBottleneckAnalysisJson(), "{\"bottlenecks\":[]}");
}

TEST(EngineDocumentsTest, DegradationDocument) {
  FreshEngine fresh;
  EXPECT_EQ(fresh.engine->GetDegradationJson(),
            "{\"degradation\":{\"overall_health\":98.8,\"system_status\":\"0\","
            "\"degradation_rate\":0.015,\"components\":{\"cpu_health\":100,\"memory_health\":100,"
            "\"gpu_health\":100,\"storage_health\":100}}}");
  Peer::RemoveDegradationScorer(*fresh.engine);
  EXPECT_EQ(fresh.engine->GetDegradationJson(),
            "{\"degradation\":{\"overall_health\":100,\"system_status\":\"Healthy\","
            "\"components\":{}}}");
}

TEST(EngineDocumentsTest, FailurePredictionDocument) {
  FreshEngine fresh;
  EXPECT_EQ(fresh.engine->GetFailurePredictionsJson(), "{\"predictions\":[]}");
  Feed(fresh, {{"CPU", "CPU0", "temperature", 90.1},
               {"Memory", "RAM", "utilization_percent", 95.5},
               {"GPU", "GPU0", "temperature", 86}});
  EXPECT_EQ(fresh.engine->GetFailurePredictionsJson(),
            "{\"predictions\":[{\"component_type\":\"CPU\",\"component_id\":\"CPU\","
            "\"failure_probability\":0.28,\"time_to_failure_hours\":168,\"confidence\":0.2,"
            "\"is_critical\":false,\"recommendation\":\"\",\"risk_factors\":[]},"
            "{\"component_type\":\"Memory\",\"component_id\":\"Memory\",\"failure_probability\":0.3,"
            "\"time_to_failure_hours\":1440,\"confidence\":0.5,\"is_critical\":false,"
            "\"recommendation\":\"\",\"risk_factors\":[]},{\"component_type\":\"GPU\","
            "\"component_id\":\"GPU\",\"failure_probability\":0.35,\"time_to_failure_hours\":720,"
            "\"confidence\":0.2,\"is_critical\":false,\"recommendation\":\"\","
            "\"risk_factors\":[]}]}");
  Peer::SetLstmProcessedSamples(*fresh.engine, 1);
  const std::string trained = fresh.engine->GetFailurePredictionsJson();
  EXPECT_NE(trained.find("\"component_id\":\"CPU\",\"failure_probability\":0.4,"
                         "\"time_to_failure_hours\":168,\"confidence\":0.4125,"),
            std::string::npos);
  EXPECT_NE(trained.find("\"component_id\":\"GPU\",\"failure_probability\":0.5,"
                         "\"time_to_failure_hours\":720,\"confidence\":0.4125,"),
            std::string::npos);
}

struct TenthPredictor final : FailurePredictor {
  using FailurePredictor::FailurePredictor;
  FailurePrediction PredictFailure(const StateMetrics&, const std::string& component) override {
    FailurePrediction p;
    p.component_id = component + "0";
    p.failure_probability = component == "Disk" ? 0.1000001 : 0.1;
    p.risk_factors = {"quote \" and \x01"};
    return p;
  }
};

TEST(EngineDocumentsTest, OnlyPredictionsAboveATenthAreListed) {
  CHEEngine::Services services;
  services.make_failure_predictor = [](CHEEngine& e) { return std::make_unique<TenthPredictor>(e); };
  FreshEngine fresh(std::move(services));
  EXPECT_EQ(fresh.engine->GetFailurePredictionsJson(),
            "{\"predictions\":[{\"component_type\":\"Disk\",\"component_id\":\"Disk0\","
            "\"failure_probability\":0.1,\"time_to_failure_hours\":0,\"confidence\":0,"
            "\"is_critical\":false,\"recommendation\":\"\","
            "\"risk_factors\":[\"quote \\\" and \\u0001\"]}]}");
  Peer::RemoveFailurePredictor(*fresh.engine);
  EXPECT_EQ(fresh.engine->GetFailurePredictionsJson(), "{\"predictions\":[]}");
}

TEST(EnsembleStatusTest, FreshSamplesPhasesAndContext) {
  FreshEngine fresh;
  CHEEngine& engine = *fresh.engine;
  CHEEngine::EnsembleStatus s = engine.GetEnsembleStatus();
  EXPECT_EQ(s.lstm_confidence, 0);
  EXPECT_EQ(s.lstm_vote, "Learning");
  EXPECT_EQ(s.neural_confidence, 50);
  EXPECT_EQ(s.neural_vote, "Learning");
  EXPECT_EQ(s.pattern_confidence, 0);
  EXPECT_EQ(s.pattern_vote, "Learning");
  EXPECT_EQ(s.statistical_confidence, 0);
  EXPECT_EQ(s.statistical_vote, "Learning");
  EXPECT_EQ(s.context_confidence, 50);
  EXPECT_EQ(s.context_vote, "Unknown");

  struct Samples {
    std::int64_t total;
    double confidence;
    std::string vote;
  };
  for (const auto& c : std::vector<Samples>{{100, 0, "Learning"},
                                            {5000, 70, "Learning"},
                                            {10000, 90, "Normal"},
                                            {50000, 90, "Normal"}}) {
    Peer::SetTotalSamples(engine, c.total);
    s = engine.GetEnsembleStatus();
    EXPECT_DOUBLE_EQ(s.lstm_confidence, c.confidence) << c.total;
    EXPECT_EQ(s.lstm_vote, c.vote) << c.total;
  }

  Peer::SetPhase(engine, 2);
  s = engine.GetEnsembleStatus();
  EXPECT_EQ(s.statistical_confidence, 100);
  EXPECT_EQ(s.statistical_vote, "Normal");

  const std::vector<std::pair<double, std::string>> context = {
      {90, "Idle"},        {75, "Working"}, {60, "Gaming"},  {65, "Streaming"},
      {55, "Compiling"},   {70, "Maintenance"}, {20, "Mining"}, {5, "Infected"}};
  for (std::int32_t state = 0; state < 8; ++state) {
    Peer::SetCurrentState(engine, state);
    s = engine.GetEnsembleStatus();
    EXPECT_EQ(s.context_confidence, context[static_cast<std::size_t>(state)].first) << state;
    EXPECT_EQ(s.context_vote, context[static_cast<std::size_t>(state)].second) << state;
  }
}

TEST(LearningRecommendationsTest, TextsWithTruncatedPercent) {
  FreshEngine fresh;
  EXPECT_TRUE(fresh.engine->GetLearningRecommendations().empty());
  // Listed by occurrences, most first.
  Peer::AddFeedbackPattern(*fresh.engine, "CPU", "Increase thresholds", 0.755, 4);
  Peer::AddFeedbackPattern(*fresh.engine, "GPU", "Decrease thresholds", -0.5, 3);
  Peer::AddFeedbackPattern(*fresh.engine, "model", "Retrain model", 0.9, 5);
  EXPECT_EQ(fresh.engine->GetLearningRecommendations(),
            (std::vector<std::string>{"model: Retrain model (confidence: 90%)",
                                      "CPU: Increase thresholds (confidence: 75%)",
                                      "GPU: Decrease thresholds (confidence: -50%)"}));
  Peer::RemoveFeedbackLearning(*fresh.engine);
  EXPECT_TRUE(fresh.engine->GetLearningRecommendations().empty());
}

TEST(LearningRecommendationsTest, VerdictsPostedOneByOneRecommendTheirPatternFromTheThird) {
  FreshEngine fresh;
  for (const char* id : {"a", "b"}) fresh.engine->SubmitUserFeedback(id, true);
  EXPECT_TRUE(fresh.engine->GetLearningRecommendations().empty());
  fresh.engine->SubmitUserFeedback("c", true);
  EXPECT_EQ(fresh.engine->GetLearningRecommendations(),
            std::vector<std::string>{"Unknown: Increase threshold for Unknown (confidence: 70%)"});
  // Each verdict was consumed by a build of its own: never three together.
  const FeedbackMetrics metrics = Peer::Feedback(*fresh.engine).GetMetrics();
  EXPECT_EQ(metrics.total_feedback, 3);
  EXPECT_EQ(metrics.model_updates, 0);
  const auto outcomes = FeedbackLearningTestPeer::Outcomes(Peer::Feedback(*fresh.engine));
  ASSERT_EQ(outcomes.size(), 3u);
  for (const auto& outcome : outcomes) {
    EXPECT_EQ(outcome.feedback_ids.size(), 1u);
    EXPECT_TRUE(outcome.adjustments.empty());
  }
}

TEST(DecisionListingsTest, PassThroughAndEmptyWithThePipelineOff) {
  FreshEngine fresh;
  EXPECT_TRUE(fresh.engine->IsDecisionPipelineEnabled());
  EXPECT_TRUE(fresh.engine->GetActiveAlarms().empty());
  EXPECT_TRUE(fresh.engine->GetEarlyWarnings().empty());
  Peer::SetDecisionPipelineEnabled(*fresh.engine, false);
  EXPECT_FALSE(fresh.engine->IsDecisionPipelineEnabled());
  EXPECT_TRUE(fresh.engine->GetActiveAlarms().empty());
  EXPECT_TRUE(fresh.engine->GetEarlyWarnings().empty());
}

TEST(PipelineStatisticsTest, FunnelOverTheLastHour) {
  DatabaseStack stack;
  ASSERT_TRUE(stack.OpenWithSchema());
  FreshEngine fresh;
  Peer::BindDatabase(*fresh.engine, &stack.handler);

  CHEEngine::PipelineStatistics empty = fresh.engine->GetPipelineStatistics(1);
  EXPECT_EQ(empty.window_seconds, 3600);
  ASSERT_EQ(empty.stages.size(), 7u);
  for (const auto& stage : empty.stages) {
    EXPECT_EQ(stage.processed + stage.passed + stage.rejected, 0) << stage.name;
    EXPECT_EQ(stage.pass_rate, 0) << stage.name;
  }
  EXPECT_EQ(empty.alerts_generated, 0);
  EXPECT_EQ(empty.rejection_rate, 100);

  const std::int64_t now = testing::kAnalysisWallSeconds;
  const auto row = [&](std::int64_t at, const std::string& stages) {
    std::string sql = "INSERT INTO che_alert_pipeline (timestamp, anomaly_id, stage1_deviation, "
                      "stage2_correlation, stage3_context, stage4_temporal, stage5_ensemble, "
                      "stage6_confidence, stage7_generated) VALUES (" +
                      std::to_string(at) + ", 'a'";
    for (const char c : stages) sql += std::string(", ") + c;
    return ManagerConnection(stack.db).Exec(sql + ")");
  };
  ASSERT_EQ(row(now - 10, "1111111"), "");
  ASSERT_EQ(row(now - 3599, "1100000"), "");
  ASSERT_EQ(row(now - 100, "1000000"), "");
  ASSERT_EQ(row(now - 7200, "1111111"), "");

  const CHEEngine::PipelineStatistics stats = fresh.engine->GetPipelineStatistics(1);
  EXPECT_EQ(stats.total_processed, 3);
  ASSERT_EQ(stats.stages.size(), 7u);
  EXPECT_EQ(stats.stages[0].name, "Deviation");
  EXPECT_EQ(stats.stages[0].processed, 3);
  EXPECT_EQ(stats.stages[0].passed, 3);
  EXPECT_EQ(stats.stages[1].name, "Correlation");
  EXPECT_EQ(stats.stages[1].processed, 3);
  EXPECT_EQ(stats.stages[1].passed, 2);
  EXPECT_EQ(stats.stages[1].rejected, 1);
  EXPECT_NEAR(stats.stages[1].pass_rate, 200.0 / 3, 1e-9);
  EXPECT_EQ(stats.stages[2].name, "Context");
  EXPECT_EQ(stats.stages[2].processed, 2);
  EXPECT_EQ(stats.stages[2].passed, 1);
  EXPECT_EQ(stats.stages[6].name, "Alert Generated");
  EXPECT_EQ(stats.alerts_generated, 1);
  EXPECT_NEAR(stats.rejection_rate, 66.6667, 1e-4);

  // A database that is not open.
  DatabaseStack closed;
  Peer::BindDatabase(*fresh.engine, &closed.handler);
  const CHEEngine::PipelineStatistics none = fresh.engine->GetPipelineStatistics(2);
  EXPECT_TRUE(none.stages.empty());
  EXPECT_EQ(none.total_processed, 0);
  EXPECT_EQ(none.rejection_rate, 0);
  EXPECT_EQ(none.window_seconds, 7200);
}

}  // namespace
}  // namespace Kestrune::CHE
