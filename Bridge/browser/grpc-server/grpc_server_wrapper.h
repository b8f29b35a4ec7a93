#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <grpcpp/grpcpp.h>

#include "Bridge/browser/grpc-server/system_capabilities.h"
#include "Core/platform/base/clock.h"
#include "hardware_service.pb.h"
#include "telemetry.pb.h"

namespace kestrune::service {

class HardwareMonitorServiceImpl;
class HttpServer;

// Owner and front door of the telemetry service. Constructing it creates
// the HardwareMonitorServiceImpl; Start initialises that object and serves
// kestrune.HardwareMonitorService on the given address (plain-text
// credentials: the service host binds it to loopback only); Stop takes both
// down. In between, synchronous forwarders let other threads of the process
// reach the service: they copy the published snapshot or call an RPC method
// directly with a local server context. It owns no thread.
//
// Threading: Start, Stop and the destructor are serialised by
// lifecycle_mutex_, which also guards server_ and stopped_: a Stop during a
// Start waits for it, and a Start after Stop builds nothing, so no server
// can outlive Stop or be seen half-built. The forwarders take no lock of
// their own and may run on many threads at once; they rely on the
// service's locking. service_ is set by the constructor and never changes.
class GrpcServer {
 public:
  // Creates the service object; logs and rethrows when that fails.
  explicit GrpcServer(const platform::Clock& clock = platform::SystemClock());
  // Stop, then the server, then the service object.
  ~GrpcServer();

  GrpcServer(const GrpcServer&) = delete;
  GrpcServer& operator=(const GrpcServer&) = delete;

  // A GrpcServer whose service object is missing, to exercise the
  // forwarders' no-service answers.
  static std::unique_ptr<GrpcServer> CreateWithoutServiceForTest();
  // The owned service, for tests that call its RPC methods in process.
  HardwareMonitorServiceImpl* ServiceForTest() const { return service_.get(); }

  // Initialises the service and listens on `address` ("host:port"; port 0
  // picks a free port). True when the server is listening. Never throws.
  bool Start(const std::string& address);
  // Stops the collector, ends the streams and shuts the server down within
  // 5 s. Never throws; repeatable; makes later Starts build nothing.
  void Stop();
  // The port the running server listens on; 0 before a successful Start.
  int SelectedPort() const { return selected_port_.load(); }

  // The target of the service's live events; nothing without a service.
  void SetHttpServer(HttpServer* server);

  // The service's engine documents; "{}" without a service. Exceptions of
  // the service pass through to the caller.
  std::string GetCHELearningProgress();
  std::string GetCHEStatistics();
  std::string GetCHEStatus();
  std::string GetCHEv2Ensemble();
  std::string GetCHEv2Feedback();
  std::string GetCHEv2Thresholds();

  // The network-only snapshot as JSON; "{}" without a service.
  std::string GetNetworkTelemetry();
  // Snapshots; an empty snapshot without a service.
  TelemetrySnapshot GetCurrentSensors();
  // The numbers that tell a caller whether what it rendered is still
  // current (see the service's operations of these names); 0 without a
  // service.
  std::uint64_t PublishedSnapshotCount();
  std::uint64_t ProcessRefreshCount();
  std::uint64_t NetworkRefreshCount();
  TelemetrySnapshot GetCurrentProcesses();
  TelemetrySnapshot GetCurrentTelemetry();
  // The process RPCs called in process; the status is not examined, so a
  // failed call yields the rows converted before the failure.
  GetCpuProcessesResponse GetCpuProcesses(std::uint32_t limit);
  GetMemoryProcessesResponse GetMemoryProcesses(std::uint32_t limit);
  GetGpuProcessesResponse GetGpuProcesses(std::uint32_t limit);
  GetDiskProcessesResponse GetDiskProcesses(std::uint32_t limit);
  GetNetworkProcessesResponse GetNetworkProcesses(std::uint32_t limit);
  // The inventory RPC called in process; an empty inventory without one.
  HardwareInventory GetHardwareInventory();
  // The seven capability flags; all false without a service.
  SystemCapabilities GetSystemStatus();
  void RefreshDiskDataWithReset();
  void SetActiveView(const std::string& view_name);

 private:
  struct NoServiceTag {};
  explicit GrpcServer(NoServiceTag);

  const platform::Clock& clock_;
  std::unique_ptr<HardwareMonitorServiceImpl> service_;
  std::unique_ptr<grpc::Server> server_;  // guarded by lifecycle_mutex_
  std::mutex lifecycle_mutex_;
  bool stopped_ = false;                  // guarded by lifecycle_mutex_
  std::atomic<int> selected_port_{0};
};

}  // namespace kestrune::service
