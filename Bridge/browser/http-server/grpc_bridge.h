#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kestrune::service {

// The door through which the HTTP routes reach the telemetry service and the
// analysis engine without knowing either. Each data route asks a getter for
// a ready JSON text; the service host installs the functions behind the
// getters (the retrievers) through the setters during start-up. The
// operations keep this order.
//
// Threading: setters run on one thread before the bridge is handed to the
// HTTP server; getters are then called from any number of connection
// threads at once, each running its retriever on the caller's thread.
class GrpcBridge {
 public:
  using TextRetriever = std::function<std::string()>;
  using LimitRetriever = std::function<std::string(std::uint32_t limit)>;
  using ViewSetter = std::function<std::string(const std::string& view)>;
  using ProcessVerifier =
      std::function<std::string(const std::string& process_name, const std::string& file_path)>;

  virtual ~GrpcBridge() = default;

  virtual void SetSensorsRetriever(TextRetriever retriever) = 0;
  virtual void SetProcessesRetriever(TextRetriever retriever) = 0;
  virtual void SetCpuProcessesRetriever(LimitRetriever retriever) = 0;
  virtual void SetMemoryProcessesRetriever(LimitRetriever retriever) = 0;
  virtual void SetGpuProcessesRetriever(LimitRetriever retriever) = 0;
  virtual void SetDiskProcessesRetriever(LimitRetriever retriever) = 0;
  virtual void SetNetworkProcessesRetriever(LimitRetriever retriever) = 0;
  virtual void SetTelemetryRetriever(TextRetriever retriever) = 0;
  virtual void SetNetworkTelemetryRetriever(TextRetriever retriever) = 0;
  virtual void SetInventoryRetriever(TextRetriever retriever) = 0;
  virtual void SetDiskRefresher(TextRetriever retriever) = 0;
  virtual void SetProcessVerifier(ProcessVerifier verifier) = 0;
  virtual void SetSystemStatusRetriever(TextRetriever retriever) = 0;
  virtual void SetActiveViewSetter(ViewSetter setter) = 0;
  virtual void SetHealthPredictionsRetriever(TextRetriever retriever) = 0;

  virtual std::string GetSensors() = 0;
  virtual std::string GetProcesses() = 0;
  virtual std::string GetCpuProcesses(std::uint32_t limit) = 0;
  virtual std::string GetMemoryProcesses(std::uint32_t limit) = 0;
  virtual std::string GetGpuProcesses(std::uint32_t limit) = 0;
  virtual std::string GetDiskProcesses(std::uint32_t limit) = 0;
  virtual std::string GetNetworkProcesses(std::uint32_t limit) = 0;
  virtual std::string GetTelemetry() = 0;
  virtual std::string GetNetworkTelemetry() = 0;
  virtual std::string GetInventory() = 0;
  virtual std::string RefreshDisks() = 0;
  virtual std::string SetActiveView(const std::string& view) = 0;
  virtual std::string VerifyProcess(const std::string& process_name,
                                    const std::string& file_path) = 0;
  virtual std::string GetSystemStatus() = 0;
  virtual std::string GetHealthPredictions() = 0;

  virtual void SetCheStatusRetriever(TextRetriever retriever) = 0;
  virtual void SetCheStatisticsRetriever(TextRetriever retriever) = 0;
  virtual void SetCheLearningProgressRetriever(TextRetriever retriever) = 0;
  virtual std::string GetCheStatus() = 0;
  virtual std::string GetCheStatistics() = 0;
  virtual std::string GetCheLearningProgress() = 0;

  virtual void SetCheV2EnsembleRetriever(TextRetriever retriever) = 0;
  virtual void SetCheV2PipelineRetriever(TextRetriever retriever) = 0;
  virtual void SetCheV2ThresholdsRetriever(TextRetriever retriever) = 0;
  virtual void SetCheV2FeedbackRetriever(TextRetriever retriever) = 0;
  virtual std::string GetCheV2Ensemble() = 0;
  virtual std::string GetCheV2Pipeline() = 0;
  virtual std::string GetCheV2Thresholds() = 0;
  virtual std::string GetCheV2Feedback() = 0;
};

}  // namespace kestrune::service
