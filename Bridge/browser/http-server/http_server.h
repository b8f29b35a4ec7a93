#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Bridge/browser/http-server/grpc_bridge.h"
#include "Bridge/browser/http-server/http_request_reader.h"
#include "Bridge/browser/http-server/http_server_limits.h"
#include "Core/platform/base/clock.h"
#include "Core/platform/base/unique_fd.h"
#include "Core/shared-utils/logger.h"

namespace Kestrune {
class ConfigManager;
class UpdateManager;
struct UpdateEvent;
struct UpdatePlan;
namespace CHE {
class CHEEngine;
}
namespace Database {
class DbOperationsHandler;
}
}  // namespace Kestrune

namespace kestrune::platform {
class RegistryStore;
class WakeDescriptor;
}  // namespace kestrune::platform

namespace kestrune::service {

class ClientSocket;

// The version text ("a.b.c.d") of a program file, "" when it has none.
using FileVersionReader = std::function<std::string(const std::filesystem::path&)>;

// The services the HTTP server reaches directly. A null member means the
// process-wide instance (system clock, ConfigManager::Instance(),
// DbOperationsHandler::GetInstance(), SystemRegistryStore(),
// UpdateManager::Instance(), platform::FileVersionString); tests pass their
// own.
struct HttpServerServices {
  const kestrune::platform::Clock* clock = nullptr;
  Kestrune::ConfigManager* config = nullptr;
  Kestrune::Database::DbOperationsHandler* database = nullptr;
  kestrune::platform::RegistryStore* registry = nullptr;
  Kestrune::UpdateManager* updates = nullptr;
  FileVersionReader file_version;
};

// The service's own small HTTP/1.1 server on 127.0.0.1: the JSON routes of
// the web user interface, the first-run form, the static files of the UI
// folder and the live-event stream "/api/stream". One request per
// connection; only live-event clients keep their socket.
//
// How a request travels:
//  - the accept thread (ServerLoop) accepts connections and reads every
//    request itself, multiplexed with poll, so an idle or slow client holds
//    no thread; a request that breaks the limits is answered from there;
//  - a complete request is queued for the handler pool, a fixed set of
//    threads started by Start (HandleClient: Host/Origin checks, the route
//    table, one answer); with max_waiting_requests already queued the
//    answer is 503 "Server busy", given by the accept thread at once;
//  - live-event clients are kept in two lists and written by whoever sends
//    (the collector, the heartbeat thread), each write bounded in time;
//  - an update check can take as long as the feed does, so a request that
//    needs one hands its socket to the server's one check thread, which
//    runs a single check for every request waiting at that time; an update
//    runs on an apply thread of its own. Both are owned by the server.
//
// Threading:
//  - Start and Stop are serialised by lifecycle_mutex_; Stop may run on any
//    thread, a handler thread included (it then does not wait for itself).
//    After Stop returns no thread of the server runs (but for the one Stop
//    ran on) and every socket of it is shut down; requests still queued are
//    closed unanswered.
//  - running_ and grpc_bridge_ are atomics; port_ is written by Start
//    before any thread starts.
//  - ui_root_mutex_ guards the UI folder (web_root_), its chooser and the
//    time of the last choice that found nothing; the chooser runs under it.
//  - sse_mutex_ (recursive) guards the two client lists, the slot
//    reservations and the remembered payloads (the replay state of the
//    update events included); it is never held while a socket is written.
//  - check_mutex_ guards the requests waiting for a check and whether the
//    check thread runs; update_threads_mutex_ guards the list of check and
//    apply threads, which Stop joins after the handler pool.
//  - pending_view_mutex_ guards pending_view_; hooks_mutex_ guards the stop
//    action and the engine accessor; heartbeat_mutex_ guards
//    heartbeat_stop_.
//  - The handler pool has its own mutex (see the source).
//  - The route handlers keep no state and run on the pool's threads, as
//    many at once as the pool has threads.
class HttpServer {
 public:
  using StopAction = std::function<void()>;
  using EngineAccessor = std::function<Kestrune::CHE::CHEEngine&()>;

  // Whether an anomaly-feedback verdict marks a false alarm: only the exact
  // text "incorrect" does.
  static bool IsFalseAlarmVerdict(std::string_view feedback);

  // Whether the machine's owner has been recorded (the first-run gate).
  enum class IdentityState { kComplete, kIncomplete, kAbsent };

