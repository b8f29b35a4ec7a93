#include "Bridge/browser/http-server/http_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <exception>
#include <span>
#include <system_error>
#include <utility>

#include "Bridge/browser/http-server/client_socket.h"
#include "Bridge/browser/http-server/http_text.h"
#include "Core/database/db_operations_handler.h"
#include "Core/platform/cpu/cpu_topology.h"
#include "Core/platform/base/file_system.h"
#include "Core/platform/files/file_version.h"
#include "Core/platform/files/registry_store.h"
#include "Core/platform/net/socket_io.h"
#include "Core/platform/net/tcp_socket.h"
#include "Core/service-engine/update/update_manager.h"
#include "Core/shared-utils/config_manager.h"

namespace kestrune::service {

using kestrune::platform::UniqueFd;

namespace {

// How many connections one round of the accept loop takes before it reads
// again, so a flood of new connections cannot starve those already open.
constexpr int kAcceptsPerRound = 64;
// The longest the accept loop sleeps in poll.
constexpr std::chrono::milliseconds kMaxPollWait{1000};
// Pause after the process ran out of descriptors or memory in accept.
constexpr std::chrono::milliseconds kAcceptExhaustionPause{75};
// Accept failures and refused requests are logged at most this often.
constexpr std::chrono::milliseconds kLogInterval{1000};
// One read of the accept loop.
constexpr std::size_t kReadChunk = 16 * 1024;
// While no UI folder exists, the chooser is asked at most this often.
constexpr std::chrono::milliseconds kUiRootChoiceInterval{1000};

constexpr char kPreflight[] =
    "HTTP/1.1 204 No Content\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type\r\n"
    "Access-Control-Max-Age: 86400\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

constexpr char kBadRequestBody[] = "{\"error\":\"Bad request\"}";
constexpr char kForbiddenBody[] = "{\"error\":\"Forbidden\"}";
constexpr char kServerBusyBody[] = "{\"error\":\"Server busy\"}";
constexpr char kInternalErrorBody[] = "{\"error\":\"Internal error\"}";
constexpr char kServiceNotAvailableBody[] = "{\"error\":\"Service not available\"}";
constexpr char kMethodNotAllowedJson[] = "{\"error\":\"Method Not Allowed\"}";

// Whether the handler on this thread has begun to write its answer; the
// catch-all of HandleClient answers 500 only when it has not.
thread_local bool tl_response_started = false;
// Set on the pool's threads, so Stop and the destructor know not to wait
// for the thread they run on.
thread_local bool tl_handler_thread = false;

const char* ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    default:
      return "Unknown";
  }
}

// The status line and the fixed header lines of every ordinary answer.
std::string FormatHead(int status, std::string_view content_type, std::uint64_t length) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n"
      "Access-Control-Allow-Origin: *\r\n"
      "Cache-Control: no-store, no-cache, must-revalidate, max-age=0\r\n"
      "Pragma: no-cache\r\nExpires: 0\r\nConnection: close\r\n\r\n",
      status, ReasonPhrase(status), content_type, length);
}

// Refuses a request from the accept thread: one send that never waits (the
// answer fits an empty socket buffer), then a close that lets the client
// read it rather than a reset.
void RefuseWithoutWaiting(ClientSocket& socket, int status, const std::string& body) {
  const std::string answer = FormatHead(status, "application/json", body.size()) + body;
  kestrune::platform::SendAll(socket.fd(), answer, std::chrono::steady_clock::now());
  socket.CloseGracefully();
}

std::string FailureBody(int status) {
  switch (status) {
    case 411:
      return "{\"error\":\"Length required\"}";
    case 413:
      return "{\"error\":\"Request body too large\"}";
    case 431:
      return "{\"error\":\"Request header too large\"}";
    default:
      return kBadRequestBody;
  }
}

// "/api/refresh-disks" resets the disk baselines on any method.
bool IsDiskReset(const std::string& path) { return path == "/api/refresh-disks"; }

// Methods that may change state: everything but GET, HEAD and OPTIONS,
// and the disk reset on every method.
bool IsStateChanging(const std::string& method, const std::string& path) {
  if (IsDiskReset(path)) return true;
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

// The origins of this server's page, each followed by its port.
constexpr std::string_view kLoopbackOriginPrefixes[] = {"http://127.0.0.1:", "http://localhost:",
                                                        "http://[::1]:"};

// Browsers that send no Origin still tell where the request comes from:
// only the server's own page ("same-origin") or the user ("none": typed
// into the address bar, a bookmark) may pass.
bool SitesSayOwnPage(const HttpRequestReader::Head& head) {
  return std::all_of(
      head.sec_fetch_sites.begin(), head.sec_fetch_sites.end(), [](const std::string& site) {
        return EqualsIgnoreCase(site, "same-origin") || EqualsIgnoreCase(site, "none");
      });
}

// A navigation opens the answer as a page of this server, which the site
// that started it cannot read. Several values must all say so: a request
// that names another mode beside it is judged as that mode.
bool IsNavigation(const HttpRequestReader::Head& head) {
  return !head.sec_fetch_modes.empty() &&
         std::all_of(head.sec_fetch_modes.begin(), head.sec_fetch_modes.end(),
                     [](const std::string& mode) { return EqualsIgnoreCase(mode, "navigate"); });
}

// The origin of a desktop program's own web view ("app://kestrune"): a
// scheme other than http and https, so no web site the user visits can
// send it. "null" (sandboxed frames, file pages) is not one, and neither
// is anything that is not scheme "://".
bool IsDesktopOrigin(std::string_view origin) {
  const std::size_t end = origin.find("://");
  if (end == std::string_view::npos || end == 0) return false;
  const std::string_view scheme = origin.substr(0, end);
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(scheme.front())) return false;
  for (const char c : scheme) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return !EqualsIgnoreCase(scheme, "http") && !EqualsIgnoreCase(scheme, "https");
}

