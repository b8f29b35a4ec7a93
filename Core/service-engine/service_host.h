#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Core/service-engine/bridge_retrievers.h"
#include "Core/service-engine/host_services.h"

namespace Kestrune::CHE {
class CHEEngine;
}

namespace kestrune::service {

class GrpcBridgeImpl;
class GrpcServer;
class HttpServer;

// The service's start-up sequence with its main loop (StartServices) and
// its shutdown sequence (StopServices), and the process-wide objects they
// own: the telemetry service (GrpcServer), the HTTP server, the bridge
// between them, the gRPC start thread and the companion watchdog.
//
// StartServices brings the system up in a fixed order, going on past every
// failed step: configuration and logging, database and session, the
// telemetry service (gRPC on 127.0.0.1:50051, started on its own thread),
// the companion watchdog, the HTTP server with the web-UI folder and the
// port search, the bridge, the four scheduled workers and the analysis
// engine; then it ticks until the stop flag is set and joins the workers.
// StopServices tears the system down in reverse, each step guarded on its
// own, and runs at most once.
//
// The GrpcServer is shared: the bridge retrievers and the watchdog take
// their own reference for each call, and StopServices only empties the
// owner, so the object dies with its last user. No thread of the host
// outlives StopServices.
//
// Messages go to the service_main log with the time stamp prefix.
//
// Threading: StartServices runs on the service worker thread; StopServices
// normally on the same thread after StartServices returned, or on whichever
// thread made an internal stop request when no service entry ran. The
// guards and the GrpcServer owner are atomics; state_mutex_ guards the
// HttpServer owner, the bridge and the two thread objects.
class ServiceHost {
 public:
  struct Options {
    // Clock, flags, database, SMART readers and engine hand-over of the
    // host's own threads.
    HostServices services = DefaultHostServices();
    // Creates every thread of the host.
    ThreadStarter start_thread;
    // Where the gRPC service listens.
    std::string grpc_address = "127.0.0.1:50051";
    // Component factories and their start and stop calls; tests replace
    // them to make a step fail or to bind an ephemeral port.
    std::function<std::shared_ptr<GrpcServer>()> create_grpc_server;
    std::function<std::shared_ptr<HttpServer>()> create_http_server;
    std::function<bool(HttpServer&, int port, const std::string& ui_root)> start_http_server;
    std::function<void(GrpcServer&)> stop_grpc_server;
    std::function<void(HttpServer&)> stop_http_server;
    // The running executable (its folder is searched for the web UI).
    std::function<std::optional<std::filesystem::path>()> executable_path;
    // The internal stop request (companion watchdog, HTTP stop route).
    std::function<void()> request_stop;
    // The process engine.
    std::function<Kestrune::CHE::CHEEngine&()> engine;
    // The engine's learning state for the health-predictions document.
    HealthPredictionSource predictions;
    // The test-only wall-clock offset file the system clock applies; the
    // start warns when there is one, since every wall time is then shifted.
    std::optional<std::filesystem::path> wall_clock_offset_file;
  };

  // The process's real components; see Options.
  static Options DefaultOptions();

  explicit ServiceHost(Options options);
  ~ServiceHost();

  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;

  // Returns once the stop flag is set (after joining the workers), or at
  // once on a second call. Errors it cannot handle itself leave it (the
  // HTTP server cannot be created; a scheduled thread cannot be created,
  // after the workers already started were stopped and joined).
  void StartServices();
  // Safe to call more than once and from any thread; only the first call
  // does anything.
  void StopServices();

  // The telemetry service held at this moment, or null.
  std::shared_ptr<GrpcServer> grpc_server() const { return grpc_server_.load(); }
  // The bridge handed to the HTTP server, or null.
  GrpcBridgeImpl* bridge() const;

 private:
  void InitializeConfigurationAndLogging();
  void InitializeDatabase();
  void CreateTelemetryService();
  void StartCompanionWatchdog();
  // The UI root, and whether a real UI folder was found.
  std::pair<std::string, bool> ChooseUiRoot();
  bool StartHttpServer(HttpServer& http, const std::string& ui_root);
  void AttachBridge(HttpServer& http);
  void StartEngine();

  void StopTelemetryService();
  void StopHttpServer();
  void JoinHostThreads();
  void StopEngine();

  Options options_;
  std::atomic<bool> start_guard_{false};
  std::atomic<bool> stop_guard_{false};
  std::atomic<std::shared_ptr<GrpcServer>> grpc_server_;

  mutable std::mutex state_mutex_;
  std::shared_ptr<HttpServer> http_server_;  // guarded by state_mutex_
  // Lives until the host is destroyed: the HTTP server keeps a raw pointer.
  std::unique_ptr<GrpcBridgeImpl> bridge_;  // guarded by state_mutex_
  std::thread grpc_start_thread_;           // guarded by state_mutex_
  std::thread watchdog_;                    // guarded by state_mutex_
};

// The process's host, created on first use with the default options and
// never destroyed (threads that outlive main must not find it gone).
ServiceHost& ProcessServiceHost();

// The start-up and shutdown sequences of the process's host, as the service
// worker thread runs them.
void StartServices();
void StopServices();

}  // namespace kestrune::service
