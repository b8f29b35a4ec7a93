// The bridge retrievers and the health-predictions document over a fake
// telemetry service: what each family answers with and without a server,
// on exceptions and on printer failures, and how the document is composed.
#include "Core/service-engine/bridge_retrievers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Bridge/browser/http-server/grpc_bridge_impl.h"
#include "Core/shared-utils/logger.h"
#include "hardware_service.pb.h"
#include "tests/support/capture_log_sink.h"

namespace kestrune::service {
namespace {

using Kestrune::Bridge::PredictionEnhancer;
using kestrune::GetCpuProcessesResponse;
using kestrune::GetDiskProcessesResponse;
using kestrune::GetGpuProcessesResponse;
using kestrune::GetMemoryProcessesResponse;
using kestrune::GetNetworkProcessesResponse;
using kestrune::HardwareComponent;
using kestrune::HardwareInventory;
using kestrune::TelemetrySnapshot;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// How the fake answers every operation.
enum class Behaviour { kNormal, kThrowStandard, kThrowOther, kUnprintable };

// The GrpcServer operations the retrievers call, recording each call.
struct FakeServer {
  // Set per test. Every operation that goes through Enter throws accordingly, while kUnprintable
  // is read by the fixture's printer rather than by the fake.
  Behaviour behaviour = Behaviour::kNormal;
  // The text of the thrown std::runtime_error; the failure tests put a quote in it to check that
  // error bodies escape it.
  std::string failure = "boom";
  // Operation names in call order, with view changes recorded as "view:<view>". A call is recorded
  // before it throws, so failed calls appear too.
  std::vector<std::string> calls;
  // The limit of each process-list call. It is recorded before Enter, so a throwing call still
  // leaves its limit.
  std::vector<std::uint32_t> limits;
  std::string active_view;
  HardwareInventory inventory;
  // Returned as-is by GetSystemStatus, in the seven-flag order the status document writes.
  SystemCapabilities capabilities;
  // Returned as-is by every engine text operation, the CHE ones and network telemetry alike.
  std::string engine_text = "{}";
  TelemetrySnapshot sensors;
  std::uint64_t published = 0;        // what PublishedSnapshotCount answers
  // Runs after the call is recorded and before the copy is returned, so a test can publish a new
  // snapshot in the middle of a read.
  std::function<void()> while_copying;  // run inside GetCurrentSensors
  std::uint64_t process_refresh = 0;  // what ProcessRefreshCount answers
  std::uint64_t network_refresh = 0;  // what NetworkRefreshCount answers
  // The time the process answers carry (the snapshot of the process list
  // only when it is not 0), standing for what changes between two calls.
  std::uint64_t stamp = 0;
  std::function<void()> while_listing;  // run inside the process operations

  // Recording first and throwing second keeps the calls list complete even for failures.
  // kThrowOther throws an int, which is not a std::exception.
  void Enter(const std::string& name) {
    calls.push_back(name);
    if (behaviour == Behaviour::kThrowStandard) throw std::runtime_error(failure);
    if (behaviour == Behaviour::kThrowOther) throw 42;
  }
  // The limit is recorded but not applied. Answers carry no rows, only the stamp as timestamp_ms,
  // so two answers differ exactly when stamp changed between them.
  template <class Message>
  Message Processes(const std::string& name, std::uint32_t limit) {
    limits.push_back(limit);
    Enter(name);
    // A throwing behaviour leaves before this hook, so while_listing runs only for calls that
    // succeed.
    if (while_listing) while_listing();
    Message message;
    message.set_timestamp_ms(stamp);
    return message;
  }
  TelemetrySnapshot Snapshot(const std::string& name) {
    Enter(name);
    return TelemetrySnapshot();
  }

  TelemetrySnapshot GetCurrentSensors() {
    Enter("sensors");
    if (while_copying) while_copying();
    return sensors;
  }
  std::uint64_t PublishedSnapshotCount() const { return published; }
  std::uint64_t ProcessRefreshCount() const { return process_refresh; }
  std::uint64_t NetworkRefreshCount() const { return network_refresh; }
  // With stamp 0 the timestamp stays unset and the printed text matches an empty snapshot; any
  // other stamp makes it differ.
  TelemetrySnapshot GetCurrentProcesses() {
    TelemetrySnapshot snapshot = Snapshot("processes");
    if (while_listing) while_listing();
    if (stamp != 0) snapshot.mutable_timestamp()->set_seconds(static_cast<std::int64_t>(stamp));
    return snapshot;
  }
  TelemetrySnapshot GetCurrentTelemetry() { return Snapshot("telemetry"); }
  HardwareInventory GetHardwareInventory() {
    Enter("inventory");
    return inventory;
  }
  GetCpuProcessesResponse GetCpuProcesses(std::uint32_t limit) {
    return Processes<GetCpuProcessesResponse>("cpu", limit);
  }
  GetMemoryProcessesResponse GetMemoryProcesses(std::uint32_t limit) {
    return Processes<GetMemoryProcessesResponse>("memory", limit);
  }
  GetGpuProcessesResponse GetGpuProcesses(std::uint32_t limit) {
    return Processes<GetGpuProcessesResponse>("gpu", limit);
  }
  GetDiskProcessesResponse GetDiskProcesses(std::uint32_t limit) {
    return Processes<GetDiskProcessesResponse>("disk", limit);
  }
  GetNetworkProcessesResponse GetNetworkProcesses(std::uint32_t limit) {
    return Processes<GetNetworkProcessesResponse>("network", limit);
  }
  void RefreshDiskDataWithReset() { Enter("refresh"); }
  SystemCapabilities GetSystemStatus() {
    Enter("status");
    return capabilities;
  }
  // There is no Enter here, so a view change never throws; the failure tests reach the process
  // list that follows it instead.
  void SetActiveView(const std::string& view) {
    // The view change itself succeeds; the process list after it may fail.
    calls.push_back("view:" + view);
    active_view = view;
  }
  // One body serves the seven text operations, each recorded under its own name.
  std::string Text(const std::string& name) {
    Enter(name);
    return engine_text;
  }
  std::string GetCHEStatus() { return Text("che-status"); }
  std::string GetCHEStatistics() { return Text("che-statistics"); }
  std::string GetCHELearningProgress() { return Text("che-learning"); }
  std::string GetCHEv2Ensemble() { return Text("che-ensemble"); }
  std::string GetCHEv2Thresholds() { return Text("che-thresholds"); }
  std::string GetCHEv2Feedback() { return Text("che-feedback"); }
  std::string GetNetworkTelemetry() { return Text("network-telemetry"); }
};

// A fixed learning state and alert list for the health document.
struct FakePredictions {
  bool initializing = false;
  std::int32_t seconds = 0;
  // Positional values in the order the document writes its learningStage members, from stage
  // number to whether predictions can be made.
  PredictionEnhancer::LearningStage stage{0, "Initial Learning", "Collecting", 1, 30, 1, 0.0,
                                          false};
  // Returned by the analyze callback, in order, as the document's predictions.
  HealthPredictionSource::Alerts alerts;
  bool throw_on_analyze = false;
  int analyze_calls = 0;