// A text safe for one log line: control bytes become "?".
std::string Printable(std::string_view text) {
  std::string out(text.substr(0, 200));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return out;
}

std::int64_t SteadyMillis(const kestrune::platform::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.SteadyNow().time_since_epoch())
      .count();
}

}  // namespace

// The handler pool: the queue of complete requests and the threads that
// answer them. Shared between the server and its pool threads, so a pool
// thread that Stop left to finish (Stop ran on it) still has somewhere to
// report to after the server is gone.
struct HttpServer::HandlerPool {
  std::mutex mutex;
  std::condition_variable work;  // a request was queued, or the pool ends
  std::condition_variable idle;  // busy dropped to zero
  std::deque<std::shared_ptr<RequestJob>> queue;          // guarded by mutex
  std::vector<std::shared_ptr<ClientSocket>> answering;  // guarded by mutex
  std::size_t busy = 0;                                   // guarded by mutex
  // Bumped by every stop; a thread started for an older one leaves.
  std::uint64_t generation = 0;  // guarded by mutex
  // Start and Stop only, under the server's lifecycle_mutex_.
  std::vector<std::thread> threads;
  kestrune::platform::WakeDescriptor wake;  // wakes the accept loop
};

// A check or apply thread. `finished` outlives the entry, so a thread that
// Stop left running (Stop ran on it) can still report.
struct HttpServer::UpdateThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
};

// A connection whose request is still arriving; owned by the accept loop.
struct HttpServer::PendingConnection {
  PendingConnection(UniqueFd socket, const HttpServerLimits& limits,
                    std::chrono::steady_clock::time_point read_deadline)
      : fd(std::move(socket)), reader(limits), deadline(read_deadline) {}
  UniqueFd fd;
  HttpRequestReader reader;
  std::chrono::steady_clock::time_point deadline;
};

HttpServer::HttpServer() : HttpServer(HttpServerServices{}) {}

HttpServer::HttpServer(const HttpServerServices& services)
    : clock_(services.clock ? *services.clock : kestrune::platform::SystemClock()),
      config_(services.config ? *services.config : Kestrune::ConfigManager::Instance()),
      database_(services.database ? *services.database
                                  : Kestrune::Database::DbOperationsHandler::GetInstance()),
      registry_(services.registry ? *services.registry : kestrune::platform::SystemRegistryStore()),
      updates_(services.updates ? *services.updates : Kestrune::UpdateManager::Instance()),
      file_version_(services.file_version
                        ? services.file_version
                        : FileVersionReader(kestrune::platform::FileVersionString)),
      handlers_(std::make_shared<HandlerPool>()) {}

HttpServer::~HttpServer() {
  Stop();
  // A pool thread that ran Stop itself was not joined; its request must be
  // out of this object before its members go. (On that thread nothing can
  // be waited for.)
  if (!tl_handler_thread) {
    std::unique_lock lock(handlers_->mutex);
    handlers_->idle.wait(lock, [this] { return handlers_->busy == 0; });
  }
}

void HttpServer::SetLimits(const HttpServerLimits& limits) {
  std::lock_guard lock(lifecycle_mutex_);
  if (!started_) limits_ = limits;
}

void HttpServer::SetStopAction(StopAction action) {
  std::lock_guard lock(hooks_mutex_);
  stop_action_ = std::move(action);
}

void HttpServer::SetEngineAccessor(EngineAccessor accessor) {
  std::lock_guard lock(hooks_mutex_);
  engine_accessor_ = std::move(accessor);
}

HttpServer::StopAction HttpServer::GetStopAction() const {
  std::lock_guard lock(hooks_mutex_);
  return stop_action_;
}

HttpServer::EngineAccessor HttpServer::GetEngineAccessor() const {
  std::lock_guard lock(hooks_mutex_);
  return engine_accessor_;
}

void HttpServer::SetGrpcBridge(GrpcBridge* bridge) { grpc_bridge_.store(bridge); }

void HttpServer::SetUiRootChooser(UiRootChooser chooser) {
  std::lock_guard lock(ui_root_mutex_);
  ui_root_chooser_ = std::move(chooser);
}

std::string HttpServer::CurrentUiRoot() {
  std::lock_guard lock(ui_root_mutex_);
  if (!ui_root_chooser_) return web_root_;
  std::error_code error;
  if (!web_root_.empty() && std::filesystem::is_directory(web_root_, error)) return web_root_;
  // Gone: an update swapped or removed it. While there is none to find,
  // requests must not each run the chooser's folder checks.
  if (last_empty_choice_ms_ &&
      SteadyMillis(clock_) - *last_empty_choice_ms_ < kUiRootChoiceInterval.count()) {
    return web_root_;
  }
  ChooseUiRootLocked();
  return web_root_;
}

void HttpServer::ChooseUiRootAgain() {
  std::lock_guard lock(ui_root_mutex_);
  if (ui_root_chooser_) ChooseUiRootLocked();
}

void HttpServer::ChooseUiRootLocked() {
  try {
    web_root_ = ui_root_chooser_();
  } catch (...) {
    // The folder served so far stays.
  }
  std::error_code error;
  if (!web_root_.empty() && std::filesystem::is_directory(web_root_, error)) {
    last_empty_choice_ms_.reset();
  } else {
    last_empty_choice_ms_ = SteadyMillis(clock_);
  }
}

std::string HttpServer::UiRootForTest() const {
  std::lock_guard lock(ui_root_mutex_);
  return web_root_;
}

std::string HttpServer::GetPendingView() const {
  std::lock_guard lock(pending_view_mutex_);
  return pending_view_;
}

