#pragma once

#include "Bridge/browser/http-server/grpc_bridge.h"

namespace kestrune::service {

// The one GrpcBridge: 22 replaceable retrievers, all empty after
// construction. A setter replaces (and releases) the retriever installed
// before; a getter runs its retriever with the arguments unchanged and lets
// its exceptions through, or answers a fixed JSON text while the retriever
// is empty. The host creates it with std::make_unique and keeps it until the
// process ends.
//
// Threading: no lock. The setters run on one thread before the bridge is
// published; afterwards the retrievers are only read, by any number of
// threads at once.
class GrpcBridgeImpl final : public GrpcBridge {
 public:
  GrpcBridgeImpl() = default;
  GrpcBridgeImpl(const GrpcBridgeImpl&) = delete;
  GrpcBridgeImpl& operator=(const GrpcBridgeImpl&) = delete;

  void SetSensorsRetriever(TextRetriever retriever) override;
  void SetProcessesRetriever(TextRetriever retriever) override;
  void SetCpuProcessesRetriever(LimitRetriever retriever) override;
  void SetMemoryProcessesRetriever(LimitRetriever retriever) override;
  void SetGpuProcessesRetriever(LimitRetriever retriever) override;
  void SetDiskProcessesRetriever(LimitRetriever retriever) override;
  void SetNetworkProcessesRetriever(LimitRetriever retriever) override;
  void SetTelemetryRetriever(TextRetriever retriever) override;
  void SetNetworkTelemetryRetriever(TextRetriever retriever) override;
  void SetInventoryRetriever(TextRetriever retriever) override;
  void SetDiskRefresher(TextRetriever retriever) override;
  void SetProcessVerifier(ProcessVerifier verifier) override;
  void SetSystemStatusRetriever(TextRetriever retriever) override;
  void SetActiveViewSetter(ViewSetter setter) override;
  void SetHealthPredictionsRetriever(TextRetriever retriever) override;

  std::string GetSensors() override;
  std::string GetProcesses() override;
  std::string GetCpuProcesses(std::uint32_t limit) override;
  std::string GetMemoryProcesses(std::uint32_t limit) override;
  std::string GetGpuProcesses(std::uint32_t limit) override;
  std::string GetDiskProcesses(std::uint32_t limit) override;
  std::string GetNetworkProcesses(std::uint32_t limit) override;
  std::string GetTelemetry() override;
  std::string GetNetworkTelemetry() override;
  std::string GetInventory() override;
  std::string RefreshDisks() override;
  std::string SetActiveView(const std::string& view) override;
  std::string VerifyProcess(const std::string& process_name, const std::string& file_path) override;
  std::string GetSystemStatus() override;
  std::string GetHealthPredictions() override;

  void SetCheStatusRetriever(TextRetriever retriever) override;
  void SetCheStatisticsRetriever(TextRetriever retriever) override;
  void SetCheLearningProgressRetriever(TextRetriever retriever) override;
  std::string GetCheStatus() override;
  std::string GetCheStatistics() override;
  std::string GetCheLearningProgress() override;

  void SetCheV2EnsembleRetriever(TextRetriever retriever) override;
  void SetCheV2PipelineRetriever(TextRetriever retriever) override;
  void SetCheV2ThresholdsRetriever(TextRetriever retriever) override;
  void SetCheV2FeedbackRetriever(TextRetriever retriever) override;
  std::string GetCheV2Ensemble() override;
  std::string GetCheV2Pipeline() override;
  std::string GetCheV2Thresholds() override;
  std::string GetCheV2Feedback() override;

 private:
  // In this order, so they are released in reverse order.
  TextRetriever sensors_;
  TextRetriever processes_;
  LimitRetriever cpu_processes_;
  LimitRetriever memory_processes_;
  LimitRetriever gpu_processes_;
  LimitRetriever disk_processes_;
  LimitRetriever network_processes_;
  TextRetriever telemetry_;
  TextRetriever network_telemetry_;
  TextRetriever inventory_;
  TextRetriever disk_refresher_;
  ProcessVerifier process_verifier_;
  TextRetriever system_status_;
  ViewSetter active_view_setter_;
  TextRetriever health_predictions_;
  TextRetriever che_status_;
  TextRetriever che_statistics_;
  TextRetriever che_learning_progress_;
  TextRetriever che_v2_ensemble_;
  TextRetriever che_v2_pipeline_;
  TextRetriever che_v2_thresholds_;
  TextRetriever che_v2_feedback_;
};

}  // namespace kestrune::service