  // Each lambda captures this and reads the fields when called. A test may therefore change them
  // after the retrievers are made, and the FakePredictions must outlive those retrievers.
  HealthPredictionSource Source() {
    return HealthPredictionSource{
        [this] { return initializing; },
        [this] { return seconds; },
        [this] { return stage; },
        [this] {
          // Counted before the throw, so a failing analysis still shows as a call.
          ++analyze_calls;
          if (throw_on_analyze) throw std::runtime_error("predictor down");
          return alerts;
        },
    };
  }
};

// The defaults make a low-severity alert. The id is the type with "0" appended, so "CPU" gives
// "CPU0".
PredictionEnhancer::PredictiveAlert Alert(const std::string& type, double probability,
                                          std::vector<std::string> details = {}) {
  PredictionEnhancer::PredictiveAlert alert;
  alert.component_type = type;
  alert.component_id = type + "0";
  alert.failure_probability = probability;
  alert.time_to_failure_hours = 720;
  alert.confidence = 0.5;
  alert.severity = "Low";
  alert.recommended_action = "No action needed - operating normally";
  alert.detail_lines = std::move(details);
  return alert;
}

Json::Value Parse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  // A parse failure fails the test but still returns whatever value the reader left, so the
  // caller's own checks report as well.
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors))
      << errors << " in " << text;
  return value;
}

class RetrieverTest : public ::testing::Test {
 protected:
  // TRACE lets every level reach the sink, since INFO lines of the health document are checked as
  // well as ERROR lines.
  void SetUp() override {
    Logger::Instance().SetGlobalLevel(LogLevel::TRACE);
    Logger::Instance().AttachSink(&log_);
  }
  // The logger is process-wide, so the sink must be detached before the fixture that owns it is
  // destroyed.
  void TearDown() override { Logger::Instance().DetachSink(&log_); }

  // The printer fails while the fake is told its messages cannot be
  // printed.
  BridgeRetrievers<FakeServer> Retrievers() {
    // The server getter returns server_ as it is at each call, so a test that swaps server_
    // switches the retrievers' server too.
    return BridgeRetrievers<FakeServer>(
        [this] { return server_; }, predictions_.Source(),
        [this](const google::protobuf::Message& message, std::string& json, std::string& failure) {
          // The behaviour is read at print time, so one print can fail and the next succeed on the
          // same retrievers.
          if (server_->behaviour == Behaviour::kUnprintable) {
            failure = "Invalid \"value\"";
            return false;
          }
          return retriever_text::PrintMessage(message, json, failure);
        });
  }
  BridgeRetrievers<FakeServer> WithoutServer() {
    // A getter that yields an empty pointer is the case every retriever must turn into the
    // not-available body.
    return BridgeRetrievers<FakeServer>([] { return std::shared_ptr<FakeServer>(); },
                                        predictions_.Source());
  }
  // Texts logged under service_main at `level`.
  std::vector<std::string> Logged(LogLevel level) const {
    // Only service_main entries at exactly this level are kept, in logged order, so ElementsAre
    // checks both content and order.
    std::vector<std::string> texts;
    for (const auto& entry : log_.Entries()) {
      if (entry.category == LogCategory::service_main && entry.level == level) {
        texts.push_back(entry.text);
      }
    }
    return texts;
  }

  // The fixture's lambdas reach this same object through this, so a change made by a test is what
  // the retrievers see.
  std::shared_ptr<FakeServer> server_ = std::make_shared<FakeServer>();
  FakePredictions predictions_;
  kestrune::testing::CaptureLogSink log_;
};

// Every getter of a bridge bound to `retrievers`, by name.
std::vector<std::pair<std::string, std::function<std::string(GrpcBridge&)>>> AllGetters() {
  // The order matters, because the call-order test expects the fake's calls in this sequence.
  return {
      {"sensors", [](GrpcBridge& b) { return b.GetSensors(); }},
      {"processes", [](GrpcBridge& b) { return b.GetProcesses(); }},
      {"telemetry", [](GrpcBridge& b) { return b.GetTelemetry(); }},
      {"inventory", [](GrpcBridge& b) { return b.GetInventory(); }},
      {"health", [](GrpcBridge& b) { return b.GetHealthPredictions(); }},
      {"cpu", [](GrpcBridge& b) { return b.GetCpuProcesses(5); }},
      {"memory", [](GrpcBridge& b) { return b.GetMemoryProcesses(5); }},
      {"gpu", [](GrpcBridge& b) { return b.GetGpuProcesses(5); }},
      {"disk", [](GrpcBridge& b) { return b.GetDiskProcesses(5); }},
      {"network", [](GrpcBridge& b) { return b.GetNetworkProcesses(5); }},
      {"refresh", [](GrpcBridge& b) { return b.RefreshDisks(); }},
      {"status", [](GrpcBridge& b) { return b.GetSystemStatus(); }},
      {"view", [](GrpcBridge& b) { return b.SetActiveView("cpu"); }},
      {"che-status", [](GrpcBridge& b) { return b.GetCheStatus(); }},
      {"che-statistics", [](GrpcBridge& b) { return b.GetCheStatistics(); }},
      {"che-learning", [](GrpcBridge& b) { return b.GetCheLearningProgress(); }},
      {"network-telemetry", [](GrpcBridge& b) { return b.GetNetworkTelemetry(); }},
      {"che-ensemble", [](GrpcBridge& b) { return b.GetCheV2Ensemble(); }},
      {"che-pipeline", [](GrpcBridge& b) { return b.GetCheV2Pipeline(); }},
      {"che-thresholds", [](GrpcBridge& b) { return b.GetCheV2Thresholds(); }},
      {"che-feedback", [](GrpcBridge& b) { return b.GetCheV2Feedback(); }},
  };
}

TEST_F(RetrieverTest, WithoutServerAllTwentyOneAnswerNotAvailableAndOnlyTwoLog) {
  GrpcBridgeImpl bridge;
  WithoutServer().BindTo(bridge);
  const auto getters = AllGetters();
  // The count guards the test's name: a getter added to AllGetters must be counted here too.
  ASSERT_EQ(getters.size(), 21u);
  for (const auto& [name, get] : getters) {
    EXPECT_EQ(get(bridge), R"({"error":"gRPC server not available"})") << name;
  }
  // The twenty-one refusals log a single ERROR line; apart from that, only the health document
  // logs, at INFO.
  EXPECT_THAT(Logged(LogLevel::ERROR), ElementsAre("[BRIDGE] ERROR: gRPC server is null!"));
  EXPECT_THAT(Logged(LogLevel::INFO), ElementsAre("[HEALTH] Health predictions requested",
                                                  "[HEALTH] ERROR: gRPC server not available"));
  // The process verifier is never bound.
  EXPECT_EQ(bridge.VerifyProcess("a", "b"), R"({"error":"Process verifier not set"})");
}

