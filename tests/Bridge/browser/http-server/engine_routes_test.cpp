// The engine's own documents on "/api/bottleneck", "/api/degradation",
// "/api/recommendations", "/api/che/cloud-stats", "/api/che/decision-records",
// and the engine status and summary routes.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "Bridge/browser/http-server/che_status_json.h"
#include "Core/che/che_engine.h"
#include "tests/Bridge/browser/http-server/parse_json.h"
#include "tests/Bridge/browser/http-server/http_server_harness.h"
#include "tests/Bridge/browser/http-server/identity_database.h"
#include "tests/Core/che/che_test_support.h"
#include "tests/support/capture_log_sink.h"

namespace kestrune::testing {
namespace {

using Kestrune::CHE::CHEEngine;
using Peer = Kestrune::CHE::CHEEngineTestPeer;

// Body that the engine routes answer, with status 503, while no engine accessor is bound. The
// summary route also gives it while no bridge is attached.
constexpr char kEngineNotAvailable[] = "{\"error\":\"Service not available\"}";
// Body of the 403 that a gated route gives while the stored identity still holds "--". It points
// the browser at the setup page.
constexpr char kGateRedirect[] = "{\"error\":\"first_run_required\",\"redirect\":\"/first-run\"}";

// Replaces the engine's bottleneck analyzer through CHEEngine::Services so that the bottleneck
// route's error path runs. The quotes in the message check that the 500 body escapes them.
struct ThrowingAnalyzer final : Kestrune::CHE::BottleneckAnalyzer {
  using BottleneckAnalyzer::BottleneckAnalyzer;
  Kestrune::CHE::BottleneckAnalysis AnalyzeBottlenecks(const Kestrune::CHE::StateMetrics&) override {
    throw std::runtime_error("analyzer \"broke\"");
  }
};
// Does the same for the degradation route; its plain message gives a body with nothing to escape.
struct ThrowingScorer final : Kestrune::CHE::DegradationScorer {
  using DegradationScorer::DegradationScorer;
  Kestrune::CHE::SystemHealthReport ScoreSystemHealth(const Kestrune::CHE::StateMetrics&) override {
    throw std::runtime_error("scorer broke");
  }
};

// Each test starts with a complete identity, so the first-run gate is open. The log sink is
// attached before the server starts, so errors logged while requests are handled are caught. The
// database is declared before the harness because the harness is built with a pointer to its
// handler.
class EngineRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database.SetIdentity("Blue Harbor", "Ops Team");
    Logger::Instance().AttachSink(&log);
    harness.Start();
  }
  // The sink is a fixture member, so it is detached here before the fixture is destroyed, and the
  // process-wide logger keeps no pointer to it.
  void TearDown() override { Logger::Instance().DetachSink(&log); }

  // Until this runs the routes have no engine and answer 503. The lambda holds the engine by
  // reference, so each request sees its current state, such as feedback patterns added after
  // binding.
  void Bind(CHEEngine& engine) {
    harness.server().SetEngineAccessor([&engine]() -> CHEEngine& { return engine; });
  }
  // Counts ERROR entries of the service_main category whose text contains part as a substring. The
  // tests use it to see that a failing handler logs exactly once, or that a refused request
  // reached no handler.
  int Errors(const std::string& part) const {
    int count = 0;
    for (const auto& entry : log.Entries()) {
      if (entry.category == LogCategory::service_main && entry.level == LogLevel::ERROR &&
          entry.text.find(part) != std::string::npos) {
        ++count;
      }
    }
    return count;
  }

  IdentityDatabase database;
  CaptureLogSink log;
  HttpServerHarness harness{ShortLimits(), &database.handler()};
};

