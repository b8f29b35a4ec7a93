/*
 * Owns the hardware monitor service object, can serve it over gRPC, and lets code in the same
 * process query it without going through the network. Start and Stop change server_ and stopped_
 * only while holding lifecycle_mutex_. Stop is final: once stopped_ is set, no later Start builds
 * a server. The remaining methods are thin forwarders. When service_ is null they answer with an
 * empty value ("{}", a default message or 0). Otherwise they call a service method, or they invoke
 * one of its RPC handlers directly with a local context through CallInProcess.
 */
#include "Bridge/browser/grpc-server/grpc_server_wrapper.h"

#include <fmt/format.h>
#include <grpc/grpc.h>

#include <chrono>
#include <exception>

#include "Bridge/browser/grpc-server/grpc_log.h"
#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Bridge/browser/grpc-server/log_crash.h"
#include "Core/hardware-monitoring/hardware_monitor.h"

namespace kestrune::service {
namespace {

// How long Stop lets calls in progress finish before cancelling them.
constexpr auto kShutdownDeadline = std::chrono::seconds(5);
// The forwarders' answer when there is no service; it converts to a std::string holding "{}".
constexpr const char* kEmptyJson = "{}";

// Truncates toward zero, so 1.9 ms logs as 1 ms.
std::int64_t WrapperWholeMs(platform::Clock::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Calls one RPC method in process with a local context and returns the
// response, whatever the status says.
template <typename Request, typename Response, typename Method>
Response CallInProcess(HardwareMonitorServiceImpl* service, Method method, std::uint32_t limit) {
  // With no service the caller gets a default-constructed response, the same as an empty result.
  Response response;
  if (service == nullptr) return response;
  Request request;
  // Every process request carries only the caller's limit, passed on unchanged.
  request.set_limit(limit);
  // A standalone context not tied to any network call. The handler's returned status is dropped,
  // so only the response body reaches the caller.
  grpc::ServerContext context;
  (service->*method)(&context, &request, &response);
  return response;
}

}  // namespace

GrpcServer::GrpcServer(const platform::Clock& clock) : clock_(clock) {
  GrpcLog(LogLevel::DEBUG, "[DEBUG] GrpcServer constructor called");
  // The exception is logged and rethrown, so construction fails as a whole and no GrpcServer
  // exists with a null service_ except through the tag constructor.
  try {
    service_ = std::make_unique<HardwareMonitorServiceImpl>(clock);
  } catch (const std::exception& e) {
    GrpcLog(LogLevel::ERROR, std::string("[FATAL] Failed to create HardwareMonitorServiceImpl: ") + e.what());
    throw;
  } catch (...) {
    GrpcLog(LogLevel::ERROR, "[FATAL] Failed to create HardwareMonitorServiceImpl: Unknown error");
    throw;
  }
  GrpcLog(LogLevel::DEBUG, "[DEBUG] HardwareMonitorServiceImpl created successfully");
}

// Leaves service_ null. As a result, Start returns false and every forwarder takes its empty
// branch.
GrpcServer::GrpcServer(NoServiceTag) : clock_(platform::SystemClock()) {}

std::unique_ptr<GrpcServer> GrpcServer::CreateWithoutServiceForTest() {
  return std::unique_ptr<GrpcServer>(new GrpcServer(NoServiceTag{}));
}

GrpcServer::~GrpcServer() {
  // Stop takes lifecycle_mutex_ itself, so the lock here is taken only after Stop returns; holding
  // the non-recursive std::mutex around the call would deadlock.
  Stop();
  std::lock_guard lifecycle(lifecycle_mutex_);
  // Releases the server before service_, which it holds only as a registered pointer and which
  // must outlive it.
  server_.reset();
}

bool GrpcServer::Start(const std::string& address) {
  std::lock_guard lifecycle(lifecycle_mutex_);
  // stopped_ is never cleared, so any Start after Stop returns false without touching the service.
  if (stopped_ || !service_) return false;
  try {
    const auto t1 = clock_.SteadyNow();
    // Initialize runs before any port is bound, so a failed initialisation leaves nothing
    // listening. It runs again on every Start call that gets this far.
    if (!service_->Initialize()) {
      LogCrash("Failed to initialize hardware monitor service");
      return false;
    }
    GrpcLog(LogLevel::INFO, fmt::format("[TIMING] Hardware monitor service initialized in {}ms",
                                        WrapperWholeMs(clock_.SteadyNow() - t1)));

    const auto t2 = clock_.SteadyNow();
    int port = 0;
    grpc::ServerBuilder builder;
    builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port);
    // Without this a second process could bind the same port and share the
    // calls instead of failing.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.RegisterService(service_.get());
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    // A null server means the build or the bind failed; server_ and selected_port_ then keep their
    // previous values.
    if (server) {
      // A second successful Start replaces the running server. The old one gets the same 5 s
      // shutdown before the new one is stored.
      if (server_) server_->Shutdown(std::chrono::system_clock::now() + kShutdownDeadline);
      server_ = std::move(server);
      // Atomic, so SelectedPort can read it without taking lifecycle_mutex_.
      selected_port_ = port;
      GrpcLog(LogLevel::INFO, fmt::format("[TIMING] gRPC server built and started in {}ms",
                                          WrapperWholeMs(clock_.SteadyNow() - t2)));
      GrpcLog(LogLevel::INFO, "gRPC server listening on " + address);
      return true;
    }
    LogCrash("Failed to start gRPC server on " + address);
    GrpcLog(LogLevel::ERROR, "Failed to start gRPC server on " + address);
    return false;
  } catch (const std::exception& e) {
    // Exceptions from Initialize or the builder become a false result, which keeps Start from
    // throwing.
    LogCrash("Exception in GrpcServer::Start", &e);
    GrpcLog(LogLevel::ERROR, std::string("Exception starting gRPC server: ") + e.what());
    return false;
  } catch (...) {
    LogCrash("Unknown exception in GrpcServer::Start");
    GrpcLog(LogLevel::ERROR, "Unknown exception starting gRPC server");
    return false;
  }
}

void GrpcServer::Stop() {
  std::lock_guard lifecycle(lifecycle_mutex_);
  // Set before anything that can throw, so even a failed Stop still blocks later Starts.
  stopped_ = true;
  try {
    // The service is shut down before the server. server_ is not reset here; the destructor
    // releases it. Calling Stop again repeats both Shutdown calls.
    if (service_) service_->Shutdown();
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + kShutdownDeadline);
  } catch (const std::exception& e) {
    GrpcLog(LogLevel::ERROR, std::string("Exception in GrpcServer::Stop: ") + e.what());
  } catch (...) {
    GrpcLog(LogLevel::ERROR, "Unknown exception in GrpcServer::Stop");
  }
}

