#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

#include "Bridge/browser/grpc-server/prediction_enhancer.h"
#include "Bridge/browser/grpc-server/system_capabilities.h"
#include "Bridge/browser/http-server/grpc_bridge.h"
#include "Core/service-engine/kept_texts.h"
#include "telemetry.pb.h"

// The functions behind the HTTP bridge (the retrievers): each takes the
// route's argument, reaches the telemetry service through the GrpcServer
// that the service host holds at the moment of the call, and returns one
// JSON document. Nothing is retried; the documents printed from something
// the service refreshes (the sensors, the process lists, the network
// snapshot) are kept until its next refresh (see BridgeRetrievers::Sensors).
//
// Every text that goes into a hand-written JSON string (a view name from
// the request, exception and printer messages, component names from device
// firmware) is escaped, so the answer is valid JSON whatever it holds;
// ordinary text comes out unchanged.
//
// Log lines go to the service_main log at ERROR ("[BRIDGE] ..."); the
// health-predictions document logs its steps at INFO ("[HEALTH] ...").
namespace kestrune::service {

// Where the health-predictions document takes the engine's learning state
// from; PredictionEnhancerSource() is the real one, tests pass their own.
struct HealthPredictionSource {
  using Alerts = std::vector<Kestrune::Bridge::PredictionEnhancer::PredictiveAlert>;

  std::function<bool()> is_initializing;
  std::function<std::int32_t()> seconds_until_ready;
  std::function<Kestrune::Bridge::PredictionEnhancer::LearningStage()> learning_stage;
  std::function<Alerts()> analyze_system_health;
};

HealthPredictionSource PredictionEnhancerSource();

// The pieces the retriever template shares with the rest of the host; they
// hold no state. Threading: pure functions, callable from any thread.
namespace retriever_text {

inline constexpr std::string_view kNotAvailable = R"({"error":"gRPC server not available"})";
inline constexpr std::string_view kGeneralFallback =
    R"({"error": "gRPC server unavailable", "message": "Kestrune service failed to start )"
    R"(properly. Please check that port 50051 is not in use and try running as )"
    R"(Administrator."})";
inline constexpr std::string_view kProcessFallback =
    R"({"error": "gRPC server unavailable", "message": "Process monitoring requires the gRPC )"
    R"(server to be running."})";
inline constexpr std::string_view kDiskRefreshed =
    R"({"status":"success", "message":"Disk data refreshed with baseline reset"})";

// {"error":"<message>"} with the message escaped.
std::string ErrorBody(std::string_view message);

// The message as JSON (see kestrune::PrintJson); false with the printer's
// message in `failure` when it cannot be printed.
bool PrintMessage(const google::protobuf::Message& message, std::string& json,
                  std::string& failure);

// The seven capability flags as one object, in their declared order.
std::string CapabilitiesDocument(const SystemCapabilities& capabilities);

// {"success":true,"message":"View set to <view>","processes":<json or null>}.
std::string ActiveViewDocument(std::string_view view, const std::string* processes_json);

void LogBridgeError(std::string_view text);

// The health-predictions document. `fetch_inventory` is empty when the
// host holds no GrpcServer.
std::string HealthPredictions(const std::function<HardwareInventory()>& fetch_inventory,
                              const HealthPredictionSource& source);

}  // namespace retriever_text

// The twenty-one retrievers over a server type with the GrpcServer
// operations they call (a template so that tests can use a fake server).
// `owner` answers the server held at the moment of a call, or null; each
// call keeps its own reference, so a server being shut down stays alive
// until the calls that already hold it return. `print` turns messages into
// JSON (retriever_text::PrintMessage unless a test makes it fail).
//
// Threading: copies of the retrievers run on HTTP handler threads, any
// number at once. The copies share the kept documents, each set guarded by
// its own mutex (never held while the server is called or a message is
// printed; see KeptTexts).
template <class Server>
class BridgeRetrievers {
 public:
  using Owner = std::function<std::shared_ptr<Server>()>;
  using Printer = std::function<bool(const google::protobuf::Message& message, std::string& json,
                                     std::string& failure)>;

  BridgeRetrievers(Owner owner, HealthPredictionSource predictions,
                   Printer print = retriever_text::PrintMessage)
      : owner_(std::move(owner)), predictions_(std::move(predictions)), print_(std::move(print)) {}

