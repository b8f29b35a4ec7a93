/*
 * Runs the service's start-up sequence, its main loop and its shutdown sequence, and owns the
 * telemetry gRPC server, the HTTP server, the bridge between them and two host threads.
 * StartServices walks its steps in a fixed order, each catching its own failure so later steps
 * still run, then blocks in RunMainLoop until a stop request sets the stop flag. StopServices sets
 * the flags, stops both servers, joins the host threads, stops the engine, ends the session and
 * drains and closes the database. Atomic guards make repeated calls no-ops, and every outside
 * component comes through Options.
 */
#include "Core/service-engine/service_host.h"

#include <exception>
#include <sstream>
#include <system_error>
#include <utility>

#include "Bridge/browser/grpc-server/grpc_server_wrapper.h"
#include "Bridge/browser/grpc-server/prediction_enhancer.h"
#include "Bridge/browser/http-server/grpc_bridge_impl.h"
#include "Bridge/browser/http-server/http_server.h"
#include "Core/che/che_engine.h"
#include "Core/che/cloud_endpoint.h"
#include "Core/database/active_time_event_manager.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/db_schema.h"
#include "Core/database/db_write_queue.h"
#include "Core/database/machine_identity_manager.h"
#include "Core/platform/base/clock.h"
#include "Core/platform/files/data_folders.h"
#include "Core/platform/base/host_thread.h"
#include "Core/platform/base/process.h"
#include "Core/service-engine/host_log.h"
#include "Core/service-engine/host_loops.h"
#include "Core/service-engine/http_port_search.h"
#include "Core/service-engine/logging_setup.h"
#include "Core/service-engine/program_data_path.h"
#include "Core/service-engine/scheduled_workers.h"
#include "Core/service-engine/service_manager.h"
#include "Core/service-engine/ui_folder.h"
#include "Core/service-engine/update/update_manager.h"
#include "Core/shared-utils/config_manager.h"