void GrpcServer::SetHttpServer(HttpServer* server) {
  // Runs without lifecycle_mutex_ and relies on the service's own locking, like the forwarders
  // below.
  if (service_) service_->SetHttpServer(server);
}

std::string GrpcServer::GetCHELearningProgress() {
  return service_ ? service_->GetCHELearningProgress() : kEmptyJson;
}
std::string GrpcServer::GetCHEStatistics() {
  return service_ ? service_->GetCHEStatistics() : kEmptyJson;
}
std::string GrpcServer::GetCHEStatus() { return service_ ? service_->GetCHEStatus() : kEmptyJson; }
std::string GrpcServer::GetCHEv2Ensemble() {
  return service_ ? service_->GetCHEv2Ensemble() : kEmptyJson;
}
std::string GrpcServer::GetCHEv2Feedback() {
  return service_ ? service_->GetCHEv2Feedback() : kEmptyJson;
}
std::string GrpcServer::GetCHEv2Thresholds() {
  return service_ ? service_->GetCHEv2Thresholds() : kEmptyJson;
}

std::string GrpcServer::GetNetworkTelemetry() {
  // The network JSON comes from the service's SnapshotToJson, not from a method with a matching
  // name.
  return service_ ? service_->SnapshotToJson() : kEmptyJson;
}