TEST_F(RetrieverTest, BoundRetrieversReachTheServerWithLimitsUnchanged) {
  GrpcBridgeImpl bridge;
  Retrievers().BindTo(bridge);
  for (const auto& [name, get] : AllGetters()) get(bridge);
  // Most getters leave one call under their own name. The health document asks for the inventory
  // again, the view change records "view:cpu" and then its CPU list, and the pipeline getter asks
  // for "che-statistics".
  EXPECT_THAT(server_->calls,
              ElementsAre("sensors", "processes", "telemetry", "inventory", "inventory", "cpu",
                          "memory", "gpu", "disk", "network", "refresh", "status", "view:cpu",
                          "cpu", "che-status", "che-statistics", "che-learning",
                          "network-telemetry", "che-ensemble", "che-statistics",
                          "che-thresholds", "che-feedback"));
  server_->limits.clear();
  bridge.GetCpuProcesses(0);
  bridge.GetNetworkProcesses(4294967295u);
  // Both ends of the uint32 range reach the fake as given, with no clamping of 0 or of 4294967295.
  EXPECT_THAT(server_->limits, ElementsAre(0u, 4294967295u));
}

TEST_F(RetrieverTest, FallbackBridgeAnswersItsFixedTexts) {
  GrpcBridgeImpl bridge;
  // The fallback set needs no server, and every getter answers a fixed text.
  BindFallbackRetrievers(bridge);
  const std::string general =
      R"({"error": "gRPC server unavailable", "message": "Kestrune service failed to start )"
      R"(properly. Please check that port 50051 is not in use and try running as )"
      R"(Administrator."})";
  const std::string processes =
      R"({"error": "gRPC server unavailable", "message": "Process monitoring requires the )"
      R"(gRPC server to be running."})";
  for (const auto& [name, get] : AllGetters()) {
    // Disk refresh and view change have texts of their own, checked below.
    if (name == "refresh" || name == "view") continue;
    const bool process_list = name == "cpu" || name == "memory" || name == "gpu" ||
                              name == "disk" || name == "network";
    EXPECT_EQ(get(bridge), process_list ? processes : general) << name;
  }
  // Even a limit of 0 gets the fixed process text.
  EXPECT_EQ(bridge.GetCpuProcesses(0), processes);
  EXPECT_EQ(bridge.RefreshDisks(), R"({"status":"Disk refresh not available"})");
  EXPECT_EQ(bridge.SetActiveView("cpu"), R"({"error":"Active view setter not available"})");
}

TEST_F(RetrieverTest, EmptyMessagesPrintCompactWithDefaultsAndWithoutUnsetMessages) {
  const auto retrievers = Retrievers();
  // Default values are printed: the process list as an empty array and the timestamp as the string
  // "0".
  EXPECT_EQ(retrievers.CpuProcesses(10), R"({"processes":[],"timestampMs":"0"})");
  EXPECT_EQ(retrievers.Inventory(), R"({"components":[]})");
  const std::string sensors = retrievers.Sensors();
  EXPECT_THAT(sensors, HasSubstr(R"("gpus":[])"));
  // An unset message field such as cpu is left out rather than printed empty.
  EXPECT_THAT(sensors, ::testing::Not(HasSubstr(R"("cpu")")));
  EXPECT_EQ(retrievers.CheStatus(), "{}");
  EXPECT_EQ(retrievers.NetworkTelemetry(), "{}");
  EXPECT_EQ(retrievers.RefreshDisks(),
            R"({"status":"success", "message":"Disk data refreshed with baseline reset"})");
  EXPECT_TRUE(Logged(LogLevel::ERROR).empty());
}

TEST_F(RetrieverTest, SensorsArePrintedOncePerPublishedSnapshot) {
  const auto retrievers = Retrievers();
  GrpcBridgeImpl bridge;
  retrievers.BindTo(bridge);  // the bound copies share what is kept
  const auto printed = [this] {
    // Counts calls on whatever server_ holds at the time, so after the swap below it counts only
    // the new server's calls.
    return std::count(server_->calls.begin(), server_->calls.end(), "sensors");
  };
  const auto print_directly = [this] {
    std::string json;
    std::string failure;
    EXPECT_TRUE(retriever_text::PrintMessage(server_->sensors, json, failure)) << failure;
    return json;
  };

  server_->sensors.mutable_cpu()->set_utilization_percent(10);
  // Before the first publication the snapshot is made on the spot each time.
  retrievers.Sensors();
  bridge.GetSensors();
  // While the published count is 0 nothing is kept, so the direct call and the bridge's copy both
  // fetch.
  EXPECT_EQ(printed(), 2);

  server_->published = 1;
  const std::string first = retrievers.Sensors();
  EXPECT_EQ(first, print_directly());
  EXPECT_EQ(bridge.GetSensors(), first);
  EXPECT_EQ(retrievers.Sensors(), first);
  // Three fetches: two from before and one for count 1. The bridge's copy and the second direct
  // call are served the kept text.
  EXPECT_EQ(printed(), 3);

  server_->sensors.mutable_cpu()->set_utilization_percent(20);
  server_->published = 2;
  const std::string second = bridge.GetSensors();
  EXPECT_EQ(second, print_directly());
  EXPECT_NE(second, first);
  EXPECT_EQ(retrievers.Sensors(), second);
  // Count 2 costs one fetch, made by the bridge; its text is then served to the direct call.
  EXPECT_EQ(printed(), 4);

  // A failed print is answered and not kept.
  server_->published = 3;
  server_->behaviour = Behaviour::kUnprintable;
  EXPECT_THAT(retrievers.Sensors(), HasSubstr("JSON conversion failed"));
  server_->behaviour = Behaviour::kNormal;
  EXPECT_EQ(retrievers.Sensors(), second);
  EXPECT_EQ(retrievers.Sensors(), second);
  // At count 3 the failed print fetched once (5). The next call fetched again (6) and kept the
  // text, and the third was served.
  EXPECT_EQ(printed(), 6);

  // A snapshot published while this one was copied: the text is not kept
  // under either number.
  server_->published = 4;
  // The count moves from 4 to 5 inside the copy, so the text may come from either snapshot.
  server_->while_copying = [this] { server_->published = 5; };
  retrievers.Sensors();
  server_->while_copying = nullptr;
  retrievers.Sensors();
  retrievers.Sensors();
  // The call at 4 fetched (7) and kept nothing. At 5 the first call fetched (8) and kept its text,
  // and the second was served.
  EXPECT_EQ(printed(), 8);

  // Another server at the same count is printed from, not served the text.
  auto other = std::make_shared<FakeServer>();
  // The new server has the same count as the kept text but is a different server.
  other->published = server_->published;
  other->sensors.mutable_cpu()->set_utilization_percent(30);
  server_ = other;
  EXPECT_EQ(bridge.GetSensors(), print_directly());
  // There is one call on the new server, so the kept text is tied to the server it came from and
  // not only to the count.
  EXPECT_EQ(printed(), 1);
}