void HttpServer::Log(LogCategory category, LogLevel level, std::string_view text,
                     std::source_location location) {
  Logger::Instance().Log(category, level, text, location);
}

bool HttpServer::Start(int port, const std::string& web_root) {
  std::lock_guard lock(lifecycle_mutex_);
  if (started_) return false;
  {
    std::lock_guard ui_lock(ui_root_mutex_);
    web_root_ = web_root;
    last_empty_choice_ms_.reset();
  }
  port_ = port;

  auto created = kestrune::platform::CreateTcpSocket();
  if (!created.fd) {
    Log(LogCategory::http_server, LogLevel::ERROR, "Failed to create socket");
    return false;
  }
  UniqueFd socket = std::move(created.fd);
  if (kestrune::platform::SetReuseAddress(socket.get()) != 0) {
    Log(LogCategory::http_server, LogLevel::ERROR, "Failed to set socket options");
    return false;
  }
  if (kestrune::platform::SetNonBlocking(socket.get(), true) != 0) {
    Log(LogCategory::http_server, LogLevel::ERROR, "Failed to set non-blocking mode");
    return false;
  }
  if (kestrune::platform::BindLoopback(socket.get(), port) != 0) {
    Log(LogCategory::http_server, LogLevel::ERROR,
        fmt::format("Failed to bind socket to port {}", port));
    return false;
  }
  if (kestrune::platform::ListenForConnections(socket.get()) != 0) {
    Log(LogCategory::http_server, LogLevel::ERROR, "Failed to listen on socket");
    return false;
  }
  if (!handlers_->wake.valid()) {
    Log(LogCategory::http_server, LogLevel::ERROR, "Failed to create the accept loop's wake-up");
    return false;
  }
  port_ = kestrune::platform::LocalPort(socket.get()).value_or(port);
  server_socket_ = std::move(socket);

  {
    std::lock_guard heartbeat_lock(heartbeat_mutex_);
    heartbeat_stop_ = false;
  }
  const std::size_t pool_size =
      limits_.handler_threads != 0
          ? limits_.handler_threads
          : HandlerThreadsFor(kestrune::platform::CpuTopologyReader().Read().online_count);
  running_.store(true);
  bool threads_started = StartHandlerPool(pool_size);
  if (!threads_started) {
    Log(LogCategory::http_server, LogLevel::ERROR, "Failed to start the request handler threads");
  } else {
    try {
      server_thread_ = std::thread(&HttpServer::ServerLoop, this);
      heartbeat_thread_ = std::thread(&HttpServer::HeartbeatLoop, this);
    } catch (const std::system_error& error) {
      Log(LogCategory::http_server, LogLevel::ERROR,
          std::string("Failed to start the server threads: ") + error.what());
      threads_started = false;
    }
  }
  if (!threads_started) {
    running_.store(false);
    handlers_->wake.Signal();
    {
      std::lock_guard heartbeat_lock(heartbeat_mutex_);
      heartbeat_stop_ = true;
    }
    heartbeat_cv_.notify_all();
    if (server_thread_.joinable()) server_thread_.join();
    StopHandlerPool();
    server_socket_.reset();
    return false;
  }
  started_ = true;

  try {
    update_listener_id_ =
        updates_.Subscribe([this](const Kestrune::UpdateEvent& event) { OnUpdateEvent(event); });
  } catch (...) {
    update_listener_id_ = 0;
  }
  return true;
}

void HttpServer::Stop() {
  // On a handler thread, a Stop already under way elsewhere waits for this
  // very handler, so this one must not wait for that Stop.
  std::unique_lock lock(lifecycle_mutex_, std::defer_lock);
  if (tl_handler_thread) {
    if (!lock.try_lock()) return;
  } else {
    lock.lock();
  }
  if (!started_) return;
  started_ = false;
  running_.store(false);

  if (update_listener_id_ != 0) {
    try {
      updates_.Unsubscribe(update_listener_id_);
    } catch (...) {
    }
    update_listener_id_ = 0;
  }

  CloseAllStreamClients();

  handlers_->wake.Signal();
  {
    std::lock_guard heartbeat_lock(heartbeat_mutex_);
    heartbeat_stop_ = true;
  }
  heartbeat_cv_.notify_all();

  // The accept loop ends first, so nothing is queued behind the pool's back.
  if (server_thread_.joinable()) server_thread_.join();
  server_socket_.reset();
  StopHandlerPool();
  // Requests waiting for a check are not answered any more; the check
  // itself ends as the feed allows (the host's MarkShuttingDown cuts it).
  {
    std::lock_guard check_lock(check_mutex_);
    for (const auto& waiter : check_waiters_) waiter.socket->Shutdown();
  }
  JoinUpdateThreads();
  if (heartbeat_thread_.joinable()) heartbeat_thread_.join();
  // A client that a handler listed while Stop was under way.
  CloseAllStreamClients();
}

bool HttpServer::StartUpdateThread(std::function<void()> body) {
  std::vector<std::unique_ptr<UpdateThread>> finished;
  bool started = false;
  {
    std::lock_guard lock(update_threads_mutex_);
    if (!running_.load()) return false;
    for (auto it = update_threads_.begin(); it != update_threads_.end();) {
      if ((*it)->finished->load()) {
        finished.push_back(std::move(*it));
        it = update_threads_.erase(it);
      } else {
        ++it;
      }
    }
    auto entry = std::make_unique<UpdateThread>();
    try {
      entry->thread = std::thread([body = std::move(body), done = entry->finished] {
        try {
          body();
        } catch (...) {
          // The bodies answer their own failures; this only keeps the process.
        }
        done->store(true);
      });
      update_threads_.push_back(std::move(entry));
      started = true;
    } catch (const std::system_error& error) {
      Log(LogCategory::http_server, LogLevel::ERROR,
          std::string("Failed to start an update thread: ") + error.what());
    }
  }
  for (auto& entry : finished) entry->thread.join();
  return started;
}