  HttpServer();
  explicit HttpServer(const HttpServerServices& services);
  ~HttpServer();

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on 127.0.0.1:<port> (0 picks a free port; port() then tells
  // which) and serves `web_root` (may be empty: no static files). False,
  // after logging why, when the port cannot be used; the caller may then
  // try another port on the same object.
  bool Start(int port, const std::string& web_root);
  // Stops accepting, ends every connection and live-event client and joins
  // every thread of the server. Safe to call twice and without Start.
  void Stop();

  // Settable before Start.
  void SetLimits(const HttpServerLimits& limits);

  // Chooses the UI folder again when the one being served is gone (an
  // update replaced or removed it); returns the folder to serve.
  using UiRootChooser = std::function<std::string()>;

  // Installed by the service host.
  void SetStopAction(StopAction action);
  // Without a chooser the folder given to Start is served for good. The
  // chooser must not call back into the server.
  void SetUiRootChooser(UiRootChooser chooser);
  void SetEngineAccessor(EngineAccessor accessor);
  void SetGrpcBridge(GrpcBridge* bridge);
  // The view name of the last POST "/api/set-view" ("" when none), which the
  // host hands to the bridge once it attaches it.
  std::string GetPendingView() const;

  int port() const { return port_; }
  bool IsRunning() const { return running_.load(); }

  // Writes one ordinary answer: status line, the fixed header lines and the
  // body, all of it within the I/O time-out. False when it did not all go
  // out; the caller's connection is closed either way.
  bool SendResponse(int client, int status, const std::string& content_type,
                    const std::string& body);

  // Live events. Sends do nothing while the server is not running.
  // Telemetry JSON for "/api/stream", remembered for new clients.
  void SendSseData(const std::string& json);
  // A message for "/api/stream" that new clients do not get replayed.
  void BroadcastSseData(const std::string& json);
  // A named event for "/api/update/events", sent named and then unnamed.
  void SendSseEvent(const std::string& name, const std::string& json);
  // Lists a client of "/api/update/events" once its opening is written.
  // False (not listed) when the stream already has its maximum of clients
  // or the server is not running.
  bool AddUpdateEventClient(std::shared_ptr<ClientSocket> client);
  // One heartbeat comment to every client of both streams.
  void SendHeartbeat();

  std::size_t StreamClientCountForTest() const;
  std::size_t UpdateEventClientCountForTest() const;
  // Requests queued or being handled.
  std::size_t RunningHandlersForTest() const;
  // Requests queued and not yet taken by a handler thread.
  std::size_t WaitingRequestsForTest() const;
  // Threads of the handler pool while the server runs.
  std::size_t HandlerThreadsForTest() const;
  // Check and apply threads not yet joined.
  std::size_t UpdateThreadsForTest() const;
  // The UI folder now served.
  std::string UiRootForTest() const;

  // The plan document of the update routes and the event stream.
  static std::string BuildUpdatePlanJson(const Kestrune::UpdatePlan& plan);

 private:
  struct HandlerPool;
  struct PendingConnection;
  struct UpdateThread;

  // A request whose answer needs the result of an update check.
  struct CheckWaiter {
    std::shared_ptr<ClientSocket> socket;
    bool apply = false;  // POST "/api/update/apply"; else the check route
  };

  // One complete request on its way through a handler thread.
  struct RequestJob {
    std::shared_ptr<ClientSocket> socket;
    std::string request;  // request line, headers, blank line, body
    HttpRequestReader::Head head;
    std::string peer;         // dotted IPv4 address of the client
    bool taken_over = false;  // a live-event list keeps the socket
  };

  // --- core (http_server.cpp) ---
  void ServerLoop();
  // False when accepting failed for lack of descriptors or memory.
  bool AcceptConnections(std::vector<std::unique_ptr<PendingConnection>>& pending);
  // Reads what arrived; false when the connection left the pending list
  // (dispatched or closed).
  bool ReadPending(PendingConnection& connection);
  // Queues a complete request for the pool, or refuses it when the queue
  // is full.
  void Dispatch(std::unique_ptr<PendingConnection> connection);
  // The body of one pool thread; `generation` is the Start it belongs to.
  void HandlerLoop(const std::shared_ptr<HandlerPool>& pool, std::uint64_t generation);
  void RunHandler(const std::shared_ptr<RequestJob>& job);
  void HandleClient(RequestJob& job);
  // The rows of the routes in the order they are tried, their handler
  // adapters and the walk over them (constant; every handler thread reads
  // it at once without a lock).
  struct RouteTable;
  // Walks the route table; returns whether the socket was taken over.
  bool RouteRequest(RequestJob& job, const std::string& method, const std::string& path,
                    const std::string& target);
  // Starts `count` pool threads; false when not one could be made.
  bool StartHandlerPool(std::size_t count);
  // Ends the pool: closes the queued requests, shuts the sockets being
  // answered down and joins every pool thread but the calling one.
  void StopHandlerPool();
  // Refuses a request from the accept thread without blocking it.
  void AnswerAndClose(kestrune::platform::UniqueFd fd, int status, const std::string& body);
  bool HostAllowed(const HttpRequestReader::Head& head) const;
  // One of the three loopback origins of this server's port.
  bool IsOwnOrigin(std::string_view origin) const;
  // Whether a request that may change state comes from this server's own
  // page: every Origin is one of its own, or, without an Origin, every
  // Sec-Fetch-Site says "same-origin" or "none" (no header at all passes).
  bool OriginAllowed(const HttpRequestReader::Head& head) const;
  // Whether a GET or HEAD may be answered: a request with neither an Origin
  // nor a Sec-Fetch-Site (curl, scripts) and a navigation always; otherwise
  // as OriginAllowed, with the origins of desktop programs' web views
  // (schemes other than http and https, "null" excepted) allowed too.
  bool ReadAllowed(const HttpRequestReader::Head& head) const;
  void LogRefusal(const std::string& method, const std::string& path, std::string_view reason);
  void SendPreflight(int client);
  // Writes bytes of an answer, each 64-KiB piece within the I/O time-out.
  bool SendRaw(int client, std::string_view bytes);
  static std::string FormatResponseHead(int status, std::string_view content_type,
                                        std::uint64_t length);
  void SendJson(int client, int status, const std::string& body);
  void SendServiceNotAvailable(int client);

  // --- the UI folder (http_server.cpp) ---
  // The folder to serve from; when it is gone, the chooser's new choice
  // (while none exists, at most one choice a second).
  std::string CurrentUiRoot();
  // Asks the chooser at once (after an update of the UI).
  void ChooseUiRootAgain();
  void ChooseUiRootLocked();  // ui_root_mutex_ held

  // --- check and apply threads (http_server.cpp) ---
  // Starts `body` on a thread the server owns, after joining those that
  // have finished; false when the server is stopping or no thread could
  // be made.
  bool StartUpdateThread(std::function<void()> body);
  // Joins every check and apply thread (but the calling one).
  void JoinUpdateThreads();

  // --- static files (http_server_static.cpp) ---
  void ServeStaticPath(int client, const std::string& path);
  void ServeStaticFile(int client, const std::filesystem::path& file_path);
  // `file` is the path opened (invalid when opening failed).
  void ServeStaticFile(int client, const std::filesystem::path& file_path,
                       kestrune::platform::UniqueFd file);
  // The file that answers `path` below `root`: the file itself, an alias,
  // a hashed bundle, or the index page of the single-page UI.
  static std::optional<std::filesystem::path> FindStaticFile(const std::string& root,
                                                             const std::string& path);
  // The file `relative` ("/..." below the UI folder `root`) when it exists
  // as a regular file inside the folder after every link is resolved.
  static std::optional<std::filesystem::path> ResolveStaticFile(const std::string& root,
                                                                std::string_view relative);
  static std::optional<std::filesystem::path> FindHashedAsset(const std::string& root,
                                                              std::string_view path);

  // --- live events (http_server_live_events.cpp) ---
  void HandleApiStream(RequestJob& job);
  // One message to every "/api/stream" client; `remember` keeps it as the
  // replay for clients that open later.
  void SendToStream(const std::string& json, bool remember);
  void HeartbeatLoop();
  // The update-event stream: opening, snapshot, replay, then listed.
  void HandleApiUpdateEvents(RequestJob& job);
  void OnUpdateEvent(const Kestrune::UpdateEvent& event);
  // The event document of one update event.
  static std::string BuildUpdateEventJson(const Kestrune::UpdateEvent& event);
  // "{"installed":{...},"updates":<last plan>}" of the event stream.
  std::string BuildUpdateSnapshotJson();
  // After a completed update of the UI: the installed UI files copied into
  // the data folder's "ui".
  void CopyInstalledUi();
  void RemoveDeadClients(std::vector<std::shared_ptr<ClientSocket>>& list,
                         const std::vector<std::shared_ptr<ClientSocket>>& dead);
  void CloseAllStreamClients();

  // --- first-run gate and identity (http_routes_system.cpp) ---
  IdentityState CheckIdentity();
  void HandleFirstRunPage(int client);
  void HandleFirstRunSubmit(int client, const std::string& request);
  void ServeFirstRunRoute(int client);

  // --- system routes (http_routes_system.cpp) ---
  void HandleHealth(int client);
  void HandleApiServiceStop(int client, const std::string& method);
  void HandleApiConfigGet(int client);
  void HandleApiConfigPost(int client, const std::string& request);
  void HandleApiAlerts(int client);
  void HandleApiAlertAction(int client, const std::string& path, const std::string& request);

  // --- update and version routes (http_routes_system.cpp) ---
  // Both return whether the socket was taken over (it waits for a check).
  bool HandleApiUpdateCheck(RequestJob& job);
  bool HandleApiUpdateApply(RequestJob& job);
  // Hands the socket to the check thread (started when none runs); false,
  // after answering, when too many requests wait already or no thread
  // could be started.
  bool WaitForCheck(RequestJob& job, bool apply);
  // The body of the check thread: one check per round for the requests
  // waiting at its start, until none waits.
  void CheckLoop();
  void AnswerCheck(int client, const Kestrune::UpdatePlan* plan);
  // Steps of the apply route once the plan is known (null: none).
  void AnswerApply(int client, const Kestrune::UpdatePlan* plan);
  void HandleApiVersion(int client);
  void HandleApiAppVersion(int client);
  // A text value of the key store as the version routes read it: absent
  // (empty) unless a text of at most 255 UTF-16 units.
  std::string ReadVersionValue(const char* key, const char* name) const;
  // A version cut before its first "+".
  static std::string StripBuildMetadata(const std::string& version);

  // --- telemetry, process and network routes (http_routes_network.cpp) ---
  void HandleApiSensors(int client);
  void HandleApiCpuProcesses(int client, const std::string& target);
  void HandleApiMemoryProcesses(int client, const std::string& target);
  void HandleApiGpuProcesses(int client, const std::string& target);
  void HandleApiDiskProcesses(int client, const std::string& target);
  void HandleApiNetworkProcesses(int client, const std::string& target);
  void HandleApiProcesses(int client);
  void HandleApiTelemetry(int client);
  void HandleApiInventory(int client);
  void HandleApiHealthPredictions(int client);
  void HandleApiRefreshDisks(int client);
  void HandleApiSetView(int client, const std::string& request);
  void HandleApiNetwork(int client);
  void HandleApiNetworkInventory(int client);
  void HandleApiNetworkStats(int client);
  void HandleApiVerifyProcess(int client, const std::string& request);
  void HandleApiSystemStatus(int client);

  // --- engine routes (http_routes_che.cpp) ---
  void HandleApiCheAnomalyHistory(int client);
  void HandleApiChePotentialAnomalies(int client);
  void HandleApiCheResolveAnomaly(int client, const std::string& request);
  // The user's verdict on an anomaly, handed to the engine.
  void HandleApiCheAnomalyFeedback(int client, const std::string& request);
  void HandleApiCheV2Ensemble(int client);
  void HandleApiCheV2Pipeline(int client);
  void HandleApiCheV2Thresholds(int client);
  void HandleApiCheV2Feedback(int client);
  void HandleApiAppConflicts(int client);
  void HandleApiCheStatistics(int client);
  void HandleApiCheLearningProgress(int client);
  void HandleApiBottleneck(int client);
  void HandleApiDegradation(int client);
  void HandleApiRecommendations(int client);
  void HandleApiCheCloudStats(int client);
  // The engine's early warnings and alarms with their explanations, filtered
  // by the target's "subsystem", "tier" and "since"; 503 without an engine.
  void HandleApiCheDecisionRecords(int client, const std::string& target);
  // The engine's learning state (engine accessor) and the engine panel's
  // summary (bridge texts and the engine's decision records).
  void HandleApiCheStatus(int client);
  void HandleApiCheSummary(int client);
  // Answers 200 with the engine's text, 503 without an engine accessor and
  // 500 with the error document when the engine throws, after the ERROR
  // line `exception_log` + text in service_main when it is given.
  void AnswerEngineText(int client, const char* exception_log,
                        const std::function<std::string(Kestrune::CHE::CHEEngine&)>& call);

  // The shared shape of the routes that pass one bridge text on.
  struct BridgeRoute {
    const char* empty_error;    // 500 body text when the bridge answers ""
    bool log_missing_bridge;    // "[HTTP] gRPC bridge not available"
    const char* exception_log;  // prefix of the ERROR line; null: none
    LogCategory log_category;
  };
  void AnswerFromBridge(int client, const BridgeRoute& route,
                        const std::function<std::string(GrpcBridge&)>& call);
  void AnswerProcessRoute(int client, const std::string& target, const char* kind,
                          std::string (GrpcBridge::*getter)(std::uint32_t));
  void AnswerNetworkRoute(int client, const char* empty_error, const char* exception_log);
  void AnswerBridgeText(int client, std::string (GrpcBridge::*getter)());

  StopAction GetStopAction() const;
  EngineAccessor GetEngineAccessor() const;

  void Log(LogCategory category, LogLevel level, std::string_view text,
           std::source_location location = std::source_location::current());

  const kestrune::platform::Clock& clock_;
  Kestrune::ConfigManager& config_;
  Kestrune::Database::DbOperationsHandler& database_;
  kestrune::platform::RegistryStore& registry_;
  Kestrune::UpdateManager& updates_;
  FileVersionReader file_version_;

  HttpServerLimits limits_;

  mutable std::mutex lifecycle_mutex_;
  bool started_ = false;  // guarded by lifecycle_mutex_
  std::atomic<bool> running_{false};
  std::thread server_thread_;
  std::thread heartbeat_thread_;
  kestrune::platform::UniqueFd server_socket_;
  int port_ = 0;
  std::atomic<GrpcBridge*> grpc_bridge_{nullptr};

  mutable std::mutex ui_root_mutex_;
  std::string web_root_;            // guarded by ui_root_mutex_
  UiRootChooser ui_root_chooser_;   // guarded by ui_root_mutex_
  // Steady milliseconds of the last choice that found no folder.
  std::optional<std::int64_t> last_empty_choice_ms_;  // guarded by ui_root_mutex_

  mutable std::recursive_mutex sse_mutex_;
  std::vector<std::shared_ptr<ClientSocket>> sse_clients_;         // guarded by sse_mutex_
  std::vector<std::shared_ptr<ClientSocket>> update_sse_clients_;  // guarded by sse_mutex_
  std::size_t sse_reserved_ = 0;     // guarded by sse_mutex_: openings in progress
  std::size_t update_reserved_ = 0;  // guarded by sse_mutex_: openings in progress
  std::string last_sse_payload_;     // guarded by sse_mutex_
  std::string last_update_payload_;  // guarded by sse_mutex_
  // Component id to its last event document.
  std::map<std::string, std::string> update_component_events_;  // guarded by sse_mutex_
  std::string last_update_event_;  // guarded by sse_mutex_: the last one without an id

  std::mutex check_mutex_;
  std::vector<CheckWaiter> check_waiters_;  // guarded by check_mutex_
  bool check_running_ = false;              // guarded by check_mutex_

  mutable std::mutex update_threads_mutex_;
  std::vector<std::unique_ptr<UpdateThread>> update_threads_;  // guarded by update_threads_mutex_

  mutable std::mutex pending_view_mutex_;
  std::string pending_view_;  // guarded by pending_view_mutex_

  std::size_t update_listener_id_ = 0;  // written by Start and Stop only

  std::mutex heartbeat_mutex_;
  std::condition_variable heartbeat_cv_;
  bool heartbeat_stop_ = false;  // guarded by heartbeat_mutex_

  mutable std::mutex hooks_mutex_;
  StopAction stop_action_;          // guarded by hooks_mutex_
  EngineAccessor engine_accessor_;  // guarded by hooks_mutex_

  std::shared_ptr<HandlerPool> handlers_;

  // Accept failures are logged at most once a second with a repeat count
  // (the accept loop's thread only).
  std::optional<std::int64_t> last_accept_log_ms_;
  std::int64_t unlogged_accept_errors_ = 0;

  // Refusal log rate limit (steady milliseconds of the last line, and how
  // many refusals went unlogged since).
  std::atomic<std::int64_t> last_refusal_log_ms_{INT64_MIN};
  std::atomic<std::int64_t> unlogged_refusals_{0};
};

}  // namespace kestrune::service