  // Printing the snapshot is most of what this document costs, and the
  // snapshot changes only when the collector publishes the next one: the
  // text printed from a published snapshot is kept and served until then.
  // The process lists and the network snapshot are kept in the same way,
  // until the service's next refresh of each.
  std::string Sensors() const {
    const auto server = owner_();
    if (!server) return std::string(retriever_text::kNotAvailable);
    try {
      std::string json;
      std::string failure;
      const auto published = [](Server& s) { return s.PublishedSnapshotCount(); };
      const auto print = [this](Server& s, std::string& out, std::string& why) {
        return print_(s.GetCurrentSensors(), out, why);
      };
      if (!PrintOnce(*sensors_, 0, server, published, print, json, failure)) {
        return retriever_text::ErrorBody("JSON conversion failed: " + failure);
      }
      return json;
    } catch (const std::exception& error) {
      return retriever_text::ErrorBody(std::string("Failed to get sensors: ") + error.what());
    }
  }
  std::string Processes() const {
    const auto server = owner_();
    if (!server) return std::string(retriever_text::kNotAvailable);
    try {
      return ProcessTextOrError(server, ProcessList::kCurrent, 0,
                                [](Server& s) { return s.GetCurrentProcesses(); });
    } catch (const std::exception& error) {
      return retriever_text::ErrorBody(std::string("Failed to get processes: ") + error.what());
    }
  }
  std::string Telemetry() const {
    return MessageRetriever("Failed to get telemetry: ",
                            [](Server& server) { return server.GetCurrentTelemetry(); });
  }
  std::string Inventory() const {
    return MessageRetriever("Failed to get inventory: ",
                            [](Server& server) { return server.GetHardwareInventory(); });
  }

  std::string CpuProcesses(std::uint32_t limit) const {
    return ProcessRetriever("CPU", ProcessList::kCpu, limit, CpuList(limit));
  }
  std::string MemoryProcesses(std::uint32_t limit) const {
    return ProcessRetriever("Memory", ProcessList::kMemory, limit, MemoryList(limit));
  }
  std::string GpuProcesses(std::uint32_t limit) const {
    return ProcessRetriever("GPU", ProcessList::kGpu, limit, GpuList(limit));
  }
  std::string DiskProcesses(std::uint32_t limit) const {
    return ProcessRetriever("Disk", ProcessList::kDisk, limit,
                            [limit](Server& s) { return s.GetDiskProcesses(limit); });
  }
  std::string NetworkProcesses(std::uint32_t limit) const {
    return ProcessRetriever("Network", ProcessList::kNetwork, limit, NetworkList(limit));
  }

  std::string RefreshDisks() const {
    const auto server = owner_();
    if (!server) {
      retriever_text::LogBridgeError("[BRIDGE] ERROR: gRPC server is null!");
      return std::string(retriever_text::kNotAvailable);
    }
    try {
      server->RefreshDiskDataWithReset();
      return std::string(retriever_text::kDiskRefreshed);
    } catch (const std::exception& error) {
      retriever_text::LogBridgeError(std::string("[BRIDGE] ERROR in disk refresh: ") +
                                     error.what());
      return retriever_text::ErrorBody(std::string("Failed to refresh disk data: ") +
                                       error.what());
    }
  }

  std::string SystemStatus() const {
    const auto server = owner_();
    if (!server) return std::string(retriever_text::kNotAvailable);
    try {
      return retriever_text::CapabilitiesDocument(server->GetSystemStatus());
    } catch (const std::exception& error) {
      return retriever_text::ErrorBody(std::string("Failed to get system status: ") +
                                       error.what());
    }
  }

  std::string ActiveView(const std::string& view) const {
    const auto server = owner_();
    if (!server) return std::string(retriever_text::kNotAvailable);
    try {
      server->SetActiveView(view);
      std::string json;
      const bool printed = PrintViewProcesses(server, view, json);
      return retriever_text::ActiveViewDocument(view, printed ? &json : nullptr);
    } catch (const std::exception& error) {
      retriever_text::LogBridgeError(std::string("[BRIDGE] ERROR in SetActiveView: ") +
                                     error.what());
      return retriever_text::ErrorBody(error.what());
    }
  }

  std::string CheStatus() const {
    return EngineText("CHEStatus", [](Server& s) { return s.GetCHEStatus(); });
  }
  std::string CheStatistics() const {
    return EngineText("CHEStatistics", [](Server& s) { return s.GetCHEStatistics(); });
  }
  std::string CheLearningProgress() const {
    return EngineText("CHELearningProgress", [](Server& s) { return s.GetCHELearningProgress(); });
  }
  std::string CheV2Ensemble() const {
    return EngineText("CHEv2Ensemble", [](Server& s) { return s.GetCHEv2Ensemble(); });
  }
  // The statistics document carries the pipeline figures ("v2Pipeline").
  std::string CheV2Pipeline() const {
    return EngineText("CHEv2Pipeline", [](Server& s) { return s.GetCHEStatistics(); });
  }
  std::string CheV2Thresholds() const {
    return EngineText("CHEv2Thresholds", [](Server& s) { return s.GetCHEv2Thresholds(); });
  }
  std::string CheV2Feedback() const {
    return EngineText("CHEv2Feedback", [](Server& s) { return s.GetCHEv2Feedback(); });
  }