void HttpServer::JoinUpdateThreads() {
  std::vector<std::unique_ptr<UpdateThread>> threads;
  {
    std::lock_guard lock(update_threads_mutex_);
    threads.swap(update_threads_);
  }
  const auto self = std::this_thread::get_id();
  for (auto& entry : threads) {
    if (entry->thread.get_id() == self) {
      entry->thread.detach();
    } else {
      entry->thread.join();
    }
  }
}

std::size_t HttpServer::UpdateThreadsForTest() const {
  std::lock_guard lock(update_threads_mutex_);
  return update_threads_.size();
}

bool HttpServer::StartHandlerPool(std::size_t count) {
  const std::shared_ptr<HandlerPool> pool = handlers_;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(pool->mutex);
    generation = pool->generation;
  }
  for (std::size_t i = 0; i < count; ++i) {
    try {
      pool->threads.emplace_back([this, pool, generation] { HandlerLoop(pool, generation); });
    } catch (const std::system_error& error) {
      Log(LogCategory::http_server, LogLevel::WARN,
          fmt::format("Started {} of {} request handler threads: {}", pool->threads.size(), count,
                      error.what()));
      break;
    }
  }
  return !pool->threads.empty();
}

void HttpServer::StopHandlerPool() {
  const std::shared_ptr<HandlerPool> pool = handlers_;
  std::deque<std::shared_ptr<RequestJob>> queued;
  {
    std::lock_guard lock(pool->mutex);
    ++pool->generation;
    queued.swap(pool->queue);
    // Answers in progress end at once instead of running out their time.
    for (const auto& socket : pool->answering) socket->Shutdown();
  }
  pool->work.notify_all();
  // Nobody will answer these any more; the clients see the connection end.
  for (const auto& job : queued) job->socket->CloseGracefully();

  std::vector<std::thread> threads;
  threads.swap(pool->threads);
  const auto self = std::this_thread::get_id();
  for (auto& thread : threads) {
    if (thread.get_id() == self) {
      thread.detach();  // Stop on a pool thread: it finishes its request later
    } else {
      thread.join();
    }
  }
}

void HttpServer::HandlerLoop(const std::shared_ptr<HandlerPool>& pool, std::uint64_t generation) {
  tl_handler_thread = true;
  std::unique_lock lock(pool->mutex);
  while (true) {
    pool->work.wait(lock, [&] { return pool->generation != generation || !pool->queue.empty(); });
    if (pool->generation != generation) return;
    std::shared_ptr<RequestJob> job = std::move(pool->queue.front());
    pool->queue.pop_front();
    ++pool->busy;
    pool->answering.push_back(job->socket);
    lock.unlock();

    try {
      RunHandler(job);
    } catch (...) {
      // HandleClient answers its own failures; this only keeps the thread.
    }
    // From here on only the pool is touched: when Stop ran on this thread,
    // the server may be destroyed as soon as busy drops.
    const std::shared_ptr<ClientSocket> socket = job->socket;
    job.reset();

    lock.lock();
    auto& answering = pool->answering;
    if (auto it = std::find(answering.begin(), answering.end(), socket); it != answering.end()) {
      answering.erase(it);
    }
    if (--pool->busy == 0) pool->idle.notify_all();
  }
}

std::size_t HttpServer::RunningHandlersForTest() const {
  std::lock_guard lock(handlers_->mutex);
  return handlers_->busy + handlers_->queue.size();
}

std::size_t HttpServer::WaitingRequestsForTest() const {
  std::lock_guard lock(handlers_->mutex);
  return handlers_->queue.size();
}

std::size_t HttpServer::HandlerThreadsForTest() const {
  std::lock_guard lock(lifecycle_mutex_);
  return handlers_->threads.size();
}

void HttpServer::ServerLoop() {
  std::vector<std::unique_ptr<PendingConnection>> pending;
  std::vector<kestrune::platform::PollEntry> entries;
  std::chrono::steady_clock::time_point accept_pause_until{};

  while (running_.load()) {
    const auto now = std::chrono::steady_clock::now();
    const bool accepting = now >= accept_pause_until;
    entries.clear();
    entries.push_back({handlers_->wake.fd(), false});
    entries.push_back({accepting ? server_socket_.get() : -1, false});
    auto wait_until = now + kMaxPollWait;
    if (!accepting) wait_until = std::min(wait_until, accept_pause_until);
    for (const auto& connection : pending) {
      entries.push_back({connection->fd.get(), false});
      wait_until = std::min(wait_until, connection->deadline);
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wait_until - now);
    if (kestrune::platform::PollReadable(entries, std::max(wait, std::chrono::milliseconds(0))) !=
        0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (!running_.load()) break;
    if (entries[0].ready) handlers_->wake.Drain();

    // Connections first read, then newly accepted ones join the list, so the
    // indexes of this round's entries stay valid.
    std::vector<std::unique_ptr<PendingConnection>> still_pending;
    still_pending.reserve(pending.size());
    const auto after_poll = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < pending.size(); ++i) {
      auto& connection = pending[i];
      bool keep = true;
      if (entries[i + 2].ready) keep = ReadPending(*connection);
      if (keep && connection->reader.state() == HttpRequestReader::State::kComplete) {
        Dispatch(std::move(connection));
        continue;
      }
      if (keep && after_poll >= connection->deadline) {
        // Too slow: no handler runs for a request that did not arrive whole.
        if (connection->reader.received_anything()) {
          AnswerAndClose(std::move(connection->fd), 400, kBadRequestBody);
        }
        continue;
      }
      if (keep) still_pending.push_back(std::move(connection));
    }
    pending.swap(still_pending);

    if (entries[1].ready && !AcceptConnections(pending)) {
      // Out of descriptors or memory: retrying at once would only spin.
      accept_pause_until = std::chrono::steady_clock::now() + kAcceptExhaustionPause;
    }
  }
  // Connections still being read are closed without an answer.
  pending.clear();
}

