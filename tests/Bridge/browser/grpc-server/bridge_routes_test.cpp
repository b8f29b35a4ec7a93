// The data routes end to end in one process: HTTP requests through a
// GrpcBridgeImpl whose retrievers call the GrpcServer forwarders, as the
// service host binds them, over the facade test double.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Bridge/browser/grpc-server/grpc_server_wrapper.h"
#include "Bridge/browser/http-server/grpc_bridge_impl.h"
#include "Core/che/che_engine.h"
#include "proto/print_json.h"
#include "tests/Bridge/browser/grpc-server/service_fixture.h"
#include "tests/Bridge/browser/grpc-server/service_test_peer.h"
#include "tests/Bridge/browser/http-server/http_server_harness.h"
#include "tests/Bridge/browser/http-server/parse_json.h"

namespace kestrune::service {
namespace {

using testing::FakeHardwareMonitor;

// PrintJson leaves the text empty when it fails, so a fixed error object stands in, keeping every
// route's body valid JSON.
std::string Printed(const google::protobuf::Message& message) {
  std::string json;
  const auto status = kestrune::PrintJson(message, &json);
  return status.ok() ? json : "{\"error\":\"JSON conversion failed\"}";
}

// Routes run over real HTTP into a GrpcBridgeImpl whose retrievers call a GrpcServer built on the
// fixture's fake clock. The fake monitor holds 30 processes, so the limits and the default can be
// seen cutting the list.
class BridgeRoutesTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    testing::ServiceTest::SetUp();
    testing::UsePollSettings(1000, 2000);
    // Rows p1 to p30 with pids 1 to 30 go into both the CPU and the network views, which is more
    // than the ten a route returns by default.
    Fake().Update([](FakeHardwareMonitor::Scenario& s) {
      for (std::uint32_t pid = 1; pid <= 30; ++pid) {
        hardware::ProcessInfo row;
        row.pid = pid;
        row.name.append("p").append(std::to_string(pid));
        s.cpu_view.push_back(row);
        s.network_view.push_back(row);
      }
    });
    grpc = std::make_unique<GrpcServer>(clock_);
    GrpcServer* server = grpc.get();
    bridge.SetSensorsRetriever([server] { return Printed(server->GetCurrentSensors()); });
    bridge.SetTelemetryRetriever([server] { return Printed(server->GetCurrentTelemetry()); });
    bridge.SetInventoryRetriever([server] { return Printed(server->GetHardwareInventory()); });
    // GetNetworkTelemetry already returns text, so it goes out without Printed.
    bridge.SetNetworkTelemetryRetriever([server] { return server->GetNetworkTelemetry(); });
    bridge.SetCpuProcessesRetriever(
        [server](std::uint32_t limit) { return Printed(server->GetCpuProcesses(limit)); });
    bridge.SetNetworkProcessesRetriever(
        [server](std::uint32_t limit) { return Printed(server->GetNetworkProcesses(limit)); });
    // This answer is built here, not by the service: a fixed success object that names the view
    // and has null processes, which the view test compares byte for byte.
    bridge.SetActiveViewSetter([server](const std::string& view) {
      server->SetActiveView(view);
      return "{\"success\":true,\"message\":\"View set to " + view + "\",\"processes\":null}";
    });
    // The engine texts as the service host binds them: the pipeline route
    // shows the statistics document, which carries the pipeline figures.
    bridge.SetCheStatusRetriever([server] { return server->GetCHEStatus(); });
    bridge.SetCheStatisticsRetriever([server] { return server->GetCHEStatistics(); });
    bridge.SetCheLearningProgressRetriever([server] { return server->GetCHELearningProgress(); });
    bridge.SetCheV2EnsembleRetriever([server] { return server->GetCHEv2Ensemble(); });
    bridge.SetCheV2PipelineRetriever([server] { return server->GetCHEStatistics(); });
    bridge.SetCheV2ThresholdsRetriever([server] { return server->GetCHEv2Thresholds(); });
    bridge.SetCheV2FeedbackRetriever([server] { return server->GetCHEv2Feedback(); });
    // The bridge and the engine accessor are attached before Start, so the first request already
    // finds them.
    http.server().SetGrpcBridge(&bridge);
    http.server().SetEngineAccessor(GetCheEngine);
    http.Start();
  }

  void TearDown() override {
    // The HTTP server stops first, so no request is still being handled when the gRPC server
    // behind it stops.
    http.server().Stop();
    grpc->Stop();
  }

  std::int32_t ActiveView() {
    // Reads the active view through the test peer, since the service only shows it as a number.
    return HardwareMonitorServiceTestPeer(*grpc->ServiceForTest()).ActiveView();
  }