  std::string NetworkTelemetry() const {
    const auto server = owner_();
    if (!server) return std::string(retriever_text::kNotAvailable);
    try {
      std::string json;
      std::string failure;
      const auto collected = [](Server& s) { return s.NetworkRefreshCount(); };
      // The document, or the error text of a snapshot that cannot be
      // printed: either is made from the snapshot alone, so either may be
      // kept for it.
      const auto print = [](Server& s, std::string& out, std::string&) {
        out = s.GetNetworkTelemetry();
        return true;
      };
      PrintOnce(*network_, 0, server, collected, print, json, failure);
      return json;
    } catch (const std::exception& error) {
      return retriever_text::ErrorBody(error.what());
    }
  }

  std::string HealthPredictions() const {
    const auto server = owner_();
    std::function<HardwareInventory()> fetch;
    if (server) fetch = [server] { return server->GetHardwareInventory(); };
    return retriever_text::HealthPredictions(fetch, predictions_);
  }

  // Binds the twenty-one retrievers, in the start-up's order. The process
  // verifier stays unbound.
  void BindTo(GrpcBridge& bridge) const {
    const BridgeRetrievers self = *this;
    bridge.SetSensorsRetriever([self] { return self.Sensors(); });
    bridge.SetProcessesRetriever([self] { return self.Processes(); });
    bridge.SetTelemetryRetriever([self] { return self.Telemetry(); });
    bridge.SetInventoryRetriever([self] { return self.Inventory(); });
    bridge.SetHealthPredictionsRetriever([self] { return self.HealthPredictions(); });
    bridge.SetCpuProcessesRetriever([self](std::uint32_t n) { return self.CpuProcesses(n); });
    bridge.SetMemoryProcessesRetriever([self](std::uint32_t n) { return self.MemoryProcesses(n); });
    bridge.SetGpuProcessesRetriever([self](std::uint32_t n) { return self.GpuProcesses(n); });
    bridge.SetDiskProcessesRetriever([self](std::uint32_t n) { return self.DiskProcesses(n); });
    bridge.SetNetworkProcessesRetriever(
        [self](std::uint32_t n) { return self.NetworkProcesses(n); });
    bridge.SetDiskRefresher([self] { return self.RefreshDisks(); });
    bridge.SetSystemStatusRetriever([self] { return self.SystemStatus(); });
    bridge.SetActiveViewSetter([self](const std::string& view) { return self.ActiveView(view); });
    bridge.SetCheStatusRetriever([self] { return self.CheStatus(); });
    bridge.SetCheStatisticsRetriever([self] { return self.CheStatistics(); });
    bridge.SetCheLearningProgressRetriever([self] { return self.CheLearningProgress(); });
    bridge.SetNetworkTelemetryRetriever([self] { return self.NetworkTelemetry(); });
    bridge.SetCheV2EnsembleRetriever([self] { return self.CheV2Ensemble(); });
    bridge.SetCheV2PipelineRetriever([self] { return self.CheV2Pipeline(); });
    bridge.SetCheV2ThresholdsRetriever([self] { return self.CheV2Thresholds(); });
    bridge.SetCheV2FeedbackRetriever([self] { return self.CheV2Feedback(); });
  }

 private:
  // The process list that comes with a view change.
  static constexpr std::uint32_t kViewProcessLimit = 10;

  // The process documents kept per refresh of the process views: a list
  // and the limit asked for make the key.
  enum class ProcessList : std::uint64_t { kCpu, kMemory, kGpu, kDisk, kNetwork, kCurrent };

  template <class Operation>
  std::string MessageRetriever(std::string_view failure_prefix, Operation operation) const {
    const auto server = owner_();
    if (!server) return std::string(retriever_text::kNotAvailable);
    try {
      return PrintOrError(operation(*server));
    } catch (const std::exception& error) {
      return retriever_text::ErrorBody(std::string(failure_prefix) + error.what());
    }
  }

  template <class Fetch>
  std::string ProcessRetriever(std::string_view kind, ProcessList list, std::uint32_t limit,
                               Fetch fetch) const {
    const auto server = owner_();
    if (!server) return std::string(retriever_text::kNotAvailable);
    const std::string name = std::string(kind) + " processes";
    try {
      return ProcessTextOrError(server, list, limit, fetch);
    } catch (const std::exception& error) {
      retriever_text::LogBridgeError("[BRIDGE] FATAL ERROR in " + name +
                                     " retriever: " + error.what());
      return retriever_text::ErrorBody("Failed to get " + name + ": " + error.what());
    } catch (...) {
      retriever_text::LogBridgeError("[BRIDGE] FATAL ERROR: Unknown exception in " + name +
                                     " retriever");
      return retriever_text::ErrorBody("Unknown error in " + name + " retriever");
    }
  }