bool HttpServer::AcceptConnections(std::vector<std::unique_ptr<PendingConnection>>& pending) {
  for (int i = 0; i < kAcceptsPerRound; ++i) {
    auto accepted = kestrune::platform::AcceptConnection(server_socket_.get());
    if (!accepted.fd) {
      const int error = accepted.error;
      if (error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED || error == EINTR) {
        if (error == EAGAIN || error == EWOULDBLOCK) return true;
        continue;
      }
      if (!running_.load()) return true;
      const std::int64_t now_ms = SteadyMillis(clock_);
      if (!last_accept_log_ms_ || now_ms - *last_accept_log_ms_ >= kLogInterval.count()) {
        std::string text = fmt::format("Failed to accept client connection: {}", error);
        if (unlogged_accept_errors_ > 0) {
          text += fmt::format(" (repeated {} times)", unlogged_accept_errors_);
        }
        Log(LogCategory::http_server, LogLevel::ERROR, text);
        last_accept_log_ms_ = now_ms;
        unlogged_accept_errors_ = 0;
      } else {
        ++unlogged_accept_errors_;
      }
      return !kestrune::platform::IsAcceptExhaustion(error);
    }
    kestrune::platform::SetIoTimeouts(accepted.fd.get(), limits_.io_timeout);
    auto connection = std::make_unique<PendingConnection>(
        std::move(accepted.fd), limits_,
        std::chrono::steady_clock::now() + limits_.request_timeout);
    // The request has usually arrived with the connection: read it now
    // rather than after another round of poll.
    if (!ReadPending(*connection)) continue;
    if (connection->reader.state() == HttpRequestReader::State::kComplete) {
      Dispatch(std::move(connection));
      continue;
    }
    pending.push_back(std::move(connection));
  }
  return true;
}

bool HttpServer::ReadPending(PendingConnection& connection) {
  char buffer[kReadChunk];
  auto& reader = connection.reader;
  while (reader.state() == HttpRequestReader::State::kReading) {
    const std::size_t want = std::min(sizeof(buffer), reader.WantedBytes());
    // A deadline already reached makes this one non-blocking read.
    const auto got = kestrune::platform::ReceiveOnce(connection.fd.get(), buffer, want,
                                                     std::chrono::steady_clock::now());
    if (got.timed_out) return true;    // nothing more for now
    if (got.error != 0) return false;  // reset by the peer: nobody to answer
    if (got.bytes == 0) {
      // The client half-closed before the request was whole.
      if (reader.received_anything()) {
        AnswerAndClose(std::move(connection.fd), 400, kBadRequestBody);
      }
      return false;
    }
    reader.Append(std::string_view(buffer, got.bytes));
    if (reader.state() == HttpRequestReader::State::kFailed) {
      const int status = reader.failure_status();
      AnswerAndClose(std::move(connection.fd), status, FailureBody(status));
      return false;
    }
    if (reader.ContinueDue()) {
      kestrune::platform::SendAll(connection.fd.get(), kContinue, std::chrono::steady_clock::now());
      reader.MarkContinueSent();
    }
  }
  return true;
}

void HttpServer::Dispatch(std::unique_ptr<PendingConnection> connection) {
  auto job = std::make_shared<RequestJob>();
  job->head = connection->reader.head();
  job->request = connection->reader.RequestText();
  job->socket = std::make_shared<ClientSocket>(std::move(connection->fd));

  bool queued = false;
  {
    std::lock_guard lock(handlers_->mutex);
    if (handlers_->queue.size() < limits_.max_waiting_requests) {
      handlers_->queue.push_back(job);
      queued = true;
    }
  }
  if (queued) {
    handlers_->work.notify_one();
    return;
  }
  // The queue is full: refuse without waiting.
  RefuseWithoutWaiting(*job->socket, 503, kServerBusyBody);
}

void HttpServer::RunHandler(const std::shared_ptr<RequestJob>& job) {
  HandleClient(*job);
  if (!job->taken_over) job->socket->CloseGracefully();
}

void HttpServer::AnswerAndClose(UniqueFd fd, int status, const std::string& body) {
  ClientSocket socket(std::move(fd));
  RefuseWithoutWaiting(socket, status, body);
}

bool HttpServer::SendResponse(int client, int status, const std::string& content_type,
                              const std::string& body) {
  return SendRaw(client, FormatHead(status, content_type, body.size()) + body);
}

std::string HttpServer::FormatResponseHead(int status, std::string_view content_type,
                                           std::uint64_t length) {
  return FormatHead(status, content_type, length);
}

bool HttpServer::SendRaw(int client, std::string_view bytes) {
  tl_response_started = true;
  // The deadline is per piece, so a large answer to a slow but steady
  // reader still arrives whole.
  constexpr std::size_t kPiece = 64 * 1024;
  for (std::size_t offset = 0; offset < bytes.size(); offset += kPiece) {
    const auto sent =
        kestrune::platform::SendAll(client, bytes.substr(offset, kPiece),
                                    std::chrono::steady_clock::now() + limits_.io_timeout);
    if (!sent.ok()) return false;
  }
  return true;
}

void HttpServer::SendJson(int client, int status, const std::string& body) {
  SendResponse(client, status, "application/json", body);
}

void HttpServer::SendServiceNotAvailable(int client) {
  SendJson(client, 503, kServiceNotAvailableBody);
}

void HttpServer::SendPreflight(int client) { SendRaw(client, kPreflight); }