TelemetrySnapshot GrpcServer::GetCurrentSensors() {
  return service_ ? service_->GetCurrentSensors() : TelemetrySnapshot();
}

std::uint64_t GrpcServer::PublishedSnapshotCount() {
  // The counters read 0 without a service, the same as a service that has published nothing yet.
  return service_ ? service_->PublishedSnapshotCount() : 0;
}

std::uint64_t GrpcServer::ProcessRefreshCount() {
  return service_ ? service_->ProcessRefreshCount() : 0;
}

std::uint64_t GrpcServer::NetworkRefreshCount() {
  return service_ ? service_->NetworkRefreshCount() : 0;
}

TelemetrySnapshot GrpcServer::GetCurrentProcesses() {
  return service_ ? service_->GetCurrentProcesses() : TelemetrySnapshot();
}

TelemetrySnapshot GrpcServer::GetCurrentTelemetry() {
  return service_ ? service_->GetCurrentTelemetry() : TelemetrySnapshot();
}

GetCpuProcessesResponse GrpcServer::GetCpuProcesses(std::uint32_t limit) {
  // Same in-process path for every process category. A failed handler returns whatever rows it had
  // already written.
  return CallInProcess<GetCpuProcessesRequest, GetCpuProcessesResponse>(
      service_.get(), &HardwareMonitorServiceImpl::GetCpuProcesses, limit);
}

GetMemoryProcessesResponse GrpcServer::GetMemoryProcesses(std::uint32_t limit) {
  return CallInProcess<GetMemoryProcessesRequest, GetMemoryProcessesResponse>(
      service_.get(), &HardwareMonitorServiceImpl::GetMemoryProcesses, limit);
}

GetGpuProcessesResponse GrpcServer::GetGpuProcesses(std::uint32_t limit) {
  return CallInProcess<GetGpuProcessesRequest, GetGpuProcessesResponse>(
      service_.get(), &HardwareMonitorServiceImpl::GetGpuProcesses, limit);
}

GetDiskProcessesResponse GrpcServer::GetDiskProcesses(std::uint32_t limit) {
  return CallInProcess<GetDiskProcessesRequest, GetDiskProcessesResponse>(
      service_.get(), &HardwareMonitorServiceImpl::GetDiskProcesses, limit);
}

GetNetworkProcessesResponse GrpcServer::GetNetworkProcesses(std::uint32_t limit) {
  return CallInProcess<GetNetworkProcessesRequest, GetNetworkProcessesResponse>(
      service_.get(), &HardwareMonitorServiceImpl::GetNetworkProcesses, limit);
}

HardwareInventory GrpcServer::GetHardwareInventory() {
  if (!service_) return HardwareInventory();
  GetHardwareInventoryRequest request;
  GetHardwareInventoryResponse response;
  grpc::ServerContext context;
  service_->GetHardwareInventory(&context, &request, &response);
  // The status is ignored. If the handler did not set current_inventory, a fresh default inventory
  // is returned.
  return response.has_current_inventory() ? response.current_inventory() : HardwareInventory();
}

SystemCapabilities GrpcServer::GetSystemStatus() {
  if (!service_) return SystemCapabilities{};
  bool ready = false;
  bool dcm = false;
  // Reads the service's hardware_monitor_ member directly. Without a monitor, both ready and dcm
  // stay false.
  if (hardware::HardwareMonitor* monitor = service_->hardware_monitor_.get()) {
    ready = monitor->GetLHMStatus().ready;
    dcm = monitor->IsDcmAvailable();
  }
  SystemCapabilities caps = ProbeSystemCapabilities(ready);
  // Overwrites whatever the probe put in dcm with the monitor's answer.
  caps.dcm = dcm;
  return caps;
}

void GrpcServer::RefreshDiskDataWithReset() {
  if (service_) service_->RefreshDiskDataWithReset();
}

void GrpcServer::SetActiveView(const std::string& view_name) {
  if (service_) service_->SetActiveView(view_name);
}

}  // namespace kestrune::service
