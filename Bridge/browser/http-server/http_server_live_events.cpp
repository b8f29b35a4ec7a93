// The two live-event streams: their client lists, the sends, the
// heartbeat and the removal of dead clients; the update events and what a
// finished update of the web UI sets off.
#include <algorithm>
#include <system_error>

#include "Bridge/browser/http-server/client_socket.h"
#include "Bridge/browser/http-server/http_server.h"
#include "Bridge/browser/http-server/http_text.h"
#include "Core/platform/files/data_folders.h"
#include "Core/platform/net/tcp_socket.h"
#include "Core/service-engine/update/update_event.h"
#include "Core/service-engine/update/update_manager.h"
#include "Core/shared-utils/json_text.h"

namespace kestrune::service {
namespace {

// Every 30 s each client of both streams gets a comment, so proxies keep
// the connection and a vanished browser is noticed.
constexpr std::chrono::seconds kHeartbeatInterval{30};

constexpr char kStreamHead[] =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/event-stream\r\n"
    "Cache-Control: no-cache\r\n"
    "Connection: keep-alive\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "X-Accel-Buffering: no\r\n"
    "\r\n";
constexpr char kRetryHint[] = "retry: 3000\n\n";
constexpr char kGreeting[] = "data: {\"type\":\"connected\"}\n\n";
constexpr char kHeartbeat[] = ": heartbeat\n\n";

std::string DataMessage(const std::string& json) { return "data: " + json + "\n\n"; }

std::string NamedMessage(const std::string& name, const std::string& json) {
  return "event: " + name + "\n" + DataMessage(json);
}

const char* UpdateStageWord(Kestrune::UpdateStage stage) {
  switch (stage) {
    case Kestrune::UpdateStage::Checking:
      return "checking";
    case Kestrune::UpdateStage::Downloading:
      return "downloading";
    case Kestrune::UpdateStage::StoppingServices:
      return "stoppingServices";
    case Kestrune::UpdateStage::Preparing:
      return "preparing";
    case Kestrune::UpdateStage::Applying:
      return "applying";
    case Kestrune::UpdateStage::RestartingServices:
      return "restartingServices";
    case Kestrune::UpdateStage::Completed:
      return "completed";
    case Kestrune::UpdateStage::Failed:
      return "failed";
    default:
      return "idle";
  }
}

// The members of the snapshot's "installed" object, in document order.
constexpr std::pair<const char*, kestrune::update::ComponentName> kSnapshotComponents[] = {
    {"Desktop", kestrune::update::DESKTOP}, {"Service", kestrune::update::SERVICE},
    {"LHM", kestrune::update::LHM},         {"UI", kestrune::update::UI},
    {"Updater", kestrune::update::UPDATER},
};

// One deadline for a whole round of sends: a client that stopped reading
// costs the sending thread at most one write time-out per round, however
// many such clients there are; clients with room in their socket buffer
// still take the message after the deadline passed.
kestrune::platform::IoDeadline RoundDeadline(std::chrono::milliseconds timeout) {
  return std::chrono::steady_clock::now() + timeout;
}

}  // namespace

void HttpServer::HandleApiStream(RequestJob& job) {
  const std::shared_ptr<ClientSocket>& socket = job.socket;
  kestrune::platform::SetStreamOptions(socket->fd());
  {
    std::lock_guard lock(sse_mutex_);
    if (!running_.load() || sse_clients_.size() + sse_reserved_ >= limits_.max_stream_clients) {
      SendJson(socket->fd(), 503, "{\"error\":\"Server busy\"}");
      return;
    }
    ++sse_reserved_;
  }
  const auto opening_deadline = RoundDeadline(limits_.stream_write_timeout);
  const bool opened = socket->Write(kStreamHead, opening_deadline) &&
                      socket->Write(kRetryHint, opening_deadline) &&
                      socket->Write(kGreeting, opening_deadline);

  // From listing until the replay is written nobody else may write to this
  // client, so the replay comes before any broadcast.
  auto writes = socket->LockWrites();
  std::string replay;
  {
    std::lock_guard lock(sse_mutex_);
    --sse_reserved_;
    if (!opened || !running_.load()) return;
    if (std::find(sse_clients_.begin(), sse_clients_.end(), socket) == sse_clients_.end()) {
      sse_clients_.push_back(socket);
    }
    replay = last_sse_payload_;
  }
  job.taken_over = true;
  if (!replay.empty() &&
      !socket->WriteLocked(DataMessage(replay), RoundDeadline(limits_.stream_write_timeout))) {
    writes.unlock();
    RemoveDeadClients(sse_clients_, {socket});
  }
}

void HttpServer::SendSseData(const std::string& json) { SendToStream(json, true); }

void HttpServer::BroadcastSseData(const std::string& json) { SendToStream(json, false); }

void HttpServer::SendToStream(const std::string& json, bool remember) {
  if (!running_.load()) return;
  const std::string message = DataMessage(json);
  std::vector<std::shared_ptr<ClientSocket>> clients;
  {
    std::lock_guard lock(sse_mutex_);
    clients = sse_clients_;
    if (remember) last_sse_payload_ = json;
  }
  const auto deadline = RoundDeadline(limits_.stream_write_timeout);
  std::vector<std::shared_ptr<ClientSocket>> dead;
  for (const auto& client : clients) {
    if (!client->Write(message, deadline)) dead.push_back(client);
  }
  if (!dead.empty()) RemoveDeadClients(sse_clients_, dead);
}

void HttpServer::SendSseEvent(const std::string& name, const std::string& json) {
  if (!running_.load()) return;
  // Named for listeners of the event name, then unnamed for the generic
  // message listener.
  const std::string named = "event: " + name + "\n" + DataMessage(json);
  const std::string unnamed = DataMessage(json);
  std::vector<std::shared_ptr<ClientSocket>> clients;
  {
    std::lock_guard lock(sse_mutex_);
    clients = update_sse_clients_;
  }
  const auto deadline = RoundDeadline(limits_.stream_write_timeout);
  std::vector<std::shared_ptr<ClientSocket>> dead;
  for (const auto& client : clients) {
    auto writes = client->LockWrites();
    if (!client->WriteLocked(named, deadline) || !client->WriteLocked(unnamed, deadline)) {
      dead.push_back(client);
    }
  }
  if (!dead.empty()) RemoveDeadClients(update_sse_clients_, dead);
}

bool HttpServer::AddUpdateEventClient(std::shared_ptr<ClientSocket> client) {
  if (!client) return false;
  std::lock_guard lock(sse_mutex_);
  if (!running_.load()) return false;
  if (std::find(update_sse_clients_.begin(), update_sse_clients_.end(), client) !=
      update_sse_clients_.end()) {
    return true;
  }
  // Openings in progress hold their slots already.
  if (update_sse_clients_.size() + update_reserved_ >= limits_.max_stream_clients) return false;
  update_sse_clients_.push_back(std::move(client));
  return true;
}

void HttpServer::HeartbeatLoop() {
  std::unique_lock lock(heartbeat_mutex_);
  while (!heartbeat_stop_) {
    const auto deadline = clock_.SteadyNow() + kHeartbeatInterval;
    clock_.WaitUntil(heartbeat_cv_, lock, deadline, [this] { return heartbeat_stop_; });
    if (heartbeat_stop_ || !running_.load()) break;
    lock.unlock();
    SendHeartbeat();
    lock.lock();
  }
}

void HttpServer::SendHeartbeat() {
  std::vector<std::shared_ptr<ClientSocket>> stream;
  std::vector<std::shared_ptr<ClientSocket>> updates;
  {
    std::lock_guard lock(sse_mutex_);
    stream = sse_clients_;
    updates = update_sse_clients_;
  }
  const auto deadline = RoundDeadline(limits_.stream_write_timeout);
  std::vector<std::shared_ptr<ClientSocket>> dead_stream;
  std::vector<std::shared_ptr<ClientSocket>> dead_updates;
  for (const auto& client : stream) {
    if (!client->Write(kHeartbeat, deadline)) dead_stream.push_back(client);
  }
  for (const auto& client : updates) {
    if (!client->Write(kHeartbeat, deadline)) dead_updates.push_back(client);
  }
  if (!dead_stream.empty()) RemoveDeadClients(sse_clients_, dead_stream);
  if (!dead_updates.empty()) RemoveDeadClients(update_sse_clients_, dead_updates);
}

void HttpServer::RemoveDeadClients(std::vector<std::shared_ptr<ClientSocket>>& list,
                                   const std::vector<std::shared_ptr<ClientSocket>>& dead) {
  std::vector<std::shared_ptr<ClientSocket>> removed;
  {
    std::lock_guard lock(sse_mutex_);
    for (const auto& client : dead) {
      const auto it = std::find(list.begin(), list.end(), client);
      // Another sender may have removed it already; it is closed once.
      if (it == list.end()) continue;
      removed.push_back(*it);
      list.erase(it);
    }
  }
  // The descriptor closes when the last sender lets go of the client.
  for (const auto& client : removed) client->Shutdown();
}

void HttpServer::CloseAllStreamClients() {
  std::vector<std::shared_ptr<ClientSocket>> clients;
  {
    std::lock_guard lock(sse_mutex_);
    clients.swap(sse_clients_);
    clients.insert(clients.end(), update_sse_clients_.begin(), update_sse_clients_.end());
    update_sse_clients_.clear();
    last_sse_payload_.clear();
    last_update_payload_.clear();
  }
  for (const auto& client : clients) client->Shutdown();
}

void HttpServer::HandleApiUpdateEvents(RequestJob& job) {
  const std::shared_ptr<ClientSocket>& socket = job.socket;
  kestrune::platform::SetStreamOptions(socket->fd());
  {
    std::lock_guard lock(sse_mutex_);
    if (!running_.load() ||
        update_sse_clients_.size() + update_reserved_ >= limits_.max_stream_clients) {
      SendJson(socket->fd(), 503, "{\"error\":\"Server busy\"}");
      return;
    }
    ++update_reserved_;
  }
  bool reserved = true;
  const auto release = [&] {
    if (!reserved) return;
    reserved = false;
    std::lock_guard lock(sse_mutex_);
    --update_reserved_;
  };
  try {
    const auto opening_deadline = RoundDeadline(limits_.stream_write_timeout);
    if (!socket->Write(kStreamHead, opening_deadline) ||
        !socket->Write(kRetryHint, opening_deadline)) {
      release();
      return;
    }
    const std::string snapshot = BuildUpdateSnapshotJson();

    // From listing until the replay is written nobody else may write to
    // this client, so the replay comes before any live event.
    auto writes = socket->LockWrites();
    std::vector<std::string> replay;
    {
      std::lock_guard lock(sse_mutex_);
      reserved = false;
      --update_reserved_;
      if (!running_.load()) return;
      if (std::find(update_sse_clients_.begin(), update_sse_clients_.end(), socket) ==
          update_sse_clients_.end()) {
        update_sse_clients_.push_back(socket);
      }
      if (!last_update_event_.empty()) replay.push_back(last_update_event_);
      for (const auto& [id, json] : update_component_events_) replay.push_back(json);
      if (!last_update_payload_.empty()) replay.push_back(last_update_payload_);
    }
    job.taken_over = true;
    // A failed write leaves the client dead; the next event removes it.
    const auto deadline = RoundDeadline(limits_.stream_write_timeout);
    socket->WriteLocked(NamedMessage("snapshot", snapshot) + DataMessage(snapshot), deadline);
    for (const std::string& json : replay) {
      socket->WriteLocked(NamedMessage("update", json) + DataMessage(json), deadline);
    }
  } catch (...) {
    // Listed: the replay is lost, the client stays. Not listed: closed.
    release();
  }
}

std::string HttpServer::BuildUpdateEventJson(const Kestrune::UpdateEvent& event) {
  const double progress = std::clamp(event.progress, 0.0, 1.0);
  std::string out = std::string("{\"stage\":\"") + UpdateStageWord(event.stage) +
                    "\",\"message\":\"" + EscapeJsonString(event.message) +
                    "\",\"progress\":" + SixDigitJsonNumber(progress) +
                    ",\"terminal\":" + (event.terminal ? "true" : "false") +
                    ",\"timestamp\":\"" + EscapeJsonString(FormatIso8601Utc(event.timestamp)) +
                    "\"";
  if (!event.component_id.empty()) {
    out += ",\"componentId\":\"" + EscapeJsonString(event.component_id) + "\"";
  }
  out += "}";
  return out;
}

std::string HttpServer::BuildUpdateSnapshotJson() {
  const Kestrune::InstalledVersions installed = updates_.GetInstalledVersions();
  std::string out = "{\"installed\":{";
  for (const auto& [member, component] : kSnapshotComponents) {
    const auto found = installed.versions.find(component);
    const std::string version =
        found == installed.versions.end() ? std::string() : StripBuildMetadata(found->second);
    out += std::string("\"") + member + "\":\"" + EscapeJsonString(version) + "\",";
  }
  out += "\"updatedAt\":\"" +
         EscapeJsonString(FormatIso8601Utc(kestrune::platform::ToWallTicks(clock_.WallNow()))) +
         "\"},\"updates\":" + BuildUpdatePlanJson(updates_.GetLastManifest()) + "}";
  return out;
}

void HttpServer::OnUpdateEvent(const Kestrune::UpdateEvent& event) {
  try {
    const std::string json = BuildUpdateEventJson(event);
    {
      std::lock_guard lock(sse_mutex_);
      last_update_payload_ = json;
      if (!event.component_id.empty()) {
        update_component_events_[event.component_id] = json;
      } else {
        last_update_event_ = json;
      }
    }
    SendSseEvent("update", json);
    if (event.stage != Kestrune::UpdateStage::Completed) return;

    const Kestrune::UpdatePlan plan = updates_.GetLastManifest();
    const bool had_ui = std::any_of(
        plan.components.begin(), plan.components.end(), [](const Kestrune::ComponentUpdate& c) {
          return c.component.name() == kestrune::update::UI;
        });
    if (!had_ui) return;
    // The pages reload at once: they must find the new folder served.
    ChooseUiRootAgain();
    const std::string notice =
        "{\"type\":\"uiReload\",\"cacheBust\":\"" +
        EscapeJsonString(FormatIso8601Utc(kestrune::platform::ToWallTicks(clock_.WallNow()))) +
        "\"}";
    BroadcastSseData(notice);
    SendSseEvent("control", notice);
    CopyInstalledUi();
  } catch (...) {
    // The update manager must never see a failure of its listener.
  }
}

void HttpServer::CopyInstalledUi() {
  namespace fs = std::filesystem;
  const fs::path source = updates_.InstallRoot() / "ui";
  const fs::path target = updates_.DataDir() / "ui";
  std::error_code error;
  if (!fs::exists(source / "index.html", error)) return;
  kestrune::platform::CreateFolders(target, updates_.DataDir(), error);
  const fs::path source_root = fs::weakly_canonical(source, error);
  if (error) return;
  try {
    // Links to folders are not entered; links to files are followed, but
    // only to files inside the source.
    for (const auto& entry : fs::recursive_directory_iterator(source)) {
      std::error_code entry_error;
      if (!entry.is_regular_file(entry_error) || entry_error) continue;
      const fs::path resolved = fs::weakly_canonical(entry.path(), entry_error);
      if (entry_error) continue;
      // Both canonical: a file outside the source is one that climbs out.
      const fs::path relative = resolved.lexically_relative(source_root);
      if (relative.empty() || *relative.begin() == "..") continue;
      const fs::path destination = target / relative;
      kestrune::platform::CreateFolders(destination.parent_path(), updates_.DataDir(),
                                        entry_error);
      fs::copy_file(resolved, destination, fs::copy_options::overwrite_existing, entry_error);
    }
  } catch (const fs::filesystem_error&) {
    // A failed walk ends the copy; what was copied stays.
  }
}

std::size_t HttpServer::StreamClientCountForTest() const {
  std::lock_guard lock(sse_mutex_);
  return sse_clients_.size();
}

std::size_t HttpServer::UpdateEventClientCountForTest() const {
  std::lock_guard lock(sse_mutex_);
  return update_sse_clients_.size();
}

}  // namespace kestrune::service