bool HttpServer::HostAllowed(const HttpRequestReader::Head& head) const {
  if (head.hosts.empty()) return true;  // HTTP/1.0 and raw clients
  const std::string& host = head.hosts.front();
  const std::string port = std::to_string(port_);
  return EqualsIgnoreCase(host, "127.0.0.1:" + port) ||
         EqualsIgnoreCase(host, "localhost:" + port) || EqualsIgnoreCase(host, "[::1]:" + port);
}

// Compared piece by piece: every browser request passes here, and joining
// the texts would allocate three strings for each.
bool HttpServer::IsOwnOrigin(std::string_view origin) const {
  const std::string port = std::to_string(port_);
  for (const std::string_view prefix : kLoopbackOriginPrefixes) {
    if (origin.size() == prefix.size() + port.size() &&
        EqualsIgnoreCase(origin.substr(0, prefix.size()), prefix) &&
        origin.substr(prefix.size()) == port) {
      return true;
    }
  }
  return false;
}

bool HttpServer::OriginAllowed(const HttpRequestReader::Head& head) const {
  if (!head.origins.empty()) {
    return std::all_of(head.origins.begin(), head.origins.end(),
                       [&](const std::string& origin) { return IsOwnOrigin(origin); });
  }
  return SitesSayOwnPage(head);
}

bool HttpServer::ReadAllowed(const HttpRequestReader::Head& head) const {
  if (head.origins.empty() && head.sec_fetch_sites.empty()) return true;
  if (IsNavigation(head)) return true;
  if (!head.origins.empty()) {
    return std::all_of(head.origins.begin(), head.origins.end(), [&](const std::string& origin) {
      return IsOwnOrigin(origin) || IsDesktopOrigin(origin);
    });
  }
  return SitesSayOwnPage(head);
}

void HttpServer::LogRefusal(const std::string& method, const std::string& path,
                            std::string_view reason) {
  const std::int64_t now_ms = SteadyMillis(clock_);
  std::int64_t last = last_refusal_log_ms_.load();
  if (last != INT64_MIN && now_ms - last < kLogInterval.count()) {
    unlogged_refusals_.fetch_add(1);
    return;
  }
  if (!last_refusal_log_ms_.compare_exchange_strong(last, now_ms)) {
    unlogged_refusals_.fetch_add(1);
    return;
  }
  std::string text =
      fmt::format("[HTTP] Refused {} {}: {}", Printable(method), Printable(path), reason);
  if (const std::int64_t skipped = unlogged_refusals_.exchange(0); skipped > 0) {
    text += fmt::format(" ({} more refused since the last report)", skipped);
  }
  Log(LogCategory::http_server, LogLevel::WARN, text);
}

void HttpServer::HandleClient(RequestJob& job) {
  tl_response_started = false;
  const int client = job.socket->fd();
  const auto& head = job.head;
  const std::string& method = head.method;
  const std::string& target = head.target;
  const std::string path = UrlDecode(std::string_view(target).substr(0, target.find('?')));
  try {
    job.peer = kestrune::platform::PeerIpv4Address(client);
    if (head.hosts.size() > 1) {
      LogRefusal(method, path, "more than one Host header");
      SendJson(client, 400, kBadRequestBody);
      return;
    }
    if (!HostAllowed(head)) {
      LogRefusal(method, path, "foreign Host " + Printable(head.hosts.front()));
      SendJson(client, 403, kForbiddenBody);
      return;
    }
    if (method == "OPTIONS") {
      SendPreflight(client);
      return;
    }
    // What a browser says about where a request comes from is checked
    // before any route, so a refused stream never gets its head. Changes
    // must come from this server's own page; reads from it, from the user
    // (a navigation) or from a desktop program's web view, so a page of
    // another site reads nothing: not the processes, not the inventory,
    // not the live events.
    const bool allowed =
        IsStateChanging(method, path) ? OriginAllowed(head) : ReadAllowed(head);
    if (!allowed) {
      LogRefusal(method, path, "request from another site");
      SendJson(client, 403, kForbiddenBody);
      return;
    }
    // A cross-site <img> or link sends a GET with no Origin, and a browser
    // without fetch metadata no Sec-Fetch-Site either, so for the disk reset
    // silence proves nothing: it must say where it comes from. The other
    // state-changing routes take POST, which browsers always send with an
    // Origin when it crosses sites.
    if (IsDiskReset(path) && head.origins.empty() && head.sec_fetch_sites.empty()) {
      LogRefusal(method, path, "request that does not say where it comes from");
      SendJson(client, 403, kForbiddenBody);
      return;
    }
    job.taken_over = RouteRequest(job, method, path, target);
  } catch (const std::exception& error) {
    Log(LogCategory::http_server, LogLevel::ERROR,
        std::string("[HTTP] Unhandled exception in request handler: ") + error.what());
    if (!tl_response_started && !job.taken_over) SendJson(client, 500, kInternalErrorBody);
  } catch (...) {
    Log(LogCategory::http_server, LogLevel::ERROR,
        "[HTTP] Unhandled exception in request handler: unknown exception");
    if (!tl_response_started && !job.taken_over) SendJson(client, 500, kInternalErrorBody);
  }
}

// The route table. Each row answers the requests whose method and path it
// matches; the rows are tried in order and the first match answers. Rows
// gated on the owner answer only once the first-run form is filled in;
// until then the first-run rows answer in their place.
struct HttpServer::RouteTable {
  // Short, so that every row of the tables fits on one line.
  using S = HttpServer;

  // What a handler gets of the request.
  struct Call {
    RequestJob& job;
    int client;
    const std::string& method;
    const std::string& path;    // decoded, without the query
    const std::string& target;  // as sent, query included
  };
  // Returns whether the socket was taken over.
  using Handler = bool (*)(S& server, const Call& call);