TEST_F(EngineRoutesTest, TheFourRoutesPassTheEnginesTextsOn) {
  for (const char* target :
       {"/api/bottleneck", "/api/degradation", "/api/recommendations", "/api/che/cloud-stats"}) {
    // Nothing is bound yet, so each of the four routes gives the same 503 document.
    EXPECT_EQ(harness.Get(target).status, 503) << target;
    EXPECT_EQ(harness.Get(target).body, kEngineNotAvailable) << target;
  }

  CHEEngine engine;
  Bind(engine);
  // GET, POST and DELETE all reach the same handlers. The expected body is taken from the engine's
  // own JSON getters, so this checks that the route passes that text on unchanged as
  // application/json.
  for (const std::string method : {"GET", "POST", "DELETE"}) {
    for (const std::string target :
         {"/api/bottleneck", "/api/degradation", "/api/che/cloud-stats"}) {
      SCOPED_TRACE(method + " " + target);
      const HttpAnswer answer = harness.Send(method, target);
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.Header("Content-Type"), "application/json");
      const std::string expected = target == "/api/bottleneck"    ? engine.GetBottleneckAnalysisJson()
                                   : target == "/api/degradation" ? engine.GetDegradationJson()
                                                                  : engine.GetCloudStatsJson();
      EXPECT_EQ(answer.body, expected);
    }
    // A fresh engine has no feedback patterns, so the recommendations list is empty.
    const HttpAnswer answer = harness.Send(method, "/api/recommendations");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "{\"recommendations\":[]}");
  }
  // A fresh engine's analysis lists no bottlenecks.
  EXPECT_EQ(harness.Get("/api/bottleneck").body, "{\"bottlenecks\":[]}");

  // Each pattern becomes "pattern: action (confidence: N%)", with the confidence as a whole
  // percent, so 0.9 gives 90%. The quotes in the first pattern must come out escaped inside the
  // JSON string.
  Peer::AddFeedbackPattern(engine, "say \"hi\"", "Retrain model", 0.9, 4);
  Peer::AddFeedbackPattern(engine, "CPU", "Increase thresholds", 0.8, 3);
  EXPECT_EQ(harness.Get("/api/recommendations").body,
            "{\"recommendations\":[{\"text\":\"say \\\"hi\\\": Retrain model (confidence: 90%)\"},"
            "{\"text\":\"CPU: Increase thresholds (confidence: 80%)\"}]}");

  // While the first run is required the rows above the gate still answer.
  database.SetIdentity("--", "Ops Team");
  // With the company back at "--" the gate is closed. These three routes still answer 200, while
  // cloud-stats is refused with 403 and the redirect document.
  EXPECT_EQ(harness.Get("/api/bottleneck").status, 200);
  EXPECT_EQ(harness.Get("/api/degradation").status, 200);
  EXPECT_EQ(harness.Get("/api/recommendations").status, 200);
  const HttpAnswer gated = harness.Get("/api/che/cloud-stats");
  EXPECT_EQ(gated.status, 403);
  EXPECT_EQ(gated.body, kGateRedirect);
}

TEST_F(EngineRoutesTest, DecisionRecordsComeFromTheEngineWithOrWithoutABridge) {
  // No engine is bound, so decision records give the same 503 as the other engine routes.
  EXPECT_EQ(harness.Get("/api/che/decision-records").status, 503);
  EXPECT_EQ(harness.Get("/api/che/decision-records").body, kEngineNotAvailable);

  CHEEngine engine;
  Bind(engine);
  harness.server().SetGrpcBridge(nullptr);
  // The engine holds no records yet: every filter gives the empty lists.
  for (const std::string method : {"GET", "POST"}) {
    // The bridge was cleared above, yet the records still come, since they are read from the
    // engine. A since value that is not a number, and one far beyond 64 bits, still give 200.
    for (const char* target :
         {"/api/che/decision-records", "/api/che/decision-records?tier=early&since=12x",
          "/api/che/decision-records?subsystem=che_anomaly&since=99999999999999999999"}) {
      SCOPED_TRACE(method + " " + target);
      const HttpAnswer answer = harness.Send(method, target);
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.Header("Content-Type"), "application/json");
      EXPECT_EQ(answer.body, "{\"pipelineEnabled\":true,\"earlyWarnings\":[],\"alarms\":[]}");
    }
  }
  // pipelineEnabled mirrors the engine's decision-pipeline flag.
  Peer::SetDecisionPipelineEnabled(engine, false);
  EXPECT_EQ(harness.Get("/api/che/decision-records").body,
            "{\"pipelineEnabled\":false,\"earlyWarnings\":[],\"alarms\":[]}");
}