namespace kestrune::service {
namespace {

namespace fs = std::filesystem;
using Kestrune::Database::ActiveTimeEventManager;
using Kestrune::Database::DatabaseSchema;
using Kestrune::Database::DbOperationsHandler;
using Kestrune::Database::DbResult;
using Kestrune::Database::DbWriteQueue;
using Kestrune::Database::MachineIdentityManager;

// How long the stop gives the database write queue to drain.
constexpr std::int64_t kQueueDrainTimeoutMs = 10000;

void Info(std::string_view text) { LogServiceMain(LogLevel::INFO, text); }
void Error(std::string_view text) { LogServiceMain(LogLevel::ERROR, text); }

// The executable's folder as text: its path cut before the last "/" (the
// whole path when it has none; empty when the path is unknown).
std::string ExecutableFolderText(const std::optional<fs::path>& executable) {
  // With no known path the folder is empty, so the candidates in ChooseUiRoot start at the
  // filesystem root, for example "/dist".
  if (!executable) return "";
  const std::string path = executable->string();
  // Only '/' is searched: "/opt/k/bin/service" gives "/opt/k/bin", while "service" with no slash
  // comes back whole.
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(0, slash);
}

}  // namespace

// The stop request goes to the service manager, so HTTP and watchdog stops pass through the
// service controller. Each factory call makes a fresh server.
ServiceHost::Options ServiceHost::DefaultOptions() {
  Options options;
  options.start_thread = kestrune::platform::StartHostThread;
  options.create_grpc_server = [] { return std::make_shared<GrpcServer>(); };
  options.create_http_server = [] { return std::make_shared<HttpServer>(); };
  options.start_http_server = [](HttpServer& http, int port, const std::string& ui_root) {
    return http.Start(port, ui_root);
  };
  options.stop_grpc_server = [](GrpcServer& server) { server.Stop(); };
  options.stop_http_server = [](HttpServer& http) { http.Stop(); };
  options.executable_path = kestrune::platform::ExecutablePath;
  options.request_stop = Kestrune::ServiceManager::RequestServiceStop;
  options.engine = GetCheEngine;
  options.predictions = PredictionEnhancerSource();
  options.wall_clock_offset_file = kestrune::platform::SystemClockOffsetFile();
  return options;
}

ServiceHost::ServiceHost(Options options) : options_(std::move(options)) {}

// Setting stop first lets the watchdog leave its poll loop; without it the join below could wait
// on it indefinitely.
ServiceHost::~ServiceHost() {
  // Only a host that was never stopped still has threads here (tests).
  options_.services.flags->stop.store(true);
  JoinHostThreads();
}

GrpcBridgeImpl* ServiceHost::bridge() const {
  // AttachBridge assigns bridge_ on the worker thread, so readers on other threads take the same
  // lock.
  std::lock_guard lock(state_mutex_);
  return bridge_.get();
}

void ServiceHost::StartServices() {
  // exchange returns the old value, so only a caller that finds false goes on; StopServices clears
  // the guard again.
  if (start_guard_.exchange(true)) {
    LogServiceMain(LogLevel::WARN, "StartServices already running; ignoring duplicate call");
    return;
  }
  // Comes first because the logging settings and the HTTP port setting both come from the
  // configuration.
  InitializeConfigurationAndLogging();
  if (options_.wall_clock_offset_file) {
    LogServiceMain(LogLevel::WARN, "Wall clock offset file in use: " +
                                       options_.wall_clock_offset_file->string());
  }
  InitializeDatabase();
  // The gRPC server binds on its own thread, so the watchdog and HTTP steps follow without waiting
  // for it.
  CreateTelemetryService();
  StartCompanionWatchdog();

  // Without an HTTP server object start-up cannot go on; the caller logs why.
  std::shared_ptr<HttpServer> http = options_.create_http_server();
  // The stop action and engine accessor are set before StartHttpServer, so routes have them from
  // the first request.
  http->SetStopAction(options_.request_stop);
  http->SetEngineAccessor(options_.engine);
  // An update may replace or remove the folder chosen below; the server
  // then asks again. The host outlives the server's requests (it stops
  // the server before it goes).
  http->SetUiRootChooser([this] { return ChooseUiRoot().first; });
  // The lambda keeps a copy of the engine accessor and asks for the status on each call, not once
  // here.
  Kestrune::Bridge::ConfigurePredictionEnhancer(
      [engine = options_.engine] { return engine().GetSystemStatus(); },
      *options_.services.clock);
  {
    std::lock_guard lock(state_mutex_);
    // Published before the port search so StopServices can find and stop the server even if a
    // later step throws.
    http_server_ = http;
  }

  const auto [ui_root, ui_found] = ChooseUiRoot();
  // The bridge is attached only when a port was bound and a real UI folder was found; otherwise
  // the server runs with no bridge.
  if (StartHttpServer(*http, ui_root) && ui_found) AttachBridge(*http);
  // After this only http_server_ keeps the host's reference, so StopHttpServer's release ends the
  // host's hold on the server.
  http.reset();

  Info("Service is running. Press Ctrl+C to stop.");

  // Each worker thread comes through the same starter as the host's other threads. Join waits for
  // them only after the main loop has returned.
  ScheduledWorkers workers(options_.services, options_.start_thread);
  workers.Start();
  StartEngine();
  // Blocks this thread until a stop request sets the stop flag.
  RunMainLoop(options_.services);
  workers.Join();
}

void ServiceHost::InitializeConfigurationAndLogging() {
  auto& config = Kestrune::ConfigManager::Instance();
  try {
    const fs::path folder = ProgramDataPath(L"Kestrune\\config");
    std::error_code ignored;
    // Creates the config folder and its parent first; a failure lands in ignored and is left for
    // Initialize to meet.
    kestrune::platform::CreateFolders(folder, ProgramDataPath(L"Kestrune"), ignored);
    config.Initialize(folder);
  } catch (...) {
    try {
      // The manager then settles on the executable's folder.
      config.Initialize(fs::path());
    } catch (...) {
      // Nothing readable anywhere: the defaults stay in force.
    }
  }
  // Runs even when both Initialize calls threw; the empty map carries no entries, unlike the
  // HTTP_PORT entry StartHttpServer writes later.
  config.WriteCanonicalConfig({});
  ApplyLoggingSettings(config.GetSettings());
}

void ServiceHost::InitializeDatabase() {
  try {
    Info("Initializing SQLite database...");
    DbOperationsHandler& database = options_.services.database();
    const DbResult opened = database.Initialize("");
    // A failed open returns early, skipping tables, machine identity and session, while the rest
    // of start-up goes on.
    if (!opened.success) {
      Error("WARNING: Failed to initialize database: " + opened.message +
            ". Running in memory-only mode.");
      return;
    }
    Info("Database initialized successfully.");
    // The tables must exist before the machine identity and the session are written, so a failure
    // here stops those two steps.
    if (!DatabaseSchema::CreateAllTables()) {
      Error("WARNING: Failed to create database tables.");
      return;
    }
    Info("Database tables created successfully.");
    MachineIdentityManager::InitializeMachineIdentity();
    try {
      // Guarded on its own so a session failure still leaves the opened database and tables in
      // use.
      options_.services.sessions().StartNewSession();
      Info("Started machine session tracking");
    } catch (const std::exception& error) {
      Error(std::string("WARNING: Could not start session tracking: ") + error.what());
    }
  } catch (const std::exception& error) {
    Error(std::string("Database initialization error: ") + error.what());
  } catch (...) {
    Error("Unknown database initialization error.");
  }
}

void ServiceHost::CreateTelemetryService() {
  try {
    std::shared_ptr<GrpcServer> server = options_.create_grpc_server();
    // Stored before the start thread exists, so the watchdog probe and AttachBridge see the server
    // even while it is still binding.
    grpc_server_.store(server);
    // The thread holds its own reference, so the server lives through Start even if
    // StopTelemetryService has emptied the owner. The lambda is mutable because
    // compare_exchange_strong overwrites server when the owner holds a different object.
    std::thread start_thread = options_.start_thread([this, server]() mutable {
      Info("Starting gRPC server on localhost:50051...");
      try {
        server->Start(options_.grpc_address);
      } catch (const std::exception& error) {
        Error("[CRASH] Failed to start gRPC server on localhost:50051");
        Error(std::string("Error: ") + error.what());
        Error("This is likely because:");
        Error("1. Port 50051 is already in use by another process");
        Error("2. Windows Firewall is blocking the port");
        Error("3. Insufficient permissions (try running as Administrator)");
        Error("HTTP server will continue to run, but hardware monitoring will be limited.");
        // Clears the owner only if it still holds this very server, so a server StopServices
        // already removed is left as it is.
        grpc_server_.compare_exchange_strong(server, nullptr);
      } catch (...) {
        Error("[CRASH] Failed to start gRPC server on localhost:50051");
        Error("Unknown error occurred");
        Error("HTTP server will continue to run, but hardware monitoring will be limited.");
        grpc_server_.compare_exchange_strong(server, nullptr);
      }
    });
    std::lock_guard lock(state_mutex_);
    // Kept under the lock so JoinHostThreads can join it; if start_thread threw, nothing is stored
    // and only the error is logged.
    grpc_start_thread_ = std::move(start_thread);
  } catch (...) {
    Error("Failed to create gRPC server");
  }
}

void ServiceHost::StartCompanionWatchdog() {
  try {
    std::thread watchdog = options_.start_thread([this] {
      RunCompanionWatchdog(
          *options_.services.clock, *options_.services.flags,
          [this]() -> std::optional<bool> {
            // Loading a fresh reference per call keeps the server alive for the call even if
            // StopTelemetryService runs meanwhile.
            const auto server = grpc_server_.load();
            if (!server) return std::nullopt;
            return server->GetSystemStatus().lhmAvailable;
          },
          options_.request_stop);
    });
    std::lock_guard lock(state_mutex_);
    watchdog_ = std::move(watchdog);
  } catch (...) {
    // Without the watchdog the service only loses its coupling check.
  }
}

// Also runs later on the HTTP server's own calls through the UI root chooser, so its search and
// its log lines repeat then.
std::pair<std::string, bool> ServiceHost::ChooseUiRoot() {
  const std::string exe_folder = ExecutableFolderText(options_.executable_path());
  fs::path data_ui = ProgramDataPath(L"Kestrune\\ui");
  try {
    // If resolving throws, the default program-data UI path above stays in use for the last
    // candidate and the fallbacks.
    data_ui = ResolveProgramDataUiFolder(exe_folder);
  } catch (const std::exception& error) {
    Error(std::string("UI folder check failed: ") + error.what());
  }
  // Tried in order: a development tree three levels up, folders beside the executable, and the
  // program-data folder last. For "/opt/k/bin" the first is
  // "/opt/k/bin/../../../Frontend/react-ui/dist".
  const std::string candidates[] = {
      exe_folder + "/../../../Frontend/react-ui/dist",
      exe_folder + "/dist",
      exe_folder + "/../ui",
      exe_folder + "/output/ui",
      exe_folder + "/ui",
      data_ui.string(),
  };
  for (const auto& candidate : candidates) {
    // Each check has its own guard, so a candidate that throws is logged and the search moves to
    // the next.
    try {
      if (ValidateUiFolder(candidate)) {
        Info("[HTTP] Serving UI from: " + candidate);
        return {candidate, true};
      }
    } catch (const std::exception& error) {
      Error(std::string("UI folder check failed: ") + error.what());
    }
  }

  // A build beside the installation whose bundles still carry their hashes.
  try {
    // The third candidate failed validation, yet an index.html there is enough to copy its tree
    // into the program-data folder and normalise it there.
    const fs::path build_ui = fs::path(exe_folder) / ".." / "ui";
    std::error_code ec;
    // The error_code form makes an unreadable folder count as absent instead of throwing.
    if (fs::exists(build_ui / "index.html", ec)) {
      CopyUiTree(build_ui, data_ui);
      NormalizeUiAssets(data_ui);
      if (ValidateUiFolder(data_ui)) return {data_ui.string(), true};
    }
  } catch (const std::exception& error) {
    Error(std::string("UI folder check failed: ") + error.what());
  }

  Error("Warning: Could not find UI dist folder. UI will not be available.");
  Error("Searched in:");
  // Without the caller stamp: the logger would take the indentation away
  // together with it.
  for (const auto& candidate : candidates) {
    LogServiceMainBare(LogLevel::ERROR, "  " + candidate);
  }
  try {
    // Tried even without a valid UI; the false result keeps StartServices from attaching the
    // bridge.
    NormalizeUiAssets(data_ui);
  } catch (...) {
    // The server starts on the folder as it is.
  }
  return {data_ui.string(), false};
}

bool ServiceHost::StartHttpServer(HttpServer& http, const std::string& ui_root) {
  // Each candidate port is handed to the configured start call; the result is the port that
  // started, or empty.
  const auto port = SearchHttpPort(GetHttpPortSetting(), [&](int candidate) {
    return options_.start_http_server(http, candidate, ui_root);
  });
  if (!port) {
    Error("Failed to start HTTP server on any port in range 8123-8140");
    return false;
  }
  Info("HTTP server listening on port " + std::to_string(*port) + ", UI path = " + ui_root);
  // The port actually bound is written back so readers of the configuration find it even when the
  // preferred port was taken.
  Kestrune::ConfigManager::Instance().WriteCanonicalConfig(
      {{"HTTP_PORT", std::to_string(*port)}});
  return true;
}

void ServiceHost::AttachBridge(HttpServer& http) {
  auto bridge = std::make_unique<GrpcBridgeImpl>();
  // The owner is still set while the start thread binds and is cleared later if Start fails; the
  // retrievers load it on each call, so they follow that change.
  const auto server = grpc_server_.load();
  if (server) {
    // The gRPC server keeps only this raw pointer, which is why StopServices stops the gRPC server
    // before the HTTP server.
    server->SetHttpServer(&http);
    BridgeRetrievers<GrpcServer>([this] { return grpc_server_.load(); }, options_.predictions)
        .BindTo(*bridge);
  } else {
    Error("WARNING: gRPC server is not available - HTTP endpoints will return error responses");
    Error("The web interface will show a reconnection page instead of live data.");
    BindFallbackRetrievers(*bridge);
  }
  GrpcBridgeImpl* attached = bridge.get();
  {
    std::lock_guard lock(state_mutex_);
    // Owned by the host from here on, before the raw pointer reaches the HTTP server.
    bridge_ = std::move(bridge);
  }
  http.SetGrpcBridge(attached);
  // A fallback bridge skips the pending view and keeps its default.
  if (!server) return;
  try {
    // A view chosen in the browser before the bridge existed.
    const std::string view = http.GetPendingView();
    if (!view.empty()) attached->SetActiveView(view);
  } catch (...) {
    // The view stays the default one.
  }
}

void ServiceHost::StartEngine() {
  try {
    Info("[CHE] Initializing Vararidu Revu Dededu...");
    auto& engine = options_.engine();
    // The result is not needed: a partly initialised engine still runs.
    engine.Initialize(nullptr, &options_.services.database());
    engine.Start();
    Info("[CHE] CHE Engine started successfully");
    Info("[CHE] Learning phase: " + engine.GetSystemStatus().phase_name);
  } catch (const std::exception& error) {
    Error(std::string("[CHE] ERROR: Failed to start CHE: ") + error.what());
  } catch (...) {
    Error("[CHE] ERROR: Unknown error starting CHE");
  }
}

void ServiceHost::StopServices() {
  // Never cleared, so a host runs its shutdown sequence at most once.
  if (stop_guard_.exchange(true)) {
    LogServiceMain(LogLevel::DEBUG, "StopServices already executed; skipping duplicate call");
    return;
  }
  Info("StopServices requested; beginning shutdown sequence...");
  try {
    Kestrune::UpdateManager::Instance().MarkShuttingDown();
  } catch (...) {
    // No update events can be under way without a manager.
  }
  // Cloud requests also run on HTTP request threads (analysis routes raise
  // alerts that ask for advice); none of them may hold up the stop.
  Kestrune::CHE::CloudEndpoint::Instance().AbortRequests();
  // Clearing keep_running and then setting stop makes IsStopping true either way, and setting stop
  // ends RunMainLoop in StartServices.
  options_.services.flags->keep_running.store(false);
  options_.services.flags->stop.store(true);
  // Cleared so a later StartServices call is no longer refused as a duplicate.
  start_guard_.store(false);

  // gRPC goes first since it holds a raw pointer to the HTTP server. Threads are joined once both
  // servers are down and the flags are set; the engine stops before the session ends and the
  // database closes, and its Stop is logged as saving models.
  StopTelemetryService();
  StopHttpServer();
  JoinHostThreads();
  StopEngine();

  try {
    options_.services.sessions().EndCurrentSession();
  } catch (const std::exception& error) {
    Error(std::string("Failed to end active session: ") + error.what());
  } catch (...) {
    Error("Unknown error ending active session");
  }

  try {
    // False means writes are still queued after ten seconds; shutdown goes on and the database is
    // closed regardless.
    if (!DbWriteQueue::GetInstance().WaitForEmpty(kQueueDrainTimeoutMs)) {
      LogServiceMain(LogLevel::WARN,
                     "Database write queue did not drain within timeout; continuing shutdown");
    }
  } catch (const std::exception& error) {
    Error(std::string("Failed while waiting for DB queue to drain: ") + error.what());
  } catch (...) {
    Error("Unknown error while waiting for DB queue to drain");
  }

  try {
    const DbResult closed = options_.services.database().Shutdown();
    if (closed.success) {
      Info("Database shutdown complete.");
    } else {
      LogServiceMain(LogLevel::WARN, "Database shutdown returned error: " + closed.message);
    }
  } catch (const std::exception& error) {
    Error(std::string("Exception during database shutdown: ") + error.what());
  } catch (...) {
    Error("Unknown error during database shutdown");
  }

  Info("StopServices completed.");
}

void ServiceHost::StopTelemetryService() {
  // Calls in flight keep their own reference; the object goes with the last.
  std::shared_ptr<GrpcServer> server = grpc_server_.exchange(nullptr);
  if (!server) return;
  try {
    Info("Stopping gRPC server...");
    options_.stop_grpc_server(*server);
    Info("gRPC server stopped");
    server.reset();
  } catch (const std::exception& error) {
    // The rest of the stop still has queued writes to save.
    Error(std::string("Error stopping services: ") + error.what());
  } catch (...) {
    Error("Error stopping services: unknown error");
  }
}

void ServiceHost::StopHttpServer() {
  std::shared_ptr<HttpServer> http;
  {
    std::lock_guard lock(state_mutex_);
    // The lock is held only for the move, not across the server's Stop call.
    http = std::move(http_server_);
  }
  if (!http) return;
  try {
    Info("Stopping HTTP server...");
    options_.stop_http_server(*http);
    Info("HTTP server stopped");
    http.reset();
  } catch (const std::exception& error) {
    Error(std::string("Error stopping services: ") + error.what());
  } catch (...) {
    Error("Error stopping services: unknown error");
  }
}

void ServiceHost::JoinHostThreads() {
  std::thread grpc_start;
  std::thread watchdog;
  {
    std::lock_guard lock(state_mutex_);
    // Moving both threads out under the lock leaves the members empty, so a later call (the
    // destructor after StopServices) joins nothing.
    grpc_start = std::move(grpc_start_thread_);
    watchdog = std::move(watchdog_);
  }
  try {
    if (grpc_start.joinable()) grpc_start.join();
  } catch (const std::exception& error) {
    Error(std::string("Error joining gRPC thread: ") + error.what());
  } catch (...) {
    Error("Unknown error joining gRPC thread");
  }
  // The watchdog sees the stop flag within one poll. When the stop runs on
  // the watchdog itself (its stop request found no service entry), it
  // cannot wait for itself and ends right after.
  if (watchdog.joinable()) {
    // Joining the calling thread would throw std::system_error, so the watchdog is detached when
    // it is the one stopping the host.
    if (watchdog.get_id() == std::this_thread::get_id()) {
      watchdog.detach();
    } else {
      watchdog.join();
    }
  }
}

void ServiceHost::StopEngine() {
  try {
    Info("Stopping CHE and saving neural models...");
    auto& engine = options_.engine();
    // Read before Stop so the logged anomaly count and confidence are the running engine's.
    const auto status = engine.GetSystemStatus();
    std::ostringstream confidence;
    confidence << status.confidence_score;
    Info("CHE processed " + std::to_string(status.total_anomalies) +
         " anomalies, confidence: " + confidence.str());
    engine.Stop();
    Info("CHE stopped and models saved successfully.");
  } catch (const std::exception& error) {
    Error(std::string("Failed to stop CHE: ") + error.what());
  } catch (...) {
    Error("Unknown error stopping CHE.");
  }
}

ServiceHost& ProcessServiceHost() {
  // Function-local static initialisation is thread-safe, so concurrent first calls still share one
  // host; it is never deleted.
  static auto* const host = new ServiceHost(ServiceHost::DefaultOptions());
  return *host;
}

void StartServices() { ProcessServiceHost().StartServices(); }

void StopServices() { ProcessServiceHost().StopServices(); }

}  // namespace kestrune::service