  // A request of another method than the row's goes on to the later rows.
  enum class Method { kAny, kGet, kPost };
  enum class Match { kExact, kPrefix, kAnyPath };
  enum class Gate { kOpen, kOwner };
  using enum Method;
  using enum Match;
  using enum Gate;

  struct Row {
    Method method;
    std::string_view path;
    Match match;
    Handler handle;
    Gate gate;
  };

  // Handler adapters: the route handlers by the arguments they take.
  template <void (S::*Handle)(int)>
  static bool Answer(S& server, const Call& call) {
    (server.*Handle)(call.client);
    return false;
  }
  template <void (S::*Handle)(int, const std::string&)>
  static bool WithTarget(S& server, const Call& call) {
    (server.*Handle)(call.client, call.target);
    return false;
  }
  template <void (S::*Handle)(int, const std::string&)>
  static bool WithRequest(S& server, const Call& call) {
    (server.*Handle)(call.client, call.job.request);
    return false;
  }
  // The update routes that may wait for a check.
  template <bool (S::*Handle)(RequestJob&)>
  static bool WithJob(S& server, const Call& call) {
    return (server.*Handle)(call.job);
  }

  static bool AlertAction(S& server, const Call& call) {
    server.HandleApiAlertAction(call.client, call.path, call.job.request);
    return false;
  }
  static bool OpenUpdateEvents(S& server, const Call& call) {
    server.HandleApiUpdateEvents(call.job);
    return call.job.taken_over;
  }
  static bool OpenStream(S& server, const Call& call) {
    server.Log(LogCategory::http_server, LogLevel::INFO,
               "HTTP <- IN [SSE Stream] from " + call.job.peer);
    server.HandleApiStream(call.job);
    return call.job.taken_over;
  }
  static bool SetView(S& server, const Call& call) {
    server.Log(LogCategory::http_server, LogLevel::INFO, "HTTP <- IN [Set View]");
    server.HandleApiSetView(call.client, call.job.request);
    return false;
  }
  static bool RefuseSetViewMethod(S& server, const Call& call) {
    server.Log(LogCategory::http_server, LogLevel::WARN,
               "[HTTP] Warning: /api/set-view called with method " + Printable(call.method) +
                   " (expected POST)");
    return RefuseMethodText(server, call);
  }
  static bool StopService(S& server, const Call& call) {
    server.HandleApiServiceStop(call.client, call.method);
    return false;
  }
  static bool ServeStatic(S& server, const Call& call) {
    server.ServeStaticPath(call.client, call.path);
    return false;
  }
  static bool RefuseMethodJson(S& server, const Call& call) {
    server.SendJson(call.client, 405, kMethodNotAllowedJson);
    return false;
  }
  static bool RefuseMethodText(S& server, const Call& call) {
    server.SendResponse(call.client, 405, "text/plain", "Method Not Allowed");
    return false;
  }
  static bool AskForFirstRun(S& server, const Call& call) {
    server.SendJson(call.client, 403,
                    "{\"error\":\"first_run_required\",\"redirect\":\"/first-run\"}");
    return false;
  }
  static bool RefuseBeforeFirstRun(S& server, const Call& call) {
    server.SendJson(call.client, 403, "{\"error\":\"first_run_required\"}");
    return false;
  }

