// The engine documents of the telemetry service: the builders over
// hand-made engine records, and the service's getters over the process-wide
// engine.
#include "Bridge/browser/grpc-server/grpc_server_che_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Bridge/browser/http-server/che_status_json.h"
#include "Bridge/browser/http-server/decision_records_json.h"
#include "tests/Bridge/browser/grpc-server/service_fixture.h"
#include "tests/Bridge/browser/http-server/parse_json.h"

namespace kestrune::service {
namespace {

using Kestrune::CHE::CHEEngine;
using kestrune::testing::KeysInOrder;
using kestrune::testing::ParseJson;

// Non-finite inputs for the hostile-input test. The builders must never write them as "nan" or
// "inf"; the expectations further down read them back as 0.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// A text that breaks a document written without escaping.
const std::string kHostile = "say \"hi\"\nnow\x01";

// Builds a stage record in which only processed and pass_rate drive the judged status. passed is
// processed / 2 with integer division and rejected takes the rest, so 10 gives 5 and 5, and 0
// gives 0 and 0.
CHEEngine::StageStatistics Stage(std::string name, std::int32_t processed, double pass_rate) {
  CHEEngine::StageStatistics stage;
  stage.name = std::move(name);
  stage.processed = processed;
  stage.passed = processed / 2;
  stage.rejected = processed - stage.passed;
  stage.pass_rate = pass_rate;
  return stage;
}

// The expectations put both boundaries on the lower side. 70.01 is healthy but exactly 70 is
// warning, and 30.01 is warning but exactly 30 is critical. A stage with nothing processed is
// inactive even at a pass rate of 100.
TEST(CheJsonTest, StageStatusFollowsThePassRate) {
  CHEEngine::PipelineStatistics pipeline;
  pipeline.stages = {Stage("a", 10, 70.01), Stage("b", 10, 70), Stage("c", 10, 30.01),
                     Stage("d", 10, 30), Stage("e", 0, 100), Stage("f", 10, 0)};
  pipeline.total_processed = 50;
  pipeline.alerts_generated = 3;
  pipeline.rejection_rate = 94;
  // The engine-wide statistics are left at their defaults because only the v2Pipeline member is
  // examined here.
  const Json::Value pipe =
      ParseJson(BuildCheStatisticsJson(CHEEngine::Statistics(), pipeline))["v2Pipeline"];
  const char* const expected[] = {"healthy", "warning", "warning", "critical", "inactive",
                                  "critical"};
  // Stops the test before the loop would index past the end of a short stages array.
  ASSERT_EQ(pipe["stages"].size(), std::size(expected));
  for (Json::ArrayIndex i = 0; i < pipe["stages"].size(); ++i) {
    // Streams the stage name so that a failure names the offending stage.
    EXPECT_EQ(pipe["stages"][i]["status"].asString(), expected[i]) << pipeline.stages[i].name;
  }
  // The pass rate is copied through unchanged, not rounded or rescaled.
  EXPECT_EQ(pipe["stages"][1]["passRate"].asDouble(), 70);
  EXPECT_EQ(pipe["totalProcessed"].asInt(), 50);
  EXPECT_EQ(pipe["alertsGenerated"].asInt(), 3);
  EXPECT_EQ(pipe["rejectionRate"].asDouble(), 94);
}

// Member order is checked on the raw text with KeysInOrder, because order is not asserted through
// the parsed value.
TEST(CheJsonTest, StatisticsMembersInOrder) {
  CHEEngine::Statistics statistics;
  statistics.total_samples_processed = 1234;
  statistics.memory_usage_mb = 1234567;
  statistics.last_training_time = 1735689600123;
  const std::string json = BuildCheStatisticsJson(statistics, {});
  EXPECT_TRUE(KeysInOrder(
      json, {"totalSamplesProcessed", "totalAnomaliesDetected", "totalPatternsLearned",
             "totalBehavioralSignatures", "averageConfidence", "neuralNetworkError",
             "falsePositiveRate", "detectionAccuracy", "memoryUsageMB", "processingTimeMs",
             "lstmTrainingLoss", "lstmReconstructionError", "lstmProcessedSamples",
             "lstmBatchesProcessed", "lstmLearningRate", "lstmGradientNorm",
             "samplesUntilNextTraining", "nnTrainingError", "nnValidationAccuracy",
             "nnEpochsCompleted", "nnLayerWeightNorms", "isTraining", "lastTrainingTime",
             "trainingBatchSize", "v2Pipeline"}));
  // Six significant digits; 64-bit times whole.
  EXPECT_NE(json.find("\"memoryUsageMB\":1.23457e+06,"), std::string::npos) << json;
  // Only three statistics were set, so 0.001 here is the record's own default learning rate. The
  // trailing comma in each pattern proves another member follows.
  EXPECT_NE(json.find("\"lstmLearningRate\":0.001,"), std::string::npos) << json;
  // An empty list of layer norms still appears, as an empty array.
  EXPECT_NE(json.find("\"nnLayerWeightNorms\":[],"), std::string::npos) << json;
  // Thirteen digits survive whole, unlike the six-significant-digit doubles such as memoryUsageMB.
  EXPECT_NE(json.find("\"lastTrainingTime\":1735689600123,"), std::string::npos) << json;
  // An empty pipeline record still produces the nested object, with an empty stages array and zero
  // counters.
  EXPECT_NE(json.find("\"v2Pipeline\":{\"stages\":[],\"totalProcessed\":0,"), std::string::npos);
}

// The overall confidence is the mean of the five model confidences, clamped to 0..100. For
// example, 90, 80, 70, 60 and 50 average to 70. A mean of exactly 40 is MONITOR while 39.9 drops
// to UNKNOWN.
TEST(CheJsonTest, EnsembleConsensusFromTheMeanConfidence) {
  const struct {
    std::vector<double> confidences;
    const char* consensus;
    double confidence;
  } cases[] = {
      {{90, 80, 70, 60, 50}, "ALERT", 70},
      {{40, 40, 40, 40, 40}, "MONITOR", 40},
      {{39.9, 39.9, 39.9, 39.9, 39.9}, "UNKNOWN", 39.9},
      {{120, 120, 120, 120, 120}, "ALERT", 100},
      {{-10, -10, -10, -10, -10}, "UNKNOWN", 0},
  };
  for (const auto& c : cases) {
    // The label joins the expected consensus with std::to_string of the first confidence, for
    // example "ALERT90.000000".
    SCOPED_TRACE(c.consensus + std::to_string(c.confidences[0]));
    CHEEngine::EnsembleStatus ensemble;
    ensemble.lstm_confidence = c.confidences[0];
    ensemble.neural_confidence = c.confidences[1];
    ensemble.pattern_confidence = c.confidences[2];
    ensemble.statistical_confidence = c.confidences[3];
    ensemble.context_confidence = c.confidences[4];
    ensemble.pattern_vote = "Normal";
    const Json::Value doc = ParseJson(BuildCheEnsembleJson(ensemble));
    EXPECT_EQ(doc["consensus"].asString(), c.consensus);
    // A tolerance is used because the mean is computed in floating point. For example, five copies
    // of 39.9 need not sum and divide back to exactly 39.9.
    EXPECT_NEAR(doc["confidence"].asDouble(), c.confidence, 1e-9);
    const char* const names[] = {"LSTM", "Neural", "Pattern", "Statistical", "Context"};
    const char* const colors[] = {"blue", "purple", "green", "cyan", "amber"};
    ASSERT_EQ(doc["models"].size(), 5u);
    for (Json::ArrayIndex i = 0; i < 5; ++i) {
      EXPECT_EQ(doc["models"][i]["name"].asString(), names[i]);
      EXPECT_EQ(doc["models"][i]["color"].asString(), colors[i]);
      // Each model entry keeps its raw confidence, so 120 and -10 appear unclamped here even
      // though the overall confidence was clamped.
      EXPECT_DOUBLE_EQ(doc["models"][i]["confidence"].asDouble(), c.confidences[i]);
    }
    EXPECT_EQ(doc["models"][2]["vote"].asString(), "Normal");
    // The LSTM vote was never set, yet its entry reads "Learning".
    EXPECT_EQ(doc["models"][0]["vote"].asString(), "Learning");
  }
}

TEST(CheJsonTest, FeedbackFiguresBecomePercentagesWithinBounds) {
  const struct {
    double raw;
    double written;
  } cases[] = {{0.87, 87}, {1.5, 100}, {87, 87}, {1.6, 1.6}, {250, 100}, {-0.2, 0}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const Json::Value doc = ParseJson(BuildCheFeedbackJson(4, 2, c.raw, c.raw));
    EXPECT_NEAR(doc["accuracy"].asDouble(), c.written, 1e-9);
    EXPECT_NEAR(doc["falsePositiveRate"].asDouble(), c.written, 1e-9);
  }
  // Pins the exact text: both counts are integers, 0.05 becomes 5, and learningRate is written as
  // 0.0 for these inputs.
  EXPECT_EQ(BuildCheFeedbackJson(4, 2, 0.87, 0.05),
            "{\"totalFeedback\":4,\"modelUpdates\":2,\"accuracy\":87,\"falsePositiveRate\":5,"
            "\"learningRate\":0.0}");
}

// Matching of the state name is exact and case-sensitive. "gaming" and an unknown state mark no
// entry active, yet both are still echoed as currentState.
TEST(CheJsonTest, ThresholdStatesMarkTheCurrentOneExactly) {
  const struct {
    const char* state;
    std::vector<bool> active;  // Idle, Working, Gaming
  } cases[] = {
      {"Idle", {true, false, false}},
      {"Working", {false, true, false}},
      {"Gaming", {false, false, true}},
      {"Conferencing", {false, false, false}},
      {"gaming", {false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    // The three numbers are passed as the total, learning and stable figures. The exact-text check
    // below shows the total appearing as both adjustmentCount and totals.total.
    const Json::Value doc = ParseJson(BuildCheThresholdsJson(c.state, 12, 5, 7));
    EXPECT_EQ(doc["currentState"].asString(), c.state);
    ASSERT_EQ(doc["states"].size(), 3u);
    for (Json::ArrayIndex i = 0; i < 3; ++i) {
      EXPECT_EQ(doc["states"][i]["active"].asBool(), c.active[i]) << i;
    }
  }
  // For these inputs every state's threshold is written as 1.0, and the three states always appear
  // in the order Idle, Working, Gaming.
  EXPECT_EQ(BuildCheThresholdsJson("Idle", 12, 5, 7),
            "{\"currentState\":\"Idle\",\"states\":[{\"name\":\"Idle\",\"threshold\":1.0,"
            "\"active\":true},{\"name\":\"Working\",\"threshold\":1.0,\"active\":false},"
            "{\"name\":\"Gaming\",\"threshold\":1.0,\"active\":false}],\"adjustmentCount\":12,"
            "\"totals\":{\"total\":12,\"learning\":5,\"stable\":7}}");
}

// The same stage record is added twice, so the exact-text pattern must match and the parsed array
// must hold two entries.
TEST(CheJsonTest, LearningProgressMembers) {
  CHEEngine::LearningProgress progress;
  CHEEngine::LearningStageInfo stage;
  stage.number = 2;
  stage.name = "Pattern Discovery";
  stage.status = "In Progress";
  stage.progress = 100.0 / 3;
  stage.started_at = 1735689600;
  stage.samples_collected = 120;
  stage.samples_required = 2000;
  progress.stages = {stage, stage};
  progress.current_phase = "Pattern Discovery";
  progress.overall_progress = 12.5;
  progress.estimated_completion_time = 4102444800;
  const std::string json = BuildCheLearningProgressJson(progress);
  // 100.0 / 3 is written with six significant digits as 33.3333. completedAt was never set, yet it
  // appears as 0.
  EXPECT_NE(json.find("{\"number\":2,\"name\":\"Pattern Discovery\",\"status\":\"In Progress\","
                      "\"progress\":33.3333,\"startedAt\":1735689600,\"completedAt\":0,"
                      "\"samplesCollected\":120,\"samplesRequired\":2000}"),
            std::string::npos)
      << json;
  // The leading "]," proves that currentPhase directly follows the stages array and that
  // estimatedCompletionTime closes the object.
  EXPECT_NE(json.find("],\"currentPhase\":\"Pattern Discovery\",\"overallProgress\":12.5,"
                      "\"estimatedCompletionTime\":4102444800}"),
            std::string::npos)
      << json;
  EXPECT_EQ(ParseJson(json)["stages"].size(), 2u);
}

// Every document stays valid JSON, with the hostile text intact, when the
// engine hands over a quote, a line feed, a control byte, NaN or infinity.
TEST(CheJsonTest, HostileTextsAndNumbersKeepEveryDocumentValid) {
  CHEEngine::SystemStatus status;
  status.phase_name = kHostile;
  status.learning_progress = kNaN;
  status.confidence_score = kInf;

  CHEEngine::Statistics statistics;
  statistics.average_confidence = kNaN;
  statistics.memory_usage_mb = -kInf;
  CHEEngine::PipelineStatistics pipeline;
  pipeline.stages = {Stage(kHostile, 4, kNaN)};
  pipeline.rejection_rate = kInf;

  CHEEngine::LearningProgress progress;
  CHEEngine::LearningStageInfo stage;
  stage.name = kHostile;
  stage.status = kHostile;
  stage.progress = kInf;
  progress.stages = {stage};
  progress.current_phase = kHostile;
  progress.overall_progress = kNaN;

  CHEEngine::EnsembleStatus ensemble;
  ensemble.lstm_confidence = kNaN;
  ensemble.context_vote = kHostile;

  // Each document built from the hostile records; the indexes used below follow this order.
  const std::string documents[] = {
      BuildCheStatusJson(status),
      BuildCheStatisticsJson(statistics, pipeline),
      BuildCheLearningProgressJson(progress),
      BuildCheEnsembleJson(ensemble),
      BuildCheFeedbackJson(1, 1, kNaN, kInf),
      BuildCheThresholdsJson(kHostile, 0, 0, 0),
  };
  for (const std::string& json : documents) {
    SCOPED_TRACE(json);
    EXPECT_TRUE(ParseJson(json).isObject());
    // A lowercase search catches printf-style "nan" and "inf" text. kHostile contains neither, so
    // a match could only come from a number.
    EXPECT_EQ(json.find("nan"), std::string::npos);
    EXPECT_EQ(json.find("inf"), std::string::npos);
  }
  EXPECT_NE(documents[0].find(R"("phase":"say \"hi\"\nnow\u0001")"), std::string::npos);
  EXPECT_EQ(ParseJson(documents[0])["phase"].asString(), kHostile);
  // A NaN learning progress is written as 0.
  EXPECT_EQ(ParseJson(documents[0])["learningProgress"].asDouble(), 0);
  EXPECT_EQ(ParseJson(documents[1])["v2Pipeline"]["stages"][0]["name"].asString(), kHostile);
  EXPECT_EQ(ParseJson(documents[2])["currentPhase"].asString(), kHostile);
  EXPECT_EQ(ParseJson(documents[3])["models"][4]["vote"].asString(), kHostile);
  // One NaN model confidence leaves the overall ensemble confidence at 0.
  EXPECT_EQ(ParseJson(documents[3])["confidence"].asDouble(), 0);
  EXPECT_EQ(ParseJson(documents[4])["accuracy"].asDouble(), 0);
  EXPECT_EQ(ParseJson(documents[5])["currentState"].asString(), kHostile);
}

TEST(CheJsonTest, StatusObjectHasTheSevenMembers) {
  CHEEngine::SystemStatus status;
  status.phase_name = "Pattern Discovery";
  status.phase_number = 1;
  status.learning_progress = 0.5;
  status.is_active = true;
  status.last_update_time = 86400;
  status.total_anomalies = 3;
  status.confidence_score = 1.0 / 3;
  // Pins the exact text: 1.0 / 3 is written with six significant digits as 0.333333, and the time
  // is written whole.
  EXPECT_EQ(BuildCheStatusJson(status),
            "{\"phase\":\"Pattern Discovery\",\"phaseNumber\":1,\"learningProgress\":0.5,"
            "\"isActive\":true,\"lastUpdateTime\":86400,\"totalAnomaliesDetected\":3,"
            "\"confidenceScore\":0.333333}");
}

// The title and message carry a quote, a line feed and a control byte, which must be escaped in
// the records document. The tick timestamp ends in 9999 so that conversion to milliseconds shows
// truncation: dividing by 10000 gives 1735689600123, not ...124.
Kestrune::CHE::ProposedEvent DiskEvent() {
  Kestrune::CHE::ProposedEvent event;
  event.component = "Disk";
  event.component_id = "C";
  event.metric = "temperature";
  event.title = "Disk \"C\" hot";
  event.message = "rising\nfast\x01";
  event.timestamp = 17356896001239999;  // 100-ns ticks
  return event;
}

TEST(CheJsonTest, SummaryMembersInOrderWithEmptyObjectsForMissingParts) {
  Kestrune::CHE::EarlyWarningRecord warning;
  warning.id = "ew-1";
  warning.event = DiskEvent();
  warning.first_seen = 17356896000000000;
  warning.last_update = 17356896005559999;
  warning.evidence = {"slope", "peak"};
  Kestrune::CHE::AlarmRecord alarm;
  alarm.id = "al-1";
  alarm.event = DiskEvent();
  alarm.first_seen = 17356896000000000;

  // Makes a source that returns a fixed string, with the string captured by copy into the inner
  // lambda.
  const auto text = [](std::string value) { return [value] { return value; }; };
  const auto throws = [] () -> std::string { throw std::runtime_error("ensemble broke"); };
  const auto throws_other = []() -> std::string { throw 7; };
  // The fourth source's records land under decisionRecords, so sources are not taken in member
  // order. The two throwing sources and the trailing empty one each leave an empty object for
  // their member.
  const std::string json = BuildCheSummaryFromSources({
      text("{\"s\":1}"),
      text(""),
      text("{\"l\":3}"),
      [&] { return BuildDecisionRecordsJson(true, {warning}, {alarm}); },
      throws,
      throws_other,
      text(""),
  });
  EXPECT_TRUE(KeysInOrder(json, {"status", "statistics", "learningProgress", "v2Ensemble",
                                 "v2Thresholds", "v2Feedback", "decisionRecords"}));
  // rfind with a start of 0 can only match at position 0, which makes this a prefix check. An
  // empty string from the statistics source is also written as {}.
  EXPECT_EQ(json.rfind("{\"status\":{\"s\":1},\"statistics\":{},\"learningProgress\":{\"l\":3},"
                       "\"v2Ensemble\":{},\"v2Thresholds\":{},\"v2Feedback\":{},"
                       "\"decisionRecords\":{\"pipelineEnabled\":true,",
                       0),
            0u)
      << json;
  const Json::Value records = ParseJson(json)["decisionRecords"];
  const Json::Value& early = records["earlyWarnings"][0];
  const Json::Value& raised = records["alarms"][0];
  // An early warning reports its own last update, an alarm its event's time.
  EXPECT_EQ(early["lastUpdatedMs"].asInt64(), 1735689600555);
  EXPECT_EQ(raised["lastUpdatedMs"].asInt64(), 1735689600123);
  EXPECT_EQ(early["firstDetectedMs"].asInt64(), 1735689600000);
  // The proposal key joins component, component id and metric with colons.
  EXPECT_EQ(early["proposalKey"].asString(), "Disk:C:temperature");
  EXPECT_EQ(raised["proposalKey"].asString(), "Disk:C:temperature");
  EXPECT_EQ(early["summary"].asString(), "Disk \"C\" hot");
  // The evidence member carries the event message, not the warning's evidence list of "slope" and
  // "peak".
  EXPECT_EQ(early["evidence"].asString(), "rising\nfast\x01");
  EXPECT_NE(json.find(R"("evidence":"rising\nfast\u0001")"), std::string::npos);
}

TEST(CheJsonTest, SummaryFailuresBecomeAnErrorObjectOrEmpty) {
  const auto ok = [] { return std::string("{}"); };
  const auto failing = []() -> std::string { throw std::runtime_error("status \"lost\""); };
  const auto failing_other = []() -> std::string { throw 7; };
  // A std::exception from the first source replaces the whole summary with an error object whose
  // message is escaped.
  const std::string error = BuildCheSummaryFromSources({failing, ok, ok, ok, ok, ok, ok});
  EXPECT_EQ(error, R"({"error":"status \"lost\""})");
  // An exception of another type from the fourth source turns the whole summary into just {}.
  EXPECT_EQ(BuildCheSummaryFromSources({ok, ok, ok, failing_other, ok, ok, ok}), "{}");
}

// The service's getters over the process-wide engine, which this test
// process has not started: every document parses and carries the engine's
// defaults.
using CheGettersTest = testing::ServiceTest;

// The process-wide engine is not started, so every getter reports its initial state: phase 0,
// "Initial Learning", five learning stages and five models.
TEST_F(CheGettersTest, GettersDescribeTheProcessWideEngine) {
  HardwareMonitorServiceImpl service(clock_);
  const Json::Value status = ParseJson(service.GetCHEStatus());
  EXPECT_EQ(status["phase"].asString(), "Initial Learning");
  EXPECT_EQ(status["phaseNumber"].asInt(), 0);
  EXPECT_EQ(status.size(), 7u);
  EXPECT_TRUE(ParseJson(service.GetCHEStatistics())["v2Pipeline"].isObject());
  EXPECT_EQ(ParseJson(service.GetCHELearningProgress())["stages"].size(), 5u);
  EXPECT_EQ(ParseJson(service.GetCHEv2Ensemble())["models"].size(), 5u);
  const Json::Value feedback = ParseJson(service.GetCHEv2Feedback());
  EXPECT_EQ(feedback["totalFeedback"].asInt(), 0);
  EXPECT_TRUE(feedback["learningRate"].isDouble());
  const Json::Value thresholds = ParseJson(service.GetCHEv2Thresholds());
  EXPECT_FALSE(thresholds["currentState"].asString().empty());
  // Holds for whatever state the engine has reached, so the check does not depend on an exact
  // count.
  EXPECT_EQ(thresholds["adjustmentCount"].asInt(),
            thresholds["totals"]["learning"].asInt() + thresholds["totals"]["stable"].asInt());

  const std::string summary = service.GetCHESummary();
  EXPECT_TRUE(KeysInOrder(summary, {"status", "statistics", "learningProgress", "v2Ensemble",
                                    "v2Thresholds", "v2Feedback", "decisionRecords"}));
  const Json::Value document = ParseJson(summary);
  EXPECT_EQ(document.size(), 7u);
  EXPECT_EQ(document["status"]["phase"].asString(), "Initial Learning");
  // With no records, decisionRecords holds two empty lists and, through the final "}}", closes the
  // summary as its last member.
  EXPECT_NE(summary.find(
                "\"decisionRecords\":{\"pipelineEnabled\":true,\"earlyWarnings\":[],\"alarms\":[]}}"),
            std::string::npos)
      << summary;
}

}  // namespace
}  // namespace kestrune::service
