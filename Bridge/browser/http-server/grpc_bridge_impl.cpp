/*
 * Implements the bridge as plain std::function slots. Each setter moves its argument into its
 * slot, replacing whatever was there. Each getter checks its slot: if it is empty, the getter
 * returns a fixed JSON text; otherwise it runs the retriever with the caller's arguments. No
 * getter catches, so a retriever's exception reaches the route handler. The slots are neither
 * locked nor atomic, so every setter must finish before getters start on other threads.
 */
#include "Bridge/browser/http-server/grpc_bridge_impl.h"

#include <utility>

namespace kestrune::service {

// Moving leaves the caller's function empty, and assigning destroys the slot's former target here,
// so a replacement must not overlap a getter that is running the old one.
void GrpcBridgeImpl::SetSensorsRetriever(TextRetriever retriever) {
  sensors_ = std::move(retriever);
}
void GrpcBridgeImpl::SetProcessesRetriever(TextRetriever retriever) {
  processes_ = std::move(retriever);
}
void GrpcBridgeImpl::SetCpuProcessesRetriever(LimitRetriever retriever) {
  cpu_processes_ = std::move(retriever);
}
void GrpcBridgeImpl::SetMemoryProcessesRetriever(LimitRetriever retriever) {
  memory_processes_ = std::move(retriever);
}
void GrpcBridgeImpl::SetGpuProcessesRetriever(LimitRetriever retriever) {
  gpu_processes_ = std::move(retriever);
}
void GrpcBridgeImpl::SetDiskProcessesRetriever(LimitRetriever retriever) {
  disk_processes_ = std::move(retriever);
}
void GrpcBridgeImpl::SetNetworkProcessesRetriever(LimitRetriever retriever) {
  network_processes_ = std::move(retriever);
}
void GrpcBridgeImpl::SetTelemetryRetriever(TextRetriever retriever) {
  telemetry_ = std::move(retriever);
}
void GrpcBridgeImpl::SetNetworkTelemetryRetriever(TextRetriever retriever) {
  network_telemetry_ = std::move(retriever);
}
void GrpcBridgeImpl::SetInventoryRetriever(TextRetriever retriever) {
  inventory_ = std::move(retriever);
}
void GrpcBridgeImpl::SetDiskRefresher(TextRetriever retriever) {
  disk_refresher_ = std::move(retriever);
}
void GrpcBridgeImpl::SetProcessVerifier(ProcessVerifier verifier) {
  process_verifier_ = std::move(verifier);
}
void GrpcBridgeImpl::SetSystemStatusRetriever(TextRetriever retriever) {
  system_status_ = std::move(retriever);
}
void GrpcBridgeImpl::SetActiveViewSetter(ViewSetter setter) {
  active_view_setter_ = std::move(setter);
}
void GrpcBridgeImpl::SetHealthPredictionsRetriever(TextRetriever retriever) {
  health_predictions_ = std::move(retriever);
}

std::string GrpcBridgeImpl::GetSensors() {
  // An empty slot gives an ordinary JSON text, not an exception, so a route such as
  // AnswerBridgeText sends it with status 200; only the "error" key tells it apart from retriever
  // output.
  if (!sensors_) return "{\"error\":\"Sensors retriever not set\"}";
  return sensors_();
}

std::string GrpcBridgeImpl::GetProcesses() {
  if (!processes_) return "{\"error\":\"Processes retriever not set\"}";
  return processes_();
}

std::string GrpcBridgeImpl::GetCpuProcesses(std::uint32_t limit) {
  if (!cpu_processes_) return "{\"error\":\"CPU processes retriever not set\"}";
  // The limit is passed through unchecked; what zero or a very large value means is up to the
  // retriever.
  return cpu_processes_(limit);
}

std::string GrpcBridgeImpl::GetMemoryProcesses(std::uint32_t limit) {
  if (!memory_processes_) return "{\"error\":\"Memory processes retriever not set\"}";
  return memory_processes_(limit);
}

std::string GrpcBridgeImpl::GetGpuProcesses(std::uint32_t limit) {
  if (!gpu_processes_) return "{\"error\":\"GPU processes retriever not set\"}";
  return gpu_processes_(limit);
}

std::string GrpcBridgeImpl::GetDiskProcesses(std::uint32_t limit) {
  if (!disk_processes_) return "{\"error\":\"Disk processes retriever not set\"}";
  return disk_processes_(limit);
}

std::string GrpcBridgeImpl::GetNetworkProcesses(std::uint32_t limit) {
  if (!network_processes_) return "{\"error\":\"Network processes retriever not set\"}";
  return network_processes_(limit);
}

std::string GrpcBridgeImpl::GetTelemetry() {
  if (!telemetry_) return "{\"error\":\"Telemetry retriever not set\"}";
  return telemetry_();
}

std::string GrpcBridgeImpl::GetNetworkTelemetry() {
  if (!network_telemetry_) return "{\"error\":\"Network telemetry retriever not set\"}";
  return network_telemetry_();
}

std::string GrpcBridgeImpl::GetInventory() {
  if (!inventory_) return "{\"error\":\"Inventory retriever not set\"}";
  return inventory_();
}

std::string GrpcBridgeImpl::RefreshDisks() {
  // Unlike the other getters, this answers with a "status" key rather than "error", so a client
  // that looks for an "error" key will not see one when no refresher is installed.
  if (!disk_refresher_) return "{\"status\":\"Disk refresh not available\"}";
  return disk_refresher_();
}

// This is a getter in the bridge's sense: it runs the installed view setter with the view text and
// returns that setter's JSON answer.
std::string GrpcBridgeImpl::SetActiveView(const std::string& view) {
  if (!active_view_setter_) return "{\"error\":\"Active view setter not available\"}";
  return active_view_setter_(view);
}

std::string GrpcBridgeImpl::VerifyProcess(const std::string& process_name,
                                          const std::string& file_path) {
  // Both strings go to the verifier as given; nothing here checks that they are non-empty.
  if (!process_verifier_) return "{\"error\":\"Process verifier not set\"}";
  return process_verifier_(process_name, file_path);
}

std::string GrpcBridgeImpl::GetSystemStatus() {
  if (!system_status_) return "{\"error\":\"System status retriever not set\"}";
  return system_status_();
}

std::string GrpcBridgeImpl::GetHealthPredictions() {
  if (!health_predictions_) return "{\"error\":\"Health predictions retriever not set\"}";
  return health_predictions_();
}

// These three slots are read by the engine summary route, each through its getter, together with
// the v2 ensemble, thresholds and feedback slots.
void GrpcBridgeImpl::SetCheStatusRetriever(TextRetriever retriever) {
  che_status_ = std::move(retriever);
}
void GrpcBridgeImpl::SetCheStatisticsRetriever(TextRetriever retriever) {
  che_statistics_ = std::move(retriever);
}
void GrpcBridgeImpl::SetCheLearningProgressRetriever(TextRetriever retriever) {
  che_learning_progress_ = std::move(retriever);
}

std::string GrpcBridgeImpl::GetCheStatus() {
  if (!che_status_) return "{\"error\":\"CHE status retriever not set\"}";
  return che_status_();
}

std::string GrpcBridgeImpl::GetCheStatistics() {
  if (!che_statistics_) return "{\"error\":\"CHE statistics retriever not set\"}";
  return che_statistics_();
}

std::string GrpcBridgeImpl::GetCheLearningProgress() {
  if (!che_learning_progress_) return "{\"error\":\"CHE learning progress retriever not set\"}";
  return che_learning_progress_();
}

void GrpcBridgeImpl::SetCheV2EnsembleRetriever(TextRetriever retriever) {
  che_v2_ensemble_ = std::move(retriever);
}
void GrpcBridgeImpl::SetCheV2PipelineRetriever(TextRetriever retriever) {
  che_v2_pipeline_ = std::move(retriever);
}
void GrpcBridgeImpl::SetCheV2ThresholdsRetriever(TextRetriever retriever) {
  che_v2_thresholds_ = std::move(retriever);
}
void GrpcBridgeImpl::SetCheV2FeedbackRetriever(TextRetriever retriever) {
  che_v2_feedback_ = std::move(retriever);
}

// Each call runs the retriever again; no text is cached between requests.
std::string GrpcBridgeImpl::GetCheV2Ensemble() {
  if (!che_v2_ensemble_) return "{\"error\":\"CHE v2 ensemble retriever not set\"}";
  return che_v2_ensemble_();
}

std::string GrpcBridgeImpl::GetCheV2Pipeline() {
  if (!che_v2_pipeline_) return "{\"error\":\"CHE v2 pipeline retriever not set\"}";
  return che_v2_pipeline_();
}

std::string GrpcBridgeImpl::GetCheV2Thresholds() {
  if (!che_v2_thresholds_) return "{\"error\":\"CHE v2 thresholds retriever not set\"}";
  return che_v2_thresholds_();
}

std::string GrpcBridgeImpl::GetCheV2Feedback() {
  if (!che_v2_feedback_) return "{\"error\":\"CHE v2 feedback retriever not set\"}";
  return che_v2_feedback_();
}

}  // namespace kestrune::service