  static constexpr Row kRows[] = {
      {kAny, "/api/sensors", kExact, Answer<&S::HandleApiSensors>, kOpen},
      {kAny, "/api/processes/cpu", kPrefix, WithTarget<&S::HandleApiCpuProcesses>, kOpen},
      {kAny, "/api/processes/memory", kPrefix, WithTarget<&S::HandleApiMemoryProcesses>, kOpen},
      {kAny, "/api/processes/gpu", kPrefix, WithTarget<&S::HandleApiGpuProcesses>, kOpen},
      {kAny, "/api/processes/disk", kPrefix, WithTarget<&S::HandleApiDiskProcesses>, kOpen},
      {kAny, "/api/processes/network", kPrefix, WithTarget<&S::HandleApiNetworkProcesses>, kOpen},
      {kAny, "/api/processes", kExact, Answer<&S::HandleApiProcesses>, kOpen},
      {kAny, "/api/telemetry", kExact, Answer<&S::HandleApiTelemetry>, kOpen},
      {kAny, "/api/alerts", kExact, Answer<&S::HandleApiAlerts>, kOpen},
      {kPost, "/api/alerts/", kPrefix, AlertAction, kOpen},
      {kAny, "/api/bottleneck", kExact, Answer<&S::HandleApiBottleneck>, kOpen},
      {kAny, "/api/degradation", kExact, Answer<&S::HandleApiDegradation>, kOpen},
      {kAny, "/api/recommendations", kExact, Answer<&S::HandleApiRecommendations>, kOpen},
      {kAny, "/api/che/anomaly-history", kExact, Answer<&S::HandleApiCheAnomalyHistory>, kOpen},
      {kAny, "/api/che/potential-anomalies", kExact, Answer<&S::HandleApiChePotentialAnomalies>, kOpen},
      {kAny, "/api/che/decision-records", kExact, WithTarget<&S::HandleApiCheDecisionRecords>, kOpen},
      {kPost, "/api/update/check", kExact, WithJob<&S::HandleApiUpdateCheck>, kOpen},
      {kAny, "/api/update/check", kExact, RefuseMethodJson, kOpen},
      {kPost, "/api/update/apply", kExact, WithJob<&S::HandleApiUpdateApply>, kOpen},
      {kAny, "/api/update/apply", kExact, RefuseMethodJson, kOpen},
      {kAny, "/api/update/events", kExact, OpenUpdateEvents, kOpen},
      {kAny, "/api/version", kExact, Answer<&S::HandleApiVersion>, kOpen},
      {kPost, "/api/che/anomaly-feedback", kExact, WithRequest<&S::HandleApiCheAnomalyFeedback>, kOpen},
      {kPost, "/api/che/resolve-anomaly", kExact, WithRequest<&S::HandleApiCheResolveAnomaly>, kOpen},
      {kAny, "/api/che/summary", kExact, Answer<&S::HandleApiCheSummary>, kOpen},
      {kAny, "/api/che/status", kExact, Answer<&S::HandleApiCheStatus>, kOpen},
      {kAny, "/api/app/version", kExact, Answer<&S::HandleApiAppVersion>, kOpen},
      {kGet, "/api/config", kExact, Answer<&S::HandleApiConfigGet>, kOpen},
      {kPost, "/api/config", kExact, WithRequest<&S::HandleApiConfigPost>, kOpen},
      {kAny, "/api/config", kExact, RefuseMethodJson, kOpen},
      // The owner's rows: the first-run rows answer until the owner is recorded.
      {kAny, "/health", kExact, Answer<&S::HandleHealth>, kOwner},
      {kGet, "/first-run", kExact, Answer<&S::ServeFirstRunRoute>, kOwner},
      {kPost, "/first-run", kExact, WithRequest<&S::HandleFirstRunSubmit>, kOwner},
      {kAny, "/api/che/v2/ensemble", kExact, Answer<&S::HandleApiCheV2Ensemble>, kOwner},
      {kAny, "/api/che/v2/pipeline", kExact, Answer<&S::HandleApiCheV2Pipeline>, kOwner},
      {kAny, "/api/che/v2/thresholds", kExact, Answer<&S::HandleApiCheV2Thresholds>, kOwner},
      {kAny, "/api/che/v2/feedback", kExact, Answer<&S::HandleApiCheV2Feedback>, kOwner},
      {kAny, "/api/che/cloud-stats", kExact, Answer<&S::HandleApiCheCloudStats>, kOwner},
      {kAny, "/api/app-conflicts", kExact, Answer<&S::HandleApiAppConflicts>, kOwner},
      {kAny, "/api/inventory", kExact, Answer<&S::HandleApiInventory>, kOwner},
      {kAny, "/api/health-predictions", kExact, Answer<&S::HandleApiHealthPredictions>, kOwner},
      {kAny, "/api/refresh-disks", kExact, Answer<&S::HandleApiRefreshDisks>, kOwner},
      {kPost, "/api/set-view", kExact, SetView, kOwner},
      {kAny, "/api/set-view", kExact, RefuseSetViewMethod, kOwner},
      {kAny, "/api/network", kExact, Answer<&S::HandleApiNetwork>, kOwner},
      {kAny, "/api/network/inventory", kExact, Answer<&S::HandleApiNetworkInventory>, kOwner},
      {kAny, "/api/network/stats", kExact, Answer<&S::HandleApiNetworkStats>, kOwner},
      {kPost, "/api/verify-process", kExact, WithRequest<&S::HandleApiVerifyProcess>, kOwner},
      {kAny, "/api/system-status", kExact, Answer<&S::HandleApiSystemStatus>, kOwner},
      {kAny, "/api/che/statistics", kExact, Answer<&S::HandleApiCheStatistics>, kOwner},
      {kAny, "/api/che/learning-progress", kExact, Answer<&S::HandleApiCheLearningProgress>, kOwner},
      {kAny, "/api/stream", kExact, OpenStream, kOwner},
      {kAny, "/api/service/stop", kExact, StopService, kOwner},
      {kGet, "", kAnyPath, ServeStatic, kOwner},
      {kAny, "", kAnyPath, RefuseMethodText, kOwner},
  };

  // What answers in place of the owner's rows until the owner is recorded:
  // the form, "/health" and refusals.
  static constexpr Row kFirstRunRows[] = {
      {kGet, "/first-run", kExact, Answer<&S::HandleFirstRunPage>, kOpen},
      {kPost, "/first-run", kExact, WithRequest<&S::HandleFirstRunSubmit>, kOpen},
      {kAny, "/first-run", kExact, RefuseMethodJson, kOpen},
      {kAny, "/health", kExact, Answer<&S::HandleHealth>, kOpen},
      {kAny, "/api/", kPrefix, AskForFirstRun, kOpen},
      {kGet, "", kAnyPath, Answer<&S::HandleFirstRunPage>, kOpen},
      {kAny, "", kAnyPath, RefuseBeforeFirstRun, kOpen},
  };

  static bool Matches(const Row& row, const Call& call) {
    if (row.method == kGet && call.method != "GET") return false;
    if (row.method == kPost && call.method != "POST") return false;
    switch (row.match) {
      case kExact:
        return call.path == row.path;
      case kPrefix:
        return call.path.starts_with(row.path);
      case kAnyPath:
        return true;
    }
    return false;
  }

  // The owner is looked up once, at the first gated row, so the database
  // is asked only when no open row took the request. Both tables end in a
  // row that takes every request.
  static bool Walk(S& server, std::span<const Row> rows, const Call& call) {
    bool owner_checked = false;
    for (const Row& row : rows) {
      if (row.gate == kOwner && !owner_checked) {
        owner_checked = true;
        if (server.CheckIdentity() == IdentityState::kIncomplete) {
          return Walk(server, kFirstRunRows, call);
        }
      }
      if (Matches(row, call)) return row.handle(server, call);
    }
    return false;
  }
};

bool HttpServer::RouteRequest(RequestJob& job, const std::string& method, const std::string& path,
                              const std::string& target) {
  const RouteTable::Call call{job, job.socket->fd(), method, path, target};
  return RouteTable::Walk(*this, RouteTable::kRows, call);
}

}  // namespace kestrune::service