std::string PrintedAfresh(const google::protobuf::Message& message) {
  std::string json;
  std::string failure;
  EXPECT_TRUE(retriever_text::PrintMessage(message, json, failure)) << failure;
  return json;
}

// One row per process document: how a bound bridge asks for it (at a
// limit, where it takes one), the fake's operation behind it and that
// operation's answer printed afresh.
struct ProcessTextCase {
  // The fake's operation name, which Fetched counts.
  std::string operation;
  // False for the whole-process snapshot, which takes no limit.
  bool takes_limit;
  std::function<std::string(GrpcBridge&, std::uint32_t)> get;
  std::function<std::string(FakeServer&, std::uint32_t)> fresh;
};

// Lets test listings show the operation instead of the bytes of the case.
void PrintTo(const ProcessTextCase& c, std::ostream* os) { *os << c.operation; }

class ProcessTextTest : public RetrieverTest,
                        public ::testing::WithParamInterface<ProcessTextCase> {
 protected:
  // Counts calls by operation name. param.fresh calls the fake too, so counts are taken after it.
  long Fetched() const {
    return std::count(server_->calls.begin(), server_->calls.end(), GetParam().operation);
  }
};

TEST_P(ProcessTextTest, PrintedOncePerRefreshOfTheProcessViews) {
  const auto& param = GetParam();
  GrpcBridgeImpl bridge;
  Retrievers().BindTo(bridge);  // the bound copies share what is kept
  const auto get = [&](std::uint32_t limit) { return param.get(bridge, limit); };

  // While the views are due for a refresh every call asks the service.
  server_->stamp = 1;
  get(5);
  get(5);
  // At process refresh count 0 nothing is kept, so two calls make two fetches.
  EXPECT_EQ(Fetched(), 2);

  // A text is the service's answer as printed afresh for the same refresh,
  // and it is served until the next refresh, while new answers would differ.
  server_->process_refresh = 7;
  // Fetched and kept under refresh 7 and limit 5, carrying stamp 1.
  const std::string first = get(5);
  EXPECT_EQ(first, param.fresh(*server_, 5));
  // From here a fresh answer carries stamp 2, so a text with stamp 1 can only be the kept one.
  server_->stamp = 2;
  long fetched = Fetched();
  EXPECT_EQ(get(5), first);
  // The served call did not reach the service.
  EXPECT_EQ(Fetched(), fetched);
  if (param.takes_limit) {
    const std::string other = get(6);  // a limit of its own, a text of its own
    EXPECT_EQ(other, param.fresh(*server_, 6));
    // The limit-6 text is fetched now with stamp 2, so it differs from the limit-5 text made with
    // stamp 1.
    EXPECT_NE(other, first);
    // The limit-5 text is still kept beside it.
    EXPECT_EQ(get(5), first);
  }

  server_->process_refresh = 8;
  const std::string second = get(5);
  EXPECT_EQ(second, param.fresh(*server_, 5));
  // Refresh 8 forces a fetch with stamp 2, so the new text differs from the one made at stamp 1.
  EXPECT_NE(second, first);
  fetched = Fetched();
  EXPECT_EQ(get(5), second);
  EXPECT_EQ(Fetched(), fetched);

  // A refresh while the list is fetched: the text is kept under neither
  // number.
  server_->process_refresh = 9;
  // The count moves from 9 to 10 during the fetch.
  server_->while_listing = [this] { server_->process_refresh = 10; };
  get(5);
  server_->while_listing = nullptr;
  fetched = Fetched();
  get(5);
  get(5);
  // Two calls make one fetch: the first at count 10 fetched and kept, and the second was served.
  EXPECT_EQ(Fetched(), fetched + 1);

  // A list that cannot be printed is answered with the error, not kept.
  server_->process_refresh = 11;
  server_->behaviour = Behaviour::kUnprintable;
  // The fetch under count 11 happened, but the print failed, so nothing is kept.
  EXPECT_THAT(get(5), HasSubstr("JSON conversion failed"));
  server_->behaviour = Behaviour::kNormal;
  fetched = Fetched();
  EXPECT_EQ(get(5), param.fresh(*server_, 5));
  // Both calls are served the text kept by the fetch just above.
  EXPECT_EQ(get(5), get(5));
  EXPECT_EQ(Fetched(), fetched + 2);  // the answer and the fresh print
}

INSTANTIATE_TEST_SUITE_P(
    Documents, ProcessTextTest,
    ::testing::Values(
        ProcessTextCase{"cpu", true, [](GrpcBridge& b, std::uint32_t n) { return b.GetCpuProcesses(n); },
                        [](FakeServer& s, std::uint32_t n) { return PrintedAfresh(s.GetCpuProcesses(n)); }},
        ProcessTextCase{"memory", true, [](GrpcBridge& b, std::uint32_t n) { return b.GetMemoryProcesses(n); },
                        [](FakeServer& s, std::uint32_t n) { return PrintedAfresh(s.GetMemoryProcesses(n)); }},
        ProcessTextCase{"gpu", true, [](GrpcBridge& b, std::uint32_t n) { return b.GetGpuProcesses(n); },
                        [](FakeServer& s, std::uint32_t n) { return PrintedAfresh(s.GetGpuProcesses(n)); }},
        ProcessTextCase{"disk", true, [](GrpcBridge& b, std::uint32_t n) { return b.GetDiskProcesses(n); },
                        [](FakeServer& s, std::uint32_t n) { return PrintedAfresh(s.GetDiskProcesses(n)); }},
        ProcessTextCase{"network", true, [](GrpcBridge& b, std::uint32_t n) { return b.GetNetworkProcesses(n); },
                        [](FakeServer& s, std::uint32_t n) { return PrintedAfresh(s.GetNetworkProcesses(n)); }},
        ProcessTextCase{"processes", false, [](GrpcBridge& b, std::uint32_t) { return b.GetProcesses(); },
                        [](FakeServer& s, std::uint32_t) { return PrintedAfresh(s.GetCurrentProcesses()); }}),
    [](const ::testing::TestParamInfo<ProcessTextCase>& info) { return info.param.operation; });

TEST_F(RetrieverTest, ViewChangeAnswersTheTextOfItsViewsRoute) {
  const auto retrievers = Retrievers();
  server_->process_refresh = 3;
  const std::string list = retrievers.NetworkProcesses(10);
  server_->stamp = 2;
  // Clears the record so that only the view change's calls remain.
  server_->calls.clear();
  // The list kept under refresh 3 at limit 10 is reused by the view route even though stamp has
  // moved. The answer embeds it verbatim, and the only call made is the view change.
  EXPECT_EQ(retrievers.ActiveView("network"),
            R"({"success":true,"message":"View set to network","processes":)" + list + "}");
  EXPECT_THAT(server_->calls, ElementsAre("view:network"));
}

