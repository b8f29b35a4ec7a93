// The engine's own documents on "/api/bottleneck", "/api/degradation",
// "/api/recommendations" and "/api/che/cloud-stats".
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "Core/che/che_engine.h"
#include "tests/Bridge/browser/http-server/http_server_harness.h"
#include "tests/Bridge/browser/http-server/identity_database.h"
#include "tests/Core/che/che_test_support.h"
#include "tests/support/capture_log_sink.h"

namespace kestrune::testing {
namespace {

using Kestrune::CHE::CHEEngine;
using Peer = Kestrune::CHE::CHEEngineTestPeer;

constexpr char kNotAvailable[] = "{\"error\":\"Service not available\"}";
constexpr char kGateRedirect[] = "{\"error\":\"first_run_required\",\"redirect\":\"/first-run\"}";

struct ThrowingAnalyzer final : Kestrune::CHE::BottleneckAnalyzer {
  using BottleneckAnalyzer::BottleneckAnalyzer;
  Kestrune::CHE::BottleneckAnalysis AnalyzeBottlenecks(const Kestrune::CHE::StateMetrics&) override {
    throw std::runtime_error("analyzer \"broke\"");
  }
};
struct ThrowingScorer final : Kestrune::CHE::DegradationScorer {
  using DegradationScorer::DegradationScorer;
  Kestrune::CHE::SystemHealthReport ScoreSystemHealth(const Kestrune::CHE::StateMetrics&) override {
    throw std::runtime_error("scorer broke");
  }
};

class EngineRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database.SetIdentity("Blue Harbor", "Ops Team");
    Logger::Instance().AttachSink(&log);
    harness.Start();
  }
  void TearDown() override { Logger::Instance().DetachSink(&log); }

  void Bind(CHEEngine& engine) {
    harness.server().SetEngineAccessor([&engine]() -> CHEEngine& { return engine; });
  }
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
    EXPECT_EQ(harness.Get(target).status, 503) << target;
    EXPECT_EQ(harness.Get(target).body, kNotAvailable) << target;
  }

  CHEEngine engine;
  Bind(engine);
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
    const HttpAnswer answer = harness.Send(method, "/api/recommendations");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "{\"recommendations\":[]}");
  }
  EXPECT_EQ(harness.Get("/api/bottleneck").body, "{\"bottlenecks\":[]}");

  Peer::AddLearningRecommendation(engine, {"say \"hi\"", "Retrain model", 0.9, ""});
  Peer::AddLearningRecommendation(engine, {"CPU", "Increase thresholds", 0.8, ""});
  EXPECT_EQ(harness.Get("/api/recommendations").body,
            "{\"recommendations\":[{\"text\":\"say \\\"hi\\\": Retrain model (confidence: 90%)\"},"
            "{\"text\":\"CPU: Increase thresholds (confidence: 80%)\"}]}");

  // While the first run is required the rows above the gate still answer.
  database.SetIdentity("--", "Ops Team");
  EXPECT_EQ(harness.Get("/api/bottleneck").status, 200);
  EXPECT_EQ(harness.Get("/api/degradation").status, 200);
  EXPECT_EQ(harness.Get("/api/recommendations").status, 200);
  const HttpAnswer gated = harness.Get("/api/che/cloud-stats");
  EXPECT_EQ(gated.status, 403);
  EXPECT_EQ(gated.body, kGateRedirect);
}

TEST_F(EngineRoutesTest, AThrowingComponentGivesTheRoutesErrorDocument) {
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
    const HttpAnswer answer =
        harness.Send("POST", target, "{}", "Origin: http://evil.example\r\n");
    EXPECT_EQ(answer.status, 403) << target;
  }
  EXPECT_EQ(Errors("[HTTP] Exception in bottleneck handler"), 0);
}

}  // namespace
}  // namespace kestrune::testing