  template <class Operation>
  std::string EngineText(std::string_view name, Operation operation) const {
    const auto server = owner_();
    if (!server) return std::string(retriever_text::kNotAvailable);
    try {
      return operation(*server);
    } catch (const std::exception& error) {
      retriever_text::LogBridgeError("[BRIDGE] ERROR in " + std::string(name) + ": " +
                                     error.what());
      return retriever_text::ErrorBody(error.what());
    }
  }

  std::string PrintOrError(const google::protobuf::Message& message) const {
    std::string json;
    std::string failure;
    if (print_(message, json, failure)) return json;
    return retriever_text::ErrorBody("JSON conversion failed: " + failure);
  }

  // The text under `key` for the refresh of `server` that `count` names:
  // the one kept for it, else what `print` makes, kept when it printed and
  // no refresh came in between (so a kept text always belongs to the
  // number it is kept under). False, with `print`'s message in `failure`,
  // when it did not print.
  template <class Count, class Print>
  static bool PrintOnce(KeptTexts<Server>& kept, std::uint64_t key,
                        const std::shared_ptr<Server>& server, Count count, Print print,
                        std::string& json, std::string& failure) {
    const std::uint64_t refresh = count(*server);
    if (kept.Find(server, refresh, key, json)) return true;
    if (!print(*server, json, failure)) return false;
    if (refresh != 0 && count(*server) == refresh) kept.Keep(server, refresh, key, json);
    return true;
  }

  // The message `fetch` answers for `list` cut to `limit` rows, printed
  // once per refresh of the process views.
  template <class Fetch>
  bool PrintProcessList(const std::shared_ptr<Server>& server, ProcessList list,
                        std::uint32_t limit, Fetch fetch, std::string& json,
                        std::string& failure) const {
    const std::uint64_t key = (static_cast<std::uint64_t>(list) << 32) | limit;
    const auto refreshed = [](Server& s) { return s.ProcessRefreshCount(); };
    const auto print = [&](Server& s, std::string& out, std::string& why) {
      return print_(fetch(s), out, why);
    };
    return PrintOnce(*processes_, key, server, refreshed, print, json, failure);
  }

  template <class Fetch>
  std::string ProcessTextOrError(const std::shared_ptr<Server>& server, ProcessList list,
                                 std::uint32_t limit, Fetch fetch) const {
    std::string json;
    std::string failure;
    if (PrintProcessList(server, list, limit, fetch, json, failure)) return json;
    return retriever_text::ErrorBody("JSON conversion failed: " + failure);
  }

  // The list a view change answers with, the same text as the view's own
  // route gives for that limit; false for a view without one or a list
  // that cannot be printed.
  bool PrintViewProcesses(const std::shared_ptr<Server>& server, const std::string& view,
                          std::string& json) const {
    std::string failure;
    constexpr std::uint32_t n = kViewProcessLimit;
    if (view == "cpu") {
      return PrintProcessList(server, ProcessList::kCpu, n, CpuList(n), json, failure);
    }
    if (view == "memory") {
      return PrintProcessList(server, ProcessList::kMemory, n, MemoryList(n), json, failure);
    }
    if (view == "gpu") {
      return PrintProcessList(server, ProcessList::kGpu, n, GpuList(n), json, failure);
    }
    if (view == "network") {
      return PrintProcessList(server, ProcessList::kNetwork, n, NetworkList(n), json, failure);
    }
    return false;
  }

  static auto CpuList(std::uint32_t limit) {
    return [limit](Server& s) { return s.GetCpuProcesses(limit); };
  }
  static auto MemoryList(std::uint32_t limit) {
    return [limit](Server& s) { return s.GetMemoryProcesses(limit); };
  }
  static auto GpuList(std::uint32_t limit) {
    return [limit](Server& s) { return s.GetGpuProcesses(limit); };
  }
  static auto NetworkList(std::uint32_t limit) {
    return [limit](Server& s) { return s.GetNetworkProcesses(limit); };
  }

  Owner owner_;
  HealthPredictionSource predictions_;
  Printer print_;
  std::shared_ptr<KeptTexts<Server>> sensors_ = std::make_shared<KeptTexts<Server>>();
  std::shared_ptr<KeptTexts<Server>> processes_ = std::make_shared<KeptTexts<Server>>();
  std::shared_ptr<KeptTexts<Server>> network_ = std::make_shared<KeptTexts<Server>>();
};

// The bindings when start-up produced no GrpcServer: the general fallback
// for the data and engine retrievers, the process fallback for the five
// process lists; the disk refresher, the view setter and the process
// verifier stay unbound.
void BindFallbackRetrievers(GrpcBridge& bridge);

}  // namespace kestrune::service