  std::unique_ptr<GrpcServer> grpc;
  GrpcBridgeImpl bridge;
  kestrune::testing::HttpServerHarness http;
};

TEST_F(BridgeRoutesTest, RoutesAnswerWhatTheTelemetryServiceHolds) {
  const Json::Value sensors = kestrune::testing::ParseJson(http.Get("/api/sensors").body);
  EXPECT_TRUE(sensors.isMember("cpu"));
  EXPECT_TRUE(sensors.isMember("ram"));

  // limit=5 gives the first five rows in pid order, starting at p1. With no limit, and with
  // limit=0, ten of the 30 rows come back.
  const Json::Value cpu = kestrune::testing::ParseJson(http.Get("/api/processes/cpu?limit=5").body);
  EXPECT_EQ(cpu["processes"].size(), 5u);
  EXPECT_EQ(cpu["processes"][0]["name"].asString(), "p1");
  EXPECT_EQ(kestrune::testing::ParseJson(http.Get("/api/processes/cpu").body)["processes"].size(), 10u);
  EXPECT_EQ(kestrune::testing::ParseJson(http.Get("/api/processes/network?limit=0").body)["processes"].size(), 10u);

  const Json::Value inventory = kestrune::testing::ParseJson(http.Get("/api/inventory").body);
  EXPECT_EQ(inventory["components"][0]["componentType"].asString(), "CPU");
  EXPECT_TRUE(kestrune::testing::ParseJson(http.Get("/api/telemetry").body).isMember("dataSources"));
  // The bare processes route has no retriever in this fixture, so the bridge answers with its own
  // error text.
  EXPECT_EQ(http.Get("/api/processes").body,
            "{\"error\":\"Processes retriever not set\"}");  // unbound here: the bridge's text
}

TEST_F(BridgeRoutesTest, EngineRoutesAnswerTheServicesDocuments) {
  const kestrune::testing::HttpAnswer statistics = http.Get("/api/che/statistics");
  const kestrune::testing::HttpAnswer pipeline = http.Get("/api/che/v2/pipeline");
  ASSERT_EQ(statistics.status, 200);
  EXPECT_EQ(pipeline.status, 200);
  // The same document, although some of its timings move between calls.
  const Json::Value from_statistics = kestrune::testing::ParseJson(statistics.body);
  const Json::Value from_pipeline = kestrune::testing::ParseJson(pipeline.body);
  // This is why only the member names and the v2Pipeline member are compared, and not the two
  // whole documents.
  EXPECT_EQ(from_pipeline.getMemberNames(), from_statistics.getMemberNames());
  EXPECT_EQ(from_pipeline["v2Pipeline"], from_statistics["v2Pipeline"]);
  EXPECT_TRUE(from_pipeline["v2Pipeline"]["stages"].isArray());

  EXPECT_EQ(kestrune::testing::ParseJson(http.Get("/api/che/v2/ensemble").body)["models"].size(),
            5u);
  const Json::Value summary = kestrune::testing::ParseJson(http.Get("/api/che/summary").body);
  // The summary gathers seven engine sections; its status must carry the same phase as the status
  // route's eleven-member document.
  EXPECT_EQ(summary.size(), 7u);
  EXPECT_EQ(summary["status"]["phase"].asString(), "Initial Learning");
  EXPECT_EQ(summary["learningProgress"]["stages"].size(), 5u);
  EXPECT_EQ(summary["v2Thresholds"]["states"].size(), 3u);
  EXPECT_TRUE(summary["decisionRecords"]["pipelineEnabled"].asBool());
  const Json::Value status = kestrune::testing::ParseJson(http.Get("/api/che/status").body);
  EXPECT_EQ(status.size(), 11u);
  EXPECT_EQ(status["phase"], summary["status"]["phase"]);
}

// The view starts at 0, and posting "gpu" sets it to 2. A GET of the network statistics switches
// it to 4 on its own, with no view being posted.
TEST_F(BridgeRoutesTest, ViewChangesReachTheService) {
  EXPECT_EQ(ActiveView(), 0);
  const auto answer = http.Post("/api/set-view", "{\"view\":\"gpu\"}");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "{\"success\":true,\"message\":\"View set to gpu\",\"processes\":null}");
  EXPECT_EQ(ActiveView(), 2);

  const auto network = http.Get("/api/network/stats");
  EXPECT_EQ(network.status, 200);
  EXPECT_TRUE(kestrune::testing::ParseJson(network.body).isObject());
  EXPECT_EQ(ActiveView(), 4);
}

}  // namespace
}  // namespace kestrune::service