TEST_F(EngineRoutesTest, AThrowingComponentGivesTheRoutesErrorDocument) {
  // The two factories replace only the analyzer and the scorer; the engine builds every other
  // component as usual.
  CHEEngine::Services services;
  services.make_bottleneck_analyzer = [](CHEEngine& e) {
    return std::make_unique<ThrowingAnalyzer>(e);
  };
  services.make_degradation_scorer = [](CHEEngine& e) {
    return std::make_unique<ThrowingScorer>(e);
  };
  CHEEngine engine(std::move(services));
  Bind(engine);

  HttpAnswer answer = harness.Get("/api/bottleneck");
  // The exception's message becomes the error member, with its quotes escaped. It is also logged
  // once, naming the handler.
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "{\"error\":\"analyzer \\\"broke\\\"\"}");
  EXPECT_EQ(Errors("[HTTP] Exception in bottleneck handler: analyzer \"broke\""), 1);

  answer = harness.Get("/api/degradation");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "{\"error\":\"scorer broke\"}");
  EXPECT_EQ(Errors("[HTTP] Exception in degradation handler: scorer broke"), 1);

  // The server and the engine go on.
  EXPECT_EQ(harness.Get("/api/recommendations").status, 200);
  EXPECT_EQ(harness.Get("/api/che/cloud-stats").status, 200);
}

TEST_F(EngineRoutesTest, ACrossSitePostIsRefusedBeforeAnyHandler) {
  CHEEngine::Services services;
  services.make_bottleneck_analyzer = [](CHEEngine& e) {
    return std::make_unique<ThrowingAnalyzer>(e);
  };
  CHEEngine engine(std::move(services));
  Bind(engine);
  for (const char* target :
       {"/api/bottleneck", "/api/degradation", "/api/recommendations", "/api/che/cloud-stats"}) {
    // An Origin that names another site makes each of the four routes answer 403.
    const HttpAnswer answer =
        harness.Send("POST", target, "{}", "Origin: http://evil.example\r\n");
    EXPECT_EQ(answer.status, 403) << target;
  }
  // The analyzer throws whenever it runs, so no logged error shows that the refused POST never
  // reached the bottleneck handler.
  EXPECT_EQ(Errors("[HTTP] Exception in bottleneck handler"), 0);
}

// The status route needs only the engine, not the bridge.
TEST_F(EngineRoutesTest, StatusRouteDescribesTheEngineInElevenMembers) {
  const HttpAnswer without = harness.Get("/api/che/status");
  EXPECT_EQ(without.status, 503);
  EXPECT_EQ(without.body, kEngineNotAvailable);

  CHEEngine engine;
  Bind(engine);
  for (const std::string method : {"GET", "POST"}) {
    const HttpAnswer answer = harness.Send(method, "/api/che/status");
    ASSERT_EQ(answer.status, 200) << method;
    EXPECT_EQ(answer.Header("Content-Type"), "application/json");
    // The members must come in this order, and the size check below adds that none is missing or
    // extra.
    EXPECT_TRUE(KeysInOrder(answer.body, {"phase", "phaseNumber", "learningProgress", "isActive",
                                          "lastUpdateTime", "totalAnomaliesDetected",
                                          "confidenceScore", "feedbackReliability",
                                          "pipelineEnabled", "neuralExpansionEnabled",
                                          "evolution"}));
    const Json::Value document = ParseJson(answer.body);
    EXPECT_EQ(document.size(), 11u);
    EXPECT_EQ(document["phase"].asString(), "Initial Learning");
    EXPECT_EQ(document["phaseNumber"].asInt(), 0);
    EXPECT_EQ(document["feedbackReliability"].asDouble(), 1.0);  // no feedback yet
    EXPECT_TRUE(document["pipelineEnabled"].asBool());
    EXPECT_TRUE(document["neuralExpansionEnabled"].asBool());
    // The evolution defaults are matched as one text ending in "}}", which also shows that
    // evolution is the last member and closes the document.
    EXPECT_NE(answer.body.find(
                  "\"evolution\":{\"growthThreshold\":0.22,\"pruneThreshold\":0.01,"
                  "\"growthCooldownMs\":5000,\"minNeuronAgeCycles\":500,"
                  "\"warmupPredictions\":500,\"tuningEnabled\":false}}"),
              std::string::npos)
        << answer.body;
  }
}

