/*
 * Checks GrpcBridgeImpl through its getters. With no retriever installed, each getter returns a
 * fixed JSON text. An installed callback supplies the answer, and a second one of the same kind
 * replaces the first. Arguments such as limits, view names, process names and paths reach the
 * callback unchanged, and an exception thrown by a callback propagates out of the getter. Each
 * test builds its own bridge, so no state is shared between tests.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Bridge/browser/http-server/grpc_bridge_impl.h"

namespace kestrune::service {
namespace {

TEST(GrpcBridgeImplTest, AFreshBridgeAnswersEveryGetterWithItsFixedText) {
  GrpcBridgeImpl bridge;
  // Each case pairs a call on the bridge with the exact text it must return. The lambdas capture
  // the bridge by reference, so every call runs against the same untouched instance. Most texts
  // use an "error" key, but RefreshDisks answers with a "status" key. The getters that take a
  // limit are given 5 only so that they have an argument.
  const std::pair<std::function<std::string()>, std::string> cases[] = {
      {[&] { return bridge.GetSensors(); }, "{\"error\":\"Sensors retriever not set\"}"},
      {[&] { return bridge.GetProcesses(); }, "{\"error\":\"Processes retriever not set\"}"},
      {[&] { return bridge.GetCpuProcesses(5); },
       "{\"error\":\"CPU processes retriever not set\"}"},
      {[&] { return bridge.GetMemoryProcesses(5); },
       "{\"error\":\"Memory processes retriever not set\"}"},
      {[&] { return bridge.GetGpuProcesses(5); },
       "{\"error\":\"GPU processes retriever not set\"}"},
      {[&] { return bridge.GetDiskProcesses(5); },
       "{\"error\":\"Disk processes retriever not set\"}"},
      {[&] { return bridge.GetNetworkProcesses(5); },
       "{\"error\":\"Network processes retriever not set\"}"},
      {[&] { return bridge.GetTelemetry(); }, "{\"error\":\"Telemetry retriever not set\"}"},
      {[&] { return bridge.GetNetworkTelemetry(); },
       "{\"error\":\"Network telemetry retriever not set\"}"},
      {[&] { return bridge.GetInventory(); }, "{\"error\":\"Inventory retriever not set\"}"},
      {[&] { return bridge.RefreshDisks(); }, "{\"status\":\"Disk refresh not available\"}"},
      {[&] { return bridge.SetActiveView("cpu"); },
       "{\"error\":\"Active view setter not available\"}"},
      {[&] { return bridge.VerifyProcess("a", "b"); }, "{\"error\":\"Process verifier not set\"}"},
      {[&] { return bridge.GetSystemStatus(); }, "{\"error\":\"System status retriever not set\"}"},
      {[&] { return bridge.GetHealthPredictions(); },
       "{\"error\":\"Health predictions retriever not set\"}"},
      {[&] { return bridge.GetCheStatus(); }, "{\"error\":\"CHE status retriever not set\"}"},
      {[&] { return bridge.GetCheStatistics(); },
       "{\"error\":\"CHE statistics retriever not set\"}"},
      {[&] { return bridge.GetCheLearningProgress(); },
       "{\"error\":\"CHE learning progress retriever not set\"}"},
      {[&] { return bridge.GetCheV2Ensemble(); },
       "{\"error\":\"CHE v2 ensemble retriever not set\"}"},
      {[&] { return bridge.GetCheV2Pipeline(); },
       "{\"error\":\"CHE v2 pipeline retriever not set\"}"},
      {[&] { return bridge.GetCheV2Thresholds(); },
       "{\"error\":\"CHE v2 thresholds retriever not set\"}"},
      {[&] { return bridge.GetCheV2Feedback(); },
       "{\"error\":\"CHE v2 feedback retriever not set\"}"},
  };
  // Iterating the table gives one non-fatal check per case, so one wrong text does not stop the
  // remaining cases from being checked.
  for (const auto& [call, expected] : cases) EXPECT_EQ(call(), expected);
}

TEST(GrpcBridgeImplTest, ASecondSetterReplacesTheFirst) {
  GrpcBridgeImpl bridge;
  bridge.SetSensorsRetriever([] { return std::string("first"); });
  // Installing a second sensors retriever overwrites the first, so only "second" comes back.
  bridge.SetSensorsRetriever([] { return std::string("second"); });
  EXPECT_EQ(bridge.GetSensors(), "second");

  // The echoed texts prove the string arguments arrive unchanged: "gpu" becomes "view gpu", and
  // the process name and path are joined with a bar.
  bridge.SetActiveViewSetter([](const std::string& view) { return "view " + view; });
  EXPECT_EQ(bridge.SetActiveView("gpu"), "view gpu");
  bridge.SetProcessVerifier(
      [](const std::string& name, const std::string& path) { return name + "|" + path; });
  EXPECT_EQ(bridge.VerifyProcess("a.exe", "/x"), "a.exe|/x");
}

TEST(GrpcBridgeImplTest, LimitsPassThroughUnchanged) {
  GrpcBridgeImpl bridge;
  // Starts at a value none of the tested limits equals, so a retriever that was never called fails
  // the first comparison.
  std::uint32_t seen = 12345;
  bridge.SetCpuProcessesRetriever([&](std::uint32_t limit) {
    seen = limit;
    return std::string("ok");
  });
  // The values range from zero to one near the top of the 32-bit range. Each must reach the
  // retriever as given, not clamped or replaced.
  for (const std::uint32_t limit : {0u, 10u, 80u, 4294967293u}) {
    EXPECT_EQ(bridge.GetCpuProcesses(limit), "ok");
    EXPECT_EQ(seen, limit);
  }
}

TEST(GrpcBridgeImplTest, RetrieverExceptionsReachTheCaller) {
  GrpcBridgeImpl bridge;
  // The bridge does not catch what a retriever throws, so the caller sees the same exception type.
  bridge.SetInventoryRetriever([]() -> std::string { throw std::runtime_error("boom"); });
  EXPECT_THROW(bridge.GetInventory(), std::runtime_error);
}

}  // namespace
}  // namespace kestrune::service