TEST_F(RetrieverTest, NetworkTelemetryIsKeptPerCollection) {
  const auto retrievers = Retrievers();
  const auto fetched = [this] {
    return std::count(server_->calls.begin(), server_->calls.end(), "network-telemetry");
  };
  server_->engine_text = R"({"networkAdapters":[{"adapterName":"eth0"}]})";
  retrievers.NetworkTelemetry();
  retrievers.NetworkTelemetry();
  // Collection count 0 keeps nothing: two calls make two fetches.
  EXPECT_EQ(fetched(), 2);

  server_->network_refresh = 4;
  EXPECT_EQ(retrievers.NetworkTelemetry(), server_->engine_text);
  const std::string first = server_->engine_text;
  server_->engine_text = R"({"networkAdapters":[{"adapterName":"eth1"}]})";
  // The changed engine text is not seen while the count stays at 4.
  EXPECT_EQ(retrievers.NetworkTelemetry(), first);
  EXPECT_EQ(fetched(), 3);
  server_->network_refresh = 5;
  EXPECT_EQ(retrievers.NetworkTelemetry(), server_->engine_text);
  // Count 5 costs one fetch and serves the new text.
  EXPECT_EQ(fetched(), 4);
}

// A server whose process views and snapshots move on while they are read:
// every answer carries the number of the refresh it was made from.
struct MovingServer {
  // One counter stands for both the process refresh and the published snapshot, so list and sensor
  // texts each carry the refresh they were made from.
  std::atomic<std::uint64_t> refresh{1};

  std::uint64_t ProcessRefreshCount() const { return refresh.load(); }
  std::uint64_t PublishedSnapshotCount() const { return refresh.load(); }
  GetCpuProcessesResponse GetCpuProcesses(std::uint32_t limit) const {
    GetCpuProcessesResponse response;
    response.set_timestamp_ms(refresh.load());
    // Rows follow the limit, so the texts kept for limits 1 to 3 differ.
    for (std::uint32_t row = 0; row < limit; ++row) response.add_processes()->set_pid(row);
    return response;
  }
  TelemetrySnapshot GetCurrentSensors() const {
    TelemetrySnapshot snapshot;
    snapshot.mutable_cpu()->set_utilization_percent(static_cast<double>(refresh.load()));
    return snapshot;
  }
};

TEST(KeptTextReadersTest, ConcurrentReadersGetTheTextOfARefreshTheySaw) {
  auto server = std::make_shared<MovingServer>();
  // The prediction source is empty because these readers never ask for the health document.
  const BridgeRetrievers<MovingServer> retrievers([server] { return server; },
                                                  HealthPredictionSource{});
  const auto refresh_of_list = [](const std::string& text) {
    return std::stoull(Parse(text)["timestampMs"].asString());
  };
  const auto refresh_of_sensors = [](const std::string& text) {
    return Parse(text)["cpu"]["utilizationPercent"].asUInt64();
  };

  std::atomic<bool> done{false};
  std::atomic<int> stale{0};
  std::atomic<int> answers{0};
  std::vector<std::thread> readers;
  for (int reader = 0; reader < 4; ++reader) {
    readers.emplace_back([&, reader] {
      for (std::uint32_t i = 0; !done.load(); ++i) {
        // Reading the counter before and after the call brackets the refreshes the reader could
        // have seen. A text made from a refresh outside that range was kept past its refresh.
        const std::uint64_t before = server->refresh.load();
        // Readers alternate between list and sensors, each starting on a different one, so both
        // kinds of kept text are read at once.
        const bool list = (i + static_cast<std::uint32_t>(reader)) % 2 == 0;
        const std::string text = list ? retrievers.CpuProcesses(1 + i % 3) : retrievers.Sensors();
        const std::uint64_t after = server->refresh.load();
        const std::uint64_t made = list ? refresh_of_list(text) : refresh_of_sensors(text);
        // For example, a reader that saw 10 before and 12 after accepts texts of refresh 10, 11 or
        // 12 only.
        if (made < before || made > after) ++stale;
        ++answers;
      }
    });
  }
  // The refreshes go on until the readers have answered a good many times.
  while (answers.load() < 2000) {
    // Each increment is both a new process refresh and a new published snapshot, as both counts
    // read this counter.
    ++server->refresh;
    std::this_thread::yield();
  }
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(stale.load(), 0);
  // After the churn, the kept texts still match fresh prints of the final refresh.
  EXPECT_EQ(retrievers.CpuProcesses(2), PrintedAfresh(server->GetCpuProcesses(2)));
  EXPECT_EQ(retrievers.Sensors(), PrintedAfresh(server->GetCurrentSensors()));
}

TEST_F(RetrieverTest, SystemStatusWritesTheSevenFlagsInOrder) {
  server_->capabilities.adminRights = true;
  server_->capabilities.lhmAvailable = true;
  // The seven flags are written in fixed order as JSON booleans, with the unset ones false.
  EXPECT_EQ(Retrievers().SystemStatus(),
            R"({"adminRights":true,"lhmAvailable":true,"smartmonAvailable":false,)"
            R"("cdiAvailable":false,"adv":false,"r0":false,"dcm":false})");
  // The positional values follow the same order as the members written.
  server_->capabilities = SystemCapabilities{false, false, true, true, true, true, true};
  EXPECT_EQ(Retrievers().SystemStatus(),
            R"({"adminRights":false,"lhmAvailable":false,"smartmonAvailable":true,)"
            R"("cdiAvailable":true,"adv":true,"r0":true,"dcm":true})");
}

struct ViewCase {
  std::string name;
  std::string view;
  // Empty when the view brings no process list.
  std::string fetched;  // the process operation called, or ""
};

// The case's name stands for it in test listings, which would otherwise
// show the bytes of its strings (heap addresses that change every run).
void PrintTo(const ViewCase& c, std::ostream* os) { *os << c.name; }

class ActiveViewTest : public RetrieverTest, public ::testing::WithParamInterface<ViewCase> {};