// Builds the document straight from a SystemStatus; the second argument becomes
// feedbackReliability.
TEST(CheStatusRouteJsonTest, CountsAreUnsignedAndTextsEscaped) {
  Kestrune::CHE::CHEEngine::SystemStatus status;
  status.phase_name = "Phase \"2\"\n\x01";
  status.learning_progress = 1.0 / 3;
  status.confidence_score = 2.0;
  status.growth_cooldown_ms = -1;
  status.min_neuron_age_cycles = -2;
  status.growth_warmup_predictions = 7;
  const std::string json = kestrune::service::BuildCheStatusRouteJson(status, 0.5);
  // rfind at position 0 checks a prefix: the document must begin with the escaped phase,
  // phaseNumber 0, and 1/3 printed as 0.333333.
  EXPECT_EQ(json.rfind(R"({"phase":"Phase \"2\"\n\u0001","phaseNumber":0,)"
                       R"("learningProgress":0.333333,)",
                       0),
            0u)
      << json;
  // A whole-number double such as 2.0 is written as 2.
  EXPECT_NE(json.find(R"("confidenceScore":2,"feedbackReliability":0.5,)"), std::string::npos);
  // Negative counts come out as 32-bit unsigned values, so -1 becomes 4294967295 and -2 becomes
  // 4294967294.
  EXPECT_NE(json.find(R"("growthCooldownMs":4294967295,"minNeuronAgeCycles":4294967294,)"
                      R"("warmupPredictions":7,)"),
            std::string::npos)
      << json;
  // Parsing the escaped text gives back the original phase string, control byte included.
  EXPECT_EQ(ParseJson(json)["phase"].asString(), status.phase_name);
}

TEST_F(EngineRoutesTest, SummaryRouteJoinsTheBridgeTextsAndTheDecisionRecords) {
  CHEEngine engine;
  Bind(engine);
  // Before the bridge is attached the summary is not available, the status
  // is.
  const HttpAnswer early = harness.Get("/api/che/summary");
  // The engine is bound but no bridge is attached, so the summary gives 503 while the status route
  // below answers.
  EXPECT_EQ(early.status, 503);
  EXPECT_EQ(early.body, kEngineNotAvailable);
  EXPECT_EQ(harness.Get("/api/che/status").status, 200);

  // With the bridge attached, each section is the bridge's text for its getter, placed into the
  // document as JSON as is. The empty text set for feedback becomes {}.
  harness.server().SetGrpcBridge(&harness.bridge);
  harness.bridge.SetAnswer("GetCheV2Feedback", "");
  const HttpAnswer answer = harness.Get("/api/che/summary");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.Header("Content-Type"), "application/json");
  EXPECT_EQ(answer.body,
            "{\"status\":{\"from\":\"GetCheStatus\"},"
            "\"statistics\":{\"from\":\"GetCheStatistics\"},"
            "\"learningProgress\":{\"from\":\"GetCheLearningProgress\"},"
            "\"v2Ensemble\":{\"from\":\"GetCheV2Ensemble\"},"
            "\"v2Thresholds\":{\"from\":\"GetCheV2Thresholds\"},"
            "\"v2Feedback\":{},"
            "\"decisionRecords\":{\"pipelineEnabled\":true,\"earlyWarnings\":[],\"alarms\":[]}}");
  // The six getters are called one after another in the document's order; GetCheV2Pipeline is not
  // part of the summary.
  EXPECT_EQ(harness.bridge.Calls(),
            (std::vector<std::string>{"GetCheStatus", "GetCheStatistics",
                                      "GetCheLearningProgress", "GetCheV2Ensemble",
                                      "GetCheV2Thresholds", "GetCheV2Feedback"}));

  // One failing getter fails the whole summary, with status 500 and its message escaped.
  harness.bridge.SetThrow("GetCheV2Ensemble", "bridge \"down\"");
  const HttpAnswer failed = harness.Get("/api/che/summary");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "{\"error\":\"bridge \\\"down\\\"\"}");
}

}  // namespace
}  // namespace kestrune::testing