TEST_P(ActiveViewTest, SetsTheViewAndAddsItsProcessList) {
  const auto& param = GetParam();
  const std::string answer = Retrievers().ActiveView(param.view);
  const Json::Value document = Parse(answer);
  EXPECT_EQ(server_->active_view, param.view);
  EXPECT_TRUE(document["success"].asBool());
  EXPECT_EQ(document["message"].asString(), "View set to " + param.view);
  // jsoncpp lists object members sorted, so this checks that there are exactly these three
  // members, not their order.
  EXPECT_EQ(document.getMemberNames(),
            (std::vector<std::string>{"message", "processes", "success"}));
  // Disk, the upper-case CPU, dashboard, motherboard and the escaped name fetch nothing. The match
  // is case-sensitive, and only cpu, memory, gpu and network bring a list.
  if (param.fetched.empty()) {
    EXPECT_TRUE(document["processes"].isNull()) << answer;
    EXPECT_EQ(server_->calls.size(), 1u);
  } else {
    EXPECT_EQ(server_->calls.back(), param.fetched);
    // A view's list is fetched at a limit of 10.
    EXPECT_THAT(server_->limits, ElementsAre(10u));
    EXPECT_TRUE(document["processes"]["processes"].isArray()) << answer;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Views, ActiveViewTest,
    ::testing::Values(ViewCase{"Cpu", "cpu", "cpu"}, ViewCase{"Memory", "memory", "memory"},
                      ViewCase{"Gpu", "gpu", "gpu"}, ViewCase{"Network", "network", "network"},
                      ViewCase{"Disk", "disk", ""}, ViewCase{"UpperCase", "CPU", ""},
                      ViewCase{"Dashboard", "dashboard", ""},
                      ViewCase{"Motherboard", "motherboard", ""},
                      ViewCase{"QuoteBackslashControl", "a\"b\\c\x01", ""}),
    [](const ::testing::TestParamInfo<ViewCase>& info) { return info.param.name; });

TEST_F(RetrieverTest, ActiveViewDocumentIsExactAndQuotesAreEscaped) {
  EXPECT_EQ(Retrievers().ActiveView("cpu"),
            R"({"success":true,"message":"View set to cpu","processes":)"
            R"({"processes":[],"timestampMs":"0"}})");
  // A quote in the view name is escaped in the message, and a view with no list writes processes
  // as null.
  EXPECT_EQ(Retrievers().ActiveView("x\"y"),
            R"({"success":true,"message":"View set to x\"y","processes":null})");
  server_->behaviour = Behaviour::kUnprintable;
  // A list that cannot be printed also gives null, while success stays true because the view
  // itself was set.
  EXPECT_EQ(Retrievers().ActiveView("cpu"),
            R"({"success":true,"message":"View set to cpu","processes":null})");
}

// One row per retriever family: the answer and the log line for a standard
// exception, another exception and a message the printer refuses.
struct FailureCase {
  std::string name;
  // Calls one retriever on the set the fixture makes.
  std::function<std::string(const BridgeRetrievers<FakeServer>&)> call;
  Behaviour behaviour;
  std::string answer;  // exact, or a prefix when it ends in "*"
  std::string logged;  // the ERROR line, or "" for none
};

class RetrieverFailureTest : public RetrieverTest,
                             public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RetrieverFailureTest, AnswersItsFamilysErrorBody) {
  const auto& param = GetParam();
  server_->behaviour = param.behaviour;
  server_->failure = "bo\"om";  // a quote, as SQLite messages have
  const auto retrievers = Retrievers();
  std::string answer;
  // A case counts as a process list by having "processes" in its name. For the other cases, the
  // int thrown by kThrowOther escapes the retriever.
  if (param.behaviour == Behaviour::kThrowOther && param.name.find("processes") == std::string::npos) {
    // Only the process lists catch what is not a standard exception.
    EXPECT_ANY_THROW(param.call(retrievers));
    return;
  }
  answer = param.call(retrievers);
  if (!param.answer.empty() && param.answer.back() == '*') {
    EXPECT_THAT(answer, ::testing::StartsWith(param.answer.substr(0, param.answer.size() - 1)));
  } else {
    EXPECT_EQ(answer, param.answer);
  }
  // Every error body must parse, with the quote in the failure escaped.
  Parse(answer);
  // Sensors, inventory, telemetry, system status, network telemetry and the unprintable disk list
  // log no ERROR line. The process lists that throw, disk refresh and the CHE texts log one each.
  if (param.logged.empty()) {
    EXPECT_TRUE(Logged(LogLevel::ERROR).empty());
  } else {
    EXPECT_THAT(Logged(LogLevel::ERROR), ElementsAre(param.logged));
  }
}

using R = BridgeRetrievers<FakeServer>;

INSTANTIATE_TEST_SUITE_P(
    Families, RetrieverFailureTest,
    ::testing::Values(
        FailureCase{"sensors", [](const R& r) { return r.Sensors(); }, Behaviour::kThrowStandard,
                    R"({"error":"Failed to get sensors: bo\"om"})", ""},
        FailureCase{"inventory", [](const R& r) { return r.Inventory(); },
                    Behaviour::kThrowStandard, R"({"error":"Failed to get inventory: bo\"om"})",
                    ""},
        FailureCase{"telemetry", [](const R& r) { return r.Telemetry(); },
                    Behaviour::kUnprintable,
                    R"({"error":"JSON conversion failed: Invalid \"value\""})", ""},
        FailureCase{"telemetry", [](const R& r) { return r.Telemetry(); },
                    Behaviour::kThrowOther, "", ""},
        FailureCase{"CPU processes", [](const R& r) { return r.CpuProcesses(3); },
                    Behaviour::kThrowStandard, R"({"error":"Failed to get CPU processes: bo\"om"})",
                    "[BRIDGE] FATAL ERROR in CPU processes retriever: bo\"om"},
        FailureCase{"Memory processes", [](const R& r) { return r.MemoryProcesses(3); },
                    Behaviour::kThrowOther,
                    R"({"error":"Unknown error in Memory processes retriever"})",
                    "[BRIDGE] FATAL ERROR: Unknown exception in Memory processes retriever"},
        FailureCase{"Disk processes", [](const R& r) { return r.DiskProcesses(3); },
                    Behaviour::kUnprintable,
                    R"({"error":"JSON conversion failed: Invalid \"value\""})", ""},
        FailureCase{"disk refresh", [](const R& r) { return r.RefreshDisks(); },
                    Behaviour::kThrowStandard,
                    R"({"error":"Failed to refresh disk data: bo\"om"})",
                    "[BRIDGE] ERROR in disk refresh: bo\"om"},
        FailureCase{"system status", [](const R& r) { return r.SystemStatus(); },
                    Behaviour::kThrowStandard,
                    R"({"error":"Failed to get system status: bo\"om"})", ""},
        FailureCase{"CHEv2Pipeline", [](const R& r) { return r.CheV2Pipeline(); },
                    Behaviour::kThrowStandard, R"({"error":"bo\"om"})",
                    "[BRIDGE] ERROR in CHEv2Pipeline: bo\"om"},
        FailureCase{"CHEStatus", [](const R& r) { return r.CheStatus(); },
                    Behaviour::kThrowStandard, R"({"error":"bo\"om"})",
                    "[BRIDGE] ERROR in CHEStatus: bo\"om"},
        FailureCase{"network telemetry", [](const R& r) { return r.NetworkTelemetry(); },
                    Behaviour::kThrowStandard, R"({"error":"bo\"om"})", ""}),
    [](const ::testing::TestParamInfo<FailureCase>& info) {
      // The behaviour's number tells apart two cases of one family, and every other character
      // becomes an underscore, because gtest parameter names allow only letters, digits and
      // underscores.
      std::string name = info.param.name + "_" + std::to_string(static_cast<int>(info.param.behaviour));
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

TEST_F(RetrieverTest, ActiveViewFailureLogsAndAnswersTheTextAlone) {
  // The view is set; the process list after it throws.
  server_->behaviour = Behaviour::kThrowStandard;
  // The failure text is the fake's default here, and the body carries it alone, with no prefix.
  EXPECT_EQ(Retrievers().ActiveView("gpu"), R"({"error":"boom"})");
  EXPECT_THAT(Logged(LogLevel::ERROR), ElementsAre("[BRIDGE] ERROR in SetActiveView: boom"));
}

// --- Health predictions document ---

class HealthDocumentTest : public RetrieverTest {
 protected:
  Json::Value Document() {
    // The raw text is kept in last_ so tests can compare it exactly and match the INFO line that
    // echoes it.
    last_ = Retrievers().HealthPredictions();
    return Parse(last_);
  }
  std::string last_;
};

TEST_F(HealthDocumentTest, FourFixedAlertsGiveTheExactDocument) {
  predictions_.stage = {2, "Pattern Discovery", "Building behavioral profiles for components",
                        12, 48, 12, 0.75, true};
  for (const auto& [type, id, p] : {std::tuple{"CPU", "CPU0", 0.15}, {"Memory", "MEMORY", 0.1},
                                    {"GPU", "GPU0", 0.05}, {"Disk", "C:", 0.2}}) {
    auto alert = Alert(type, p);
    // Ids are set by hand, so MEMORY does not follow the type-plus-0 rule and the disk carries a
    // drive letter.
    alert.component_id = id;
    alert.confidence = 0.75;
    predictions_.alerts.push_back(alert);
  }
  auto* cpu = server_->inventory.add_components();
  cpu->set_component_type("CPU");
  cpu->set_manufacturer("AuthenticAMD");
  cpu->set_model("Ryzen 7");
  Document();
  // componentName stays empty because no alert has a model line, and the CPU's name joins maker
  // and model with one space.
  EXPECT_EQ(
      last_,
      R"({"initializationStatus":{"isInitializing":false,"secondsUntilReady":0,"message":"Ready"},)"
      R"("learningStage":{"stageNumber":2,"stageName":"Pattern Discovery",)"
      R"("stageDescription":"Building behavioral profiles for components","minutesInStage":12,)"
      R"("minutesUntilNextStage":48,"totalMinutesElapsed":12,"confidenceLevel":0.75,)"
      R"("canMakePredictions":true},"confidencePercentage":75,"systemHealth":"Good",)"
      R"("predictions":[)"
      R"({"componentType":"CPU","componentId":"CPU0","componentName":"","failureProbability":0.15,)"
      R"("timeToFailureHours":720,"confidence":0.75,"severity":"Low",)"
      R"("recommendation":"No action needed - operating normally"},)"
      R"({"componentType":"Memory","componentId":"MEMORY","componentName":"","failureProbability":0.1,)"
      R"("timeToFailureHours":720,"confidence":0.75,"severity":"Low",)"
      R"("recommendation":"No action needed - operating normally"},)"
      R"({"componentType":"GPU","componentId":"GPU0","componentName":"","failureProbability":0.05,)"
      R"("timeToFailureHours":720,"confidence":0.75,"severity":"Low",)"
      R"("recommendation":"No action needed - operating normally"},)"
      R"({"componentType":"Disk","componentId":"C:","componentName":"","failureProbability":0.2,)"
      R"("timeToFailureHours":720,"confidence":0.75,"severity":"Low",)"
      R"("recommendation":"No action needed - operating normally"}],)"
      R"("componentNames":{"CPU":"AuthenticAMD Ryzen 7"}})");
  const auto info = Logged(LogLevel::INFO);
  // The INFO log gives the alert count and then the whole returned text.
  EXPECT_THAT(info, ::testing::Contains("[HEALTH] Got 4 predictions"));
  EXPECT_THAT(info, ::testing::Contains("[HEALTH] Returning response: " + last_));
}

struct WordCase {
  std::string name;
  std::vector<std::pair<std::string, double>> alerts;
  std::string word;
};

class HealthWordTest : public HealthDocumentTest, public ::testing::WithParamInterface<WordCase> {};

// The expected words are worked out in the case comments below. Every alert stays in the document
// whatever its weight.
TEST_P(HealthWordTest, WeightsWorstAlertPerTypeAndDisksByTheirMean) {
  for (const auto& [type, p] : GetParam().alerts) predictions_.alerts.push_back(Alert(type, p));
  const Json::Value document = Document();
  EXPECT_EQ(document["systemHealth"].asString(), GetParam().word) << last_;
  EXPECT_EQ(document["predictions"].size(), GetParam().alerts.size());
}

INSTANTIATE_TEST_SUITE_P(
    Scores, HealthWordTest,
    ::testing::Values(
        // 0.3 * 0.6: the worst CPU alert counts (82), not the first (94).
        WordCase{"CpuWorst", {{"CPU", 0.2}, {"CPU", 0.6}}, "Monitoring"},
        // 0.3 * 0.9 = 73: the worst, not the mean (83.5).
        WordCase{"CpuWorstNotMean", {{"CPU", 0.2}, {"CPU", 0.9}}, "Warning"},
        // CPU 0.03 + disks by mean 0.05 = 92; by the worst disk it would be 87.
        WordCase{"DisksByMean", {{"CPU", 0.1}, {"Disk", 1.0}, {"Disk", 0.0}}, "Good"},
        WordCase{"NetworkNotWeighted", {{"Network", 0.99}}, "Good"},
        WordCase{"Critical", {{"CPU", 1.0}, {"GPU", 1.0}}, "Critical"},
        WordCase{"Warning", {{"Memory", 1.0}, {"Motherboard", 1.0}}, "Warning"}),
    [](const auto& info) { return info.param.name; });

TEST_F(HealthDocumentTest, InitializingChecksWithoutAskingThePredictor) {
  predictions_.initializing = true;
  predictions_.seconds = 180;
  const Json::Value document = Document();
  // The predictor is not asked while initializing, and the document says Checking with no
  // predictions.
  EXPECT_EQ(predictions_.analyze_calls, 0);
  EXPECT_TRUE(document["initializationStatus"]["isInitializing"].asBool());
  EXPECT_EQ(document["initializationStatus"]["secondsUntilReady"].asInt(), 180);
  EXPECT_EQ(document["initializationStatus"]["message"].asString(),
            "Predictions are being calculated. Please wait...");
  EXPECT_EQ(document["systemHealth"].asString(), "Checking");
  EXPECT_TRUE(document["predictions"].isArray() && document["predictions"].empty());
}

TEST_F(HealthDocumentTest, ThrowingPredictorLogsAndStillAnswersGood) {
  predictions_.throw_on_analyze = true;
  const Json::Value document = Document();
  // A failed analysis still yields a full document, judged Good with no alerts.
  EXPECT_EQ(document["systemHealth"].asString(), "Good");
  EXPECT_TRUE(document["predictions"].empty());
  EXPECT_THAT(Logged(LogLevel::ERROR),
              ElementsAre("[HEALTH] Error getting predictions: predictor down"));
  const auto info = Logged(LogLevel::INFO);
  EXPECT_THAT(info, ::testing::Contains("[HEALTH] Getting predictions from scientific predictor..."));
  // The "Got N predictions" line is logged only after an analysis that succeeds.
  for (const auto& line : info) EXPECT_THAT(line, ::testing::Not(::testing::StartsWith("[HEALTH] Got ")));
}

TEST_F(HealthDocumentTest, MemberOrderIsFixed) {
  Document();
  // With no alerts and the default stage, confidencePercentage is 0, the word is Good and both
  // collections are empty.
  EXPECT_THAT(last_, ::testing::MatchesRegex(
                         R"(\{"initializationStatus":\{.*\},"learningStage":\{.*\},)"
                         R"("confidencePercentage":0,"systemHealth":"Good",)"
                         R"("predictions":\[\],"componentNames":\{\}\})"));
}

TEST_F(HealthDocumentTest, TextsAreEscapedAndUtf8PassesWhole) {
  auto alert = Alert("CPU", 0.1);
  // One text holds a quote, a tab, control byte 1, multi-byte UTF-8 and a backslash.
  alert.recommended_action = "say \"hi\"\tnow\x01 \xce\xb3\xce\xb5\xce\xb9\xce\xb1 \\";
  alert.severity = "Lo\nw";
  predictions_.alerts.push_back(alert);
  predictions_.stage.stage_name = "Phase \"1\"";
  const Json::Value document = Document();
  EXPECT_THAT(last_, HasSubstr(R"("recommendation":"say \"hi\"\tnow\u0001 )"
                               "\xce\xb3\xce\xb5\xce\xb9\xce\xb1"
                               R"( \\")"));
  EXPECT_THAT(last_, HasSubstr(R"("severity":"Lo\nw")"));
  EXPECT_EQ(document["learningStage"]["stageName"].asString(), "Phase \"1\"");
}

// A probability the predictor could not compute (a division by zero, a
// model that diverged) must not break the document for the page.
TEST_F(HealthDocumentTest, NumbersThatAreNotFiniteAreWrittenAsZero) {
  const double kInf = std::numeric_limits<double>::infinity();
  for (const double value : {kInf, -kInf, std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(value);
    auto alert = Alert("Disk", value);
    alert.time_to_failure_hours = value;
    alert.confidence = value;
    // The finite second alert shows that only the bad numbers are zeroed, not their neighbours.
    predictions_.alerts = {alert, Alert("CPU", 0.25)};
    predictions_.stage.confidence_level = value;
    const Json::Value document = Document();
    const auto zero = [](const Json::Value& number) {
      return number.isNumeric() && number.asDouble() == 0.0;
    };
    const Json::Value& prediction = document["predictions"][0];
    for (const char* member : {"failureProbability", "timeToFailureHours", "confidence"}) {
      EXPECT_TRUE(zero(prediction[member])) << member << " in " << last_;
    }
    EXPECT_TRUE(zero(document["learningStage"]["confidenceLevel"])) << last_;
    // The percentage is zero too when the numbers it is made from are not finite.
    EXPECT_TRUE(zero(document["confidencePercentage"])) << last_;
    EXPECT_EQ(document["predictions"][1]["failureProbability"].asDouble(), 0.25);
  }
}

TEST_F(HealthDocumentTest, DiskAlertTakesItsNameFromTheModelLine) {
  // Only the first "Model: " line of a Disk alert names it, with the trailing period, space, CR
  // and LF trimmed. A CPU alert with the same line gets no name, and a disk without the marker
  // gets none either.
  predictions_.alerts = {
      Alert("Disk", 0.1, {"Temperature: 40C", "Model: Samsung SSD 980. \r\n", "Model: other"}),
      Alert("CPU", 0.1, {"Model: Samsung SSD 980. "}),
      Alert("Disk", 0.1, {"no marker"}),
  };
  const Json::Value document = Document();
  EXPECT_EQ(document["predictions"][0]["componentName"].asString(), "Samsung SSD 980");
  EXPECT_EQ(document["predictions"][1]["componentName"].asString(), "");
  EXPECT_EQ(document["predictions"][2]["componentName"].asString(), "");
}

struct NamesCase {
  std::string name;
  // Each component is a type, a manufacturer, a model and a drive letter; an empty letter sets no
  // property.
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> components;
  std::string names;  // the exact "componentNames" object
};

class ComponentNamesTest : public HealthDocumentTest,
                           public ::testing::WithParamInterface<NamesCase> {};

TEST_P(ComponentNamesTest, NamesTheFirstComponentOfEachType) {
  for (const auto& [type, maker, model, letter] : GetParam().components) {
    auto* component = server_->inventory.add_components();
    component->set_component_type(type);
    component->set_manufacturer(maker);
    component->set_model(model);
    if (!letter.empty()) (*component->mutable_properties())["drive_letter"] = letter;
  }
  Document();
  // componentNames is the document's last member, so its exact object ends the text.
  EXPECT_THAT(last_, ::testing::EndsWith("\"componentNames\":" + GetParam().names + "}"));
}

// When both maker and model are empty, the name is the type itself, and a model or maker alone
// stands as the name. Only the first GPU counts, and keys sort by byte value, upper case first.
// Disks are all joined with a newline, a drive letter is prefixed as "C: - ", and quotes are
// escaped.
INSTANTIATE_TEST_SUITE_P(
    Inventories, ComponentNamesTest,
    ::testing::Values(
        NamesCase{"Empty", {}, "{}"},
        NamesCase{"NamedByType", {{"Motherboard", "", "", ""}}, R"({"Motherboard":"Motherboard"})"},
        NamesCase{"ModelOrMaker",
                  {{"CPU", "", "Ryzen", ""}, {"Memory", "Kingston", "", ""}},
                  R"({"CPU":"Ryzen","Memory":"Kingston"})"},
        NamesCase{"FirstOfTwoGpus",
                  {{"GPU", "AMD", "Navi 22", ""}, {"GPU", "Intel", "UHD", ""}},
                  R"({"GPU":"AMD Navi 22"})"},
        NamesCase{"ByteOrder",
                  {{"b", "", "x", ""}, {"B", "", "y", ""}, {"a", "", "z", ""}},
                  R"({"B":"y","a":"z","b":"x"})"},
        NamesCase{"DisksJoined",
                  {{"DISK", "WD", "Blue", "C:"}, {"CPU", "", "Ryzen", ""},
                   {"DISK", "", "Portable \"X\"", ""}},
                  R"({"CPU":"Ryzen","DISK":"C: - WD Blue\nPortable \"X\""})"}),
    [](const auto& info) { return info.param.name; });

TEST_F(HealthDocumentTest, InventoryFailureGivesTheErrorBody) {
  server_->behaviour = Behaviour::kThrowStandard;
  // The inventory fetch throws, and the whole document becomes the error body instead.
  EXPECT_EQ(Retrievers().HealthPredictions(),
            R"({"error":"Failed to get health predictions: boom"})");
  EXPECT_THAT(Logged(LogLevel::ERROR), ElementsAre("[HEALTH] Exception: boom"));
}

}  // namespace
}  // namespace kestrune::service
