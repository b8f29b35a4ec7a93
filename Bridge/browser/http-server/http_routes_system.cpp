// The service's own routes: health, stop, configuration, alerts, the
// update and version routes and the first-run identity form with the gate
// it opens.
#include <algorithm>
#include <array>
#include <future>
#include <memory>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Bridge/browser/http-server/alerts_json.h"
#include "Bridge/browser/http-server/client_socket.h"
#include "Bridge/browser/http-server/first_run_identity.h"
#include "Bridge/browser/http-server/http_server.h"
#include "Bridge/browser/http-server/http_text.h"
#include "Core/database/db_operations_handler.h"
#include "Core/platform/base/process.h"
#include "Core/platform/base/utf8.h"
#include "Core/platform/files/registry_store.h"
#include "Core/service-engine/update/update_manager.h"
#include "Core/service-engine/update/update_utils.h"
#include "Core/shared-utils/config_manager.h"

namespace kestrune::service {
namespace {

// The stop route answers first and stops a moment later, so the client has
// its answer before the service goes away.
constexpr std::chrono::milliseconds kStopDelay{100};

// TRIM keeps stored padding out of the names, and only the first row of machine_identity is read.
constexpr char kIdentityQuery[] =
    "SELECT TRIM(company_name), TRIM(user_full_name) FROM machine_identity LIMIT 1";
// Updates the row picked by the same LIMIT 1 subquery, so the row CheckIdentity reads is the one
// written; rows_affected shows whether such a row existed.
constexpr char kIdentityUpdate[] =
    "UPDATE machine_identity SET company_name=?, user_full_name=? "
    "WHERE machine_id=(SELECT machine_id FROM machine_identity LIMIT 1)";
constexpr char kRegistryKey[] = "SOFTWARE\\Kestrune";
// Set to 1 as a DWORD under kRegistryKey in the local-machine hive once the identity row has been
// updated.
constexpr char kIdentityMarker[] = "IdentityInitialized";

// Sent with status 400 whenever an apply request has no plan with updates to run.
constexpr char kNoUpdatePlanBody[] = "{\"error\":\"No update plan available\"}";
// Sent with status 500 when StartUpdateThread refuses, both to waiting checks and to apply
// requests.
constexpr char kUpdateThreadFailedBody[] = "{\"error\":\"Failed to start update thread\"}";
// A registry text of more units than this does not fit the reading buffer.
constexpr std::size_t kMaxVersionValueUnits = 255;

// One member of the "/api/version" document: the installed-version entry
// of `component`, else the version of the first of `files` (beside the
// executable) that has one.
struct VersionMember {
  // Name of the member in the version document; kVersionDocumentOrder lists the same names.
  const char* member;
  // Key into the installed-versions map and into the set of components that have a pending update.
  kestrune::update::ComponentName component;
  // Paths relative to the executable's folder. They are tried in order, and only when no recorded
  // version exists.
  std::vector<const char*> files;
};

// In the order the entries are looked up; the document lists them in
// kVersionDocumentOrder. The runtime libraries and smartctl have no file of
// their own here, so only their recorded versions count.
const std::array<VersionMember, 7>& VersionLookupOrder() {
  using kestrune::update::ComponentName;
  // A function-local static, built on the first call and shared by every later request.
  static const std::array<VersionMember, 7> members = {{
      {"updater", ComponentName::UPDATER, {"KestruneUpdater"}},
      {"smartctl", ComponentName::SMARTCTL, {}},
      {"desktop", ComponentName::DESKTOP, {"Kestrune"}},
      {"service", ComponentName::SERVICE, {"KestruneService"}},
      {"lhm", ComponentName::LHM, {"LHM/KestruneLHMService"}},
      {"ui", ComponentName::UI, {}},
      {"dlls", ComponentName::DLLS, {}},
  }};
  return members;
}

// Every name here must appear as a member in VersionLookupOrder, because the document is read
// through the map's operator[], which yields an empty text for a name it lacks.
constexpr std::array<std::string_view, 7> kVersionDocumentOrder = {
    "desktop", "service", "lhm", "ui", "dlls", "smartctl", "updater"};

// --- The settings document ---

struct SettingsOption {
  // Configuration key. It is compared with the keys the POST route has upper-cased.
  const char* key;
  // One of the section ids that HandleApiConfigGet lists.
  const char* section;
  // "enum", "boolean" or "int"; only enum entries fill options.
  const char* type;
  // Translation keys for the label and the tooltip; most options use one key for both.
  const char* label_key;
  const char* tooltip_key;
  // Sent as defaultValue, and used as the value whenever the configuration has no entry for the
  // key.
  const char* default_value;
  std::vector<const char*> options;  // enum types only
};

const std::vector<SettingsOption>& SettingsOptions() {
  // The order here is the order of both the options array and the values object in the settings
  // document.
  static const std::vector<SettingsOption> options = {
      {"LANGUAGE",
       "appearance",
       "enum",
       "settings.language",
       "settings.language",
       "en",
       {"en", "el"}},
      {"TEMP_UNIT",
       "appearance",
       "enum",
       "settings.temperatureUnit",
       "settings.temperatureUnit",
       "c",
       {"c", "f"}},
      {"DATE_FORMAT",
       "appearance",
       "enum",
       "config.dateFormat.label",
       "config.dateFormat.tooltip",
       "dmy",
       {"dmy", "mdy", "ymd"}},
      {"START_WITH_WINDOWS",
       "general",
       "boolean",
       "settings.startWithWindows",
       "settings.startWithWindows",
       "true",
       {}},
      {"SHOW_TRAY_ICON",
       "appearance",
       "boolean",
       "settings.showInTray",
       "settings.showInTray",
       "true",
       {}},
      {"MINIMIZE_TO_TRAY",
       "appearance",
       "boolean",
       "settings.minimizeToTray",
       "settings.minimizeToTray",
       "true",
       {}},
      {"SHOW_TOOLTIPS",
       "appearance",
       "boolean",
       "settings.showTooltips",
       "settings.showTooltips",
       "true",
       {}},
      {"ENABLE_ALERTS",
       "alerts",
       "boolean",
       "settings.enableAlerts",
       "settings.enableAlerts",
       "true",
       {}},
      {"CPU_TEMP_THRESHOLD",
       "alerts",
       "int",
       "settings.cpuTempThreshold",
       "settings.cpuTempThreshold",
       "80",
       {}},
      {"GPU_TEMP_THRESHOLD",
       "alerts",
       "int",
       "settings.gpuTempThreshold",
       "settings.gpuTempThreshold",
       "85",
       {}},
      {"HARDWARE_POLL_MS",
       "monitoring",
       "int",
       "settings.updateInterval",
       "settings.updateInterval",
       "1000",
       {}},
  };
  return options;
}

// Keys the settings route never writes: the engineering gate and the engine
// tuning values it unlocks, which need the engineering environment.
constexpr std::array<std::string_view, 8> kProtectedKeys = {
    "DEV_SANDBOX",
    "ALLOW_ADVANCED_CHE_TUNING",
    "CHE_GROWTH_THRESHOLD",
    "CHE_PRUNE_THRESHOLD",
    "CHE_SPECIALIZE_THRESHOLD",
    "CHE_GROWTH_COOLDOWN_MS",
    "CHE_MIN_NEURON_AGE_CYCLES",
    "CHE_GROWTH_WARMUP_PREDICTIONS",
};

// The JSON white-space characters, skipped between a colon and its value.
bool IsBodySpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The key/value pairs of a flat JSON body, in the order written, by a text
// scan: escapes stay as written, nested objects are scanned the same way.
std::vector<std::pair<std::string, std::string>> ScanConfigBody(std::string_view body) {
  // Example: {"language": "el", "hardware_poll_ms": 500} yields ("language","el") and then
  // ("hardware_poll_ms","500").
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t key_start = body.find('"', pos);
    // A missing next quote, an unclosed key or a missing colon ends the scan; the pairs found so
    // far are kept.
    if (key_start == std::string_view::npos) break;
    const std::size_t key_end = body.find('"', key_start + 1);
    if (key_end == std::string_view::npos) break;
    std::string key(body.substr(key_start + 1, key_end - key_start - 1));
    const std::size_t colon = body.find(':', key_end + 1);
    if (colon == std::string_view::npos) break;
    std::size_t at = colon + 1;
    while (at < body.size() && IsBodySpace(body[at])) ++at;
    std::string value;
    if (at < body.size() && body[at] == '"') {
      std::size_t end = at + 1;
      while (end < body.size() && !(body[end] == '"' && body[end - 1] != '\\')) ++end;
      value = std::string(body.substr(at + 1, end - at - 1));
      // end + 1 passes body.size() only for an unclosed string; find from there returns npos and
      // the scan ends.
      pos = end + 1;
    } else {
      // An unquoted value such as 500 or true ends at the next comma, closing brace or line break.
      std::size_t end = body.find_first_of(",}\r\n", at);
      if (end == std::string_view::npos) end = body.size();
      std::string_view raw = body.substr(at, end - at);
      while (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t')) raw.remove_prefix(1);
      while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t')) raw.remove_suffix(1);
      value = std::string(raw);
      pos = end + 1;
    }
    pairs.emplace_back(std::move(key), std::move(value));
  }
  return pairs;
}

// Why a posted pair may not be written; empty when it may.
std::string RefusePair(const std::string& key, const std::string& value) {
  // The explicit length puts the NUL character into the set, which a plain C string would drop at
  // its terminator.
  if (key.empty() ||
      key.find_first_of(std::string_view("=# \t\v\f\r\n\0", 10)) != std::string::npos) {
    return JsonError("Invalid key");
  }
  // The key arrives upper-cased, so a posted "dev_sandbox" is refused as DEV_SANDBOX.
  for (const auto& protected_key : kProtectedKeys) {
    if (key == protected_key) return JsonError("Key not allowed: " + key);
  }
  // A value may hold anything but a carriage return, a line feed or NUL; the explicit length again
  // keeps NUL in the set.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return JsonError("Invalid value for " + key);
  }
  // An empty result means the pair may be written.
  return "";
}

// Built-in first-run page, served when the UI folder has no first-run.html. Its script posts the
// trimmed names form-encoded to /first-run, which HandleFirstRunSubmit reads with GetQueryParam,
// and loads '/' on success.
constexpr char kFirstRunPage[] = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Kestrune - Setup</title>
<style>
  * { box-sizing: border-box; }
  body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
         background: linear-gradient(160deg, #0b1020, #0a172e); color: #e6e8ec;
         font-family: system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; padding: 24px; }
  .card { width: 100%; max-width: 860px; display: grid; grid-template-columns: 160px 1fr; gap: 32px;
          background: rgba(255, 255, 255, 0.04); border: 1px solid rgba(255, 255, 255, 0.08);
          border-radius: 16px; padding: 32px; }
  .brand { display: flex; flex-direction: column; align-items: center; gap: 12px; }
  .brand img { width: 96px; height: 96px; object-fit: contain; }
  h1 { margin: 0; font-size: 28px; background: linear-gradient(90deg, #22d3ee, #3b82f6);
       -webkit-background-clip: text; background-clip: text; color: transparent; }
  .version { color: #aab1bd; font-size: 12px; min-height: 1em; text-align: center; }
  .subtitle { margin: 0 0 8px; font-size: 18px; }
  .note { margin: 0 0 24px; color: #aab1bd; font-size: 14px; }
  label { display: block; margin: 16px 0 6px; font-size: 14px; color: #aab1bd; }
  input { width: 100%; padding: 10px 12px; border-radius: 8px; border: 1px solid #2a3550;
          background: #0d1528; color: #e6e8ec; font-size: 15px; }
  button { margin-top: 24px; padding: 12px 20px; border: 0; border-radius: 8px; cursor: pointer;
           color: #fff; font-size: 15px; font-weight: 600;
           background: linear-gradient(90deg, #22d3ee, #3b82f6); }
  @media (max-width: 720px) { .card { grid-template-columns: 1fr; } }
</style>
</head>
<body>
<div class="card">
  <div class="brand">
    <img id="logo" src="/Kestrune.png" alt="Kestrune logo">
    <h1>Kestrune</h1>
    <div class="version" id="version"></div>
  </div>
  <div>
    <p class="subtitle">Welcome. Please complete the basic setup.</p>
    <p class="note">Enter Company Name and User Full Name. Only letters, numbers, and spaces are allowed. This cannot be changed later.</p>
    <form id="setup" method="POST" action="/first-run">
      <label for="company_name">Company Name</label>
      <input id="company_name" name="company_name" type="text" maxlength="64" required placeholder="Blue Harbor Ltd">
      <label for="user_full_name">User Full Name</label>
      <input id="user_full_name" name="user_full_name" type="text" maxlength="64" required placeholder="Alex Morgan">
      <button type="submit">Save and Continue</button>
    </form>
  </div>
</div>
<script>
  (function () {
    var logo = document.getElementById('logo');
    logo.addEventListener('error', function onError() {
      if (logo.dataset.fallback) { logo.style.display = 'none'; return; }
      logo.dataset.fallback = '1';
      logo.src = '/logo.png';
    });
  })();
  document.addEventListener('DOMContentLoaded', function () {
    fetch('/api/app/version').then(function (response) {
      if (!response.ok) { throw new Error('status'); }
      return response.json();
    }).then(function (info) {
      var text = 'v' + info.version;
      if (info.updatedAt) { text += '  Updated ' + info.updatedAt; }
      document.getElementById('version').textContent = text;
    }).catch(function () {});
  });
  document.getElementById('setup').addEventListener('submit', function (event) {
    event.preventDefault();
    var body = new URLSearchParams();
    body.append('company_name', document.getElementById('company_name').value.trim());
    body.append('user_full_name', document.getElementById('user_full_name').value.trim());
    fetch('/first-run', {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: body.toString()
    }).then(function (response) {
      if (response.ok) { window.location.replace('/'); return; }
      return response.text().then(function (text) { alert('Save failed: ' + text); });
    }).catch(function () { alert('Save failed.'); });
  });
</script>
</body>
</html>
)HTML";

}  // namespace

// --- Service routes ---

void HttpServer::HandleHealth(int client) { SendResponse(client, 200, "text/plain", "ok"); }

void HttpServer::HandleApiServiceStop(int client, const std::string& method) {
  // Only POST stops the service; any other method gets 405 and nothing else happens.
  if (method != "POST") {
    SendResponse(client, 405, "text/plain", "Method Not Allowed");
    return;
  }
  // The 202 goes out first, even when no stop action is set and nothing follows.
  SendJson(client, 202, "{\"ok\":true}");
  const StopAction action = GetStopAction();
  if (!action) return;
  // The delayed stop holds nothing of the server: it may well be the thread
  // on which the service then stops and destroys it.
  try {
    // The thread holds only a copy of the action, so after the delay it needs nothing from this
    // server.
    std::thread([action] {
      std::this_thread::sleep_for(kStopDelay);
      action();
    }).detach();
  } catch (...) {
    // If no thread can be started, the stop runs at once on this thread, without the delay.
    action();
  }
}

// --- Update routes ---

std::string HttpServer::StripBuildMetadata(const std::string& version) {
  // Cuts at the first '+': "1.4.2+build7" gives "1.4.2". With no '+', find gives npos and the
  // whole text is kept.
  return version.substr(0, version.find('+'));
}

std::string HttpServer::BuildUpdatePlanJson(const Kestrune::UpdatePlan& plan) {
  // The JSON is built by hand. Texts from the manifest go through EscapeJsonString; the display
  // name is inserted as it is.
  std::string out = "{\"channel\":\"" + EscapeJsonString(plan.manifest.channel()) +
                    "\",\"timestampUnix\":" + std::to_string(plan.manifest.timestamp_unix()) +
                    ",\"components\":[";
  bool first = true;
  for (const Kestrune::ComponentUpdate& update : plan.components) {
    const kestrune::update::Component& component = update.component;
    if (!first) out += ",";
    first = false;
    // A component without an install section gets an empty installType and a reloadUi of false.
    const bool has_install = component.has_install();
    out += "{\"name\":\"" + Kestrune::ComponentDisplayName(component.name()) +
           "\",\"installedVersion\":\"" +
           EscapeJsonString(StripBuildMetadata(update.installed_version)) +
           "\",\"availableVersion\":\"" +
           EscapeJsonString(StripBuildMetadata(component.version())) +
           "\",\"packageUrl\":\"" + EscapeJsonString(component.package_url()) +
           "\",\"installType\":\"" +
           (has_install ? EscapeJsonString(component.install().type()) : std::string()) +
           "\",\"reloadUi\":" +
           (has_install && component.install().reload_ui() ? "true" : "false") + "}";
  }
  out += "]}";
  return out;
}

// Returns true when the socket has been handed over to the update check, and false when it has
// already been answered.
bool HttpServer::HandleApiUpdateCheck(RequestJob& job) { return WaitForCheck(job, false); }

bool HttpServer::HandleApiUpdateApply(RequestJob& job) {
  const int client = job.socket->fd();
  try {
    // A stored plan that has updates is applied at once, without a new check; otherwise the apply
    // waits for a fresh check.
    const Kestrune::UpdatePlan stored = updates_.GetLastManifest();
    if (stored.HasUpdates()) {
      AnswerApply(client, &stored);
      return false;
    }
  } catch (const std::exception& error) {
    SendJson(client, 500, JsonError(error.what()));
    return false;
  }
  return WaitForCheck(job, true);
}

bool HttpServer::WaitForCheck(RequestJob& job, bool apply) {
  bool busy = false;
  bool start = false;
  {
    std::lock_guard lock(check_mutex_);
    // As many may wait as a stream may have clients: each holds a socket.
    if (check_waiters_.size() >= limits_.max_stream_clients) {
      busy = true;
    } else {
      check_waiters_.push_back({job.socket, apply});
      // Only the first waiter of a round starts the thread; later ones join the list that
      // CheckLoop answers.
      if (!check_running_) {
        check_running_ = true;
        start = true;
      }
    }
  }
  if (busy) {
    SendJson(job.socket->fd(), 503, "{\"error\":\"Server busy\"}");
    return false;
  }
  // From here the socket belongs to the waiter list and the check thread, not to the caller's job.
  job.taken_over = true;
  // If the thread cannot start, every queued waiter, this one included, is answered 500 and
  // closed, and check_running_ is cleared so a later request can try again.
  if (start && !StartUpdateThread([this] { CheckLoop(); })) {
    // Whoever joined meanwhile counted on this thread too.
    std::vector<CheckWaiter> stranded;
    {
      std::lock_guard lock(check_mutex_);
      stranded.swap(check_waiters_);
      check_running_ = false;
    }
    for (const CheckWaiter& waiter : stranded) {
      SendJson(waiter.socket->fd(), 500, kUpdateThreadFailedBody);
      waiter.socket->CloseGracefully();
    }
  }
  // Returns true even after a failed start, because this path has already answered and closed the
  // socket.
  return true;
}

void HttpServer::CheckLoop() {
  while (true) {
    std::optional<Kestrune::UpdatePlan> plan;
    std::optional<std::string> failure;
    // Once the server is stopping no check runs, and the waiters are closed below without an
    // answer.
    if (running_.load()) {
      try {
        // One check serves every waiter of the round, whether it asked for a check or an apply.
        plan = updates_.CheckForUpdates(true);
      } catch (const std::exception& error) {
        failure = error.what();
      } catch (...) {
        failure = "Unknown error";
      }
    }
    // Every request that arrived while the check ran gets its result.
    std::vector<CheckWaiter> waiters;
    {
      std::lock_guard lock(check_mutex_);
      // The list is swapped out under the lock, so requests that arrive while answers go out wait
      // for the next round.
      waiters.swap(check_waiters_);
    }
    for (const CheckWaiter& waiter : waiters) {
      const int client = waiter.socket->fd();
      if (!running_.load()) {
        // Stopping: nobody is answered any more.
      } else if (failure) {
        // A failed check answers every waiter, apply requests included, with the error text.
        SendJson(client, 500, JsonError(*failure));
      } else if (waiter.apply) {
        // An absent plan reaches AnswerApply as null and is answered 400; AnswerCheck answers it
        // with an empty plan instead.
        AnswerApply(client, plan ? &*plan : nullptr);
      } else {
        AnswerCheck(client, plan ? &*plan : nullptr);
      }
      // Every waiter's socket is closed after its turn, whether or not it got an answer.
      waiter.socket->CloseGracefully();
    }
    // The exit test runs under the lock WaitForCheck uses. A waiter added before this point gets
    // another round; one added after finds check_running_ false and starts a new thread.
    std::lock_guard lock(check_mutex_);
    if (check_waiters_.empty() || !running_.load()) {
      // When stopping, requests that came during the last round are closed without an answer.
      for (const CheckWaiter& waiter : check_waiters_) waiter.socket->CloseGracefully();
      check_waiters_.clear();
      check_running_ = false;
      return;
    }
  }
}

void HttpServer::AnswerCheck(int client, const Kestrune::UpdatePlan* plan) {
  try {
    if (plan) {
      SendJson(client, 200, "{\"updates\":" + BuildUpdatePlanJson(*plan) + "}");
      return;
    }
    // With no plan, the answer is an empty stable-channel plan stamped with the current time in
    // whole seconds.
    const std::int64_t seconds = kestrune::platform::ToWallTicks(clock_.WallNow()) / 10000000;
    SendJson(client, 200,
             "{\"updates\":{\"channel\":\"stable\",\"timestampUnix\":" +
                 std::to_string(seconds) + ",\"components\":[]}}");
  } catch (const std::exception& error) {
    SendJson(client, 500, JsonError(error.what()));
  }
}

void HttpServer::AnswerApply(int client, const Kestrune::UpdatePlan* plan) {
  try {
    // Also covers a plan that holds no updates, e.g. one from a check that found every component
    // current.
    if (!plan || !plan->HasUpdates()) {
      SendJson(client, 400, kNoUpdatePlanBody);
      return;
    }
    // The manual apply is requested before the thread starts, and stays requested even if the
    // thread then fails to start.
    updates_.RequestManualApply();
    // The run's own events must follow the request notice below on the
    // stream, so the run waits until the notice has gone out.
    auto notice_sent = std::make_shared<std::promise<void>>();
    // The future is shared so the lambda can be copied into the thread and still wait on the one
    // promise.
    const bool started = StartUpdateThread([this, sent = notice_sent->get_future().share()] {
      sent.wait();
      // The plan of the moment the thread runs: a check in between may
      // have replaced the one the answer shows.
      Kestrune::UpdatePlan current = updates_.GetLastManifest();
      // If the stored plan has no updates by now, a fresh check is made; when that finds none
      // either, nothing is applied.
      if (!current.HasUpdates()) {
        if (auto checked = updates_.CheckForUpdates(true)) current = std::move(*checked);
      }
      if (current.HasUpdates()) updates_.ApplyUpdates(current, Kestrune::UpdateTrigger::Manual);
    });
    // The unset promise is dropped here; that causes no wait, since no thread was started.
    if (!started) {
      SendJson(client, 500, kUpdateThreadFailedBody);
      return;
    }
    try {
      Kestrune::UpdateEvent notice;
      notice.stage = Kestrune::UpdateStage::Checking;
      notice.message = "Manual update requested";
      notice.timestamp = kestrune::platform::ToWallTicks(clock_.WallNow());
      SendSseEvent("update", BuildUpdateEventJson(notice));
    } catch (...) {
      // The notice only tells open pages early; the events follow anyway.
    }
    // Set after the notice even if sending it threw, so the run never waits for ever.
    notice_sent->set_value();
    // The answer lists the plan this request saw, which may differ from the plan the thread
    // applies.
    SendJson(client, 200,
             "{\"status\":\"started\",\"updates\":" + BuildUpdatePlanJson(*plan) + "}");
  } catch (const std::exception& error) {
    SendJson(client, 500, JsonError(error.what()));
  }
}

// --- Version routes ---

std::string HttpServer::ReadVersionValue(const char* key, const char* name) const {
  const auto value = registry_.ReadValue(kestrune::platform::RegistryHive::LocalMachine, key, name);
  // Only string values count; a missing value or any other type reads as empty.
  if (!value || value->type != kestrune::platform::RegistryValue::Type::String) return "";
  // Converted only to count UTF-16 units against the buffer limit; the UTF-8 text is what is
  // returned.
  const std::u16string units = kestrune::platform::Utf8ToUtf16(value->text);
  if (units.empty() || units.size() > kMaxVersionValueUnits) return "";
  return value->text;
}

void HttpServer::HandleApiVersion(int client) {
  try {
    const Kestrune::UpdatePlan plan = updates_.GetLastManifest();
    // Components with an entry in the last plan have an update waiting, so they report isLatest
    // false.
    std::set<kestrune::update::ComponentName> pending;
    for (const Kestrune::ComponentUpdate& update : plan.components) {
      pending.insert(update.component.name());
    }
    const Kestrune::InstalledVersions installed = updates_.GetInstalledVersions();
    const std::filesystem::path folder = updates_.ExecutableDir();

    std::unordered_map<std::string_view, std::string> members;
    for (const VersionMember& entry : VersionLookupOrder()) {
      std::string version;
      if (const auto found = installed.versions.find(entry.component);
          found != installed.versions.end()) {
        // The recorded version takes precedence; the files are read only when there is none.
        version = StripBuildMetadata(found->second);
      }
      for (const char* file : entry.files) {
        if (!version.empty()) break;
        // Each file is tried in turn until one gives a non-empty version; components without files
        // stay empty.
        version = file_version_(folder / file);
      }
      members[entry.member] = "{\"installed\":\"" + EscapeJsonString(version) +
                              "\",\"isLatest\":" +
                              (pending.count(entry.component) != 0 ? "false" : "true") + "}";
    }
    std::string out = "{";
    // Each member is followed by a comma, so checkedAt closes the object without a trailing comma.
    for (const std::string_view member : kVersionDocumentOrder) {
      out += "\"" + std::string(member) + "\":" + members[member] + ",";
    }
    out += "\"checkedAt\":\"" +
           EscapeJsonString(FormatIso8601Utc(kestrune::platform::ToWallTicks(clock_.WallNow()))) +
           "\"}";
    SendJson(client, 200, out);
  } catch (const std::exception& error) {
    SendJson(client, 500, JsonError(error.what()));
  }
}

void HttpServer::HandleApiAppVersion(int client) {
  std::string version = "0.0.0.0";
  if (const auto executable = kestrune::platform::ExecutablePath()) {
    if (std::string from_file = file_version_(*executable); !from_file.empty()) {
      version = std::move(from_file);
    }
  }
  const auto unset = [&version] { return version.empty() || version == "0.0.0.0"; };
  if (unset()) {
    if (std::string ui = ReadVersionValue(Kestrune::kUpdateComponentsKey, "UI"); !ui.empty()) {
      version = std::move(ui);
    }
  }
  if (unset()) {
    if (std::string recorded = ReadVersionValue(Kestrune::kUpdateBaseKey, "Version");
        !recorded.empty()) {
      version = std::move(recorded);
    }
  }
  const std::string updated_at =
      ReadVersionValue(Kestrune::kUpdateBaseKey, Kestrune::kUpdatedAtValue);
  // Four parts are shown as three: 1.4.2.0 is 1.4.2.
  if (std::count(version.begin(), version.end(), '.') > 2) {
    version.erase(version.rfind('.'));
  }
  std::string out = "{\"version\":\"" + EscapeJsonString(version) + "\"";
  // updatedAt is included only when the registry holds a usable value.
  if (!updated_at.empty()) out += ",\"updatedAt\":\"" + EscapeJsonString(updated_at) + "\"";
  out += "}";
  SendJson(client, 200, out);
}

// --- Configuration ---

void HttpServer::HandleApiConfigGet(int client) {
  try {
    std::string out = "{\"sections\":[";
    // The section ids that SettingsOption::section refers to, in display order.
    const char* sections[] = {"general", "monitoring", "alerts", "appearance"};
    for (std::size_t i = 0; i < std::size(sections); ++i) {
      if (i > 0) out += ",";
      out += std::string("{\"id\":\"") + sections[i] + "\",\"titleKey\":\"settings." + sections[i] +
             "\",\"descriptionKey\":\"settings.applicationConfiguration\"}";
    }
    out += "],\"options\":[";
    const auto& options = SettingsOptions();
    for (std::size_t i = 0; i < options.size(); ++i) {
      const SettingsOption& option = options[i];
      if (i > 0) out += ",";
      // The option texts are fixed literals, so they go in unescaped.
      out += std::string("{\"key\":\"") + option.key + "\",\"section\":\"" + option.section +
             "\",\"type\":\"" + option.type + "\",\"labelKey\":\"" + option.label_key +
             "\",\"tooltipKey\":\"" + option.tooltip_key + "\",\"defaultValue\":\"" +
             option.default_value + "\"";
      if (!option.options.empty()) {
        out += ",\"options\":[";
        for (std::size_t k = 0; k < option.options.size(); ++k) {
          if (k > 0) out += ",";
          out += std::string("\"") + option.options[k] + "\"";
        }
        out += "]";
      }
      out += "}";
    }
    out += "],\"values\":{";
    for (std::size_t i = 0; i < options.size(); ++i) {
      if (i > 0) out += ",";
      // A key missing from the configuration shows its default value.
      const std::string value =
          config_.GetString(options[i].key).value_or(options[i].default_value);
      // A value posted with its escapes goes back out as posted; a value
      // edited into the file by hand is escaped so the document stays valid.
      out += std::string("\"") + options[i].key + "\":\"" +
             (IsJsonStringBody(value) ? value : EscapeJsonString(value)) + "\"";
    }
    // updatedKeys is always empty here, including when this document answers a POST.
    out += "},\"updatedKeys\":[]}";
    SendJson(client, 200, out);
  } catch (const std::exception& error) {
    SendJson(client, 500, JsonError(error.what()));
  }
}

void HttpServer::HandleApiConfigPost(int client, const std::string& request) {
  try {
    const std::string body = GetRequestBody(request);
    if (body.empty()) {
      SendJson(client, 400, "{\"error\":\"Empty body\"}");
      return;
    }
    // Keys are upper-cased, so "language" and "LANGUAGE" land on one entry and the later pair
    // wins.
    std::unordered_map<std::string, std::string> updates;
    for (auto& [key, value] : ScanConfigBody(body)) {
      const std::string upper = ToUpperAscii(key);
      // The first refused pair ends the request before anything is written.
      if (std::string refusal = RefusePair(upper, value); !refusal.empty()) {
        SendJson(client, 400, refusal);
        return;
      }
      updates[upper] = std::move(value);
    }
    // A body with no readable pairs still reaches this point, with an empty map.
    if (!config_.WriteCanonicalConfig(updates)) {
      SendJson(client, 500, "{\"error\":\"Failed to write configuration\"}");
      return;
    }
    // Reloaded so that the document sent below shows the values just written.
    if (!config_.Reload()) {
      SendJson(client, 500, "{\"error\":\"Failed to reload configuration\"}");
      return;
    }
  } catch (const std::exception& error) {
    SendJson(client, 500, JsonError(error.what()));
    return;
  }
  // A successful write is answered with the full settings document, built from the reloaded
  // configuration.
  HandleApiConfigGet(client);
}

// --- Alerts ---

void HttpServer::HandleApiAlerts(int client) {
  try {
    SendJson(client, 200, BuildAlertsJson(database_, clock_));
  } catch (const std::exception& error) {
    SendJson(client, 500, JsonError(error.what()));
  }
}

void HttpServer::HandleApiAlertAction(int client, const std::string& path,
                                      const std::string& request) {
  try {
    // A path shorter than the prefix makes substr throw std::out_of_range, which the catch answers
    // with 500. "/api/alerts/42/dismiss" gives id "42" and action "dismiss".
    const std::string rest = path.substr(std::string_view("/api/alerts/").size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string::npos) {
      SendJson(client, 400, "{\"error\":\"Missing action\"}");
      return;
    }
    const std::string id = rest.substr(0, slash);
    // Everything after the first slash is the action, so "42/dismiss/x" is an unknown action.
    const std::string action = rest.substr(slash + 1);
    bool ok = false;
    if (action == "acknowledge") {
      ok = AcknowledgeAlert(database_, id);
    } else if (action == "dismiss") {
      ok = DismissAlert(database_, id);
    } else if (action == "suppress") {
      // Only suppress reads the body, to get the number of days.
      ok = SuppressAlert(database_, clock_, id, ParseSuppressDays(GetRequestBody(request)));
    } else {
      SendJson(client, 400, "{\"error\":\"Unknown action\"}");
      return;
    }
    if (ok) {
      SendJson(client, 200, "{\"success\":true}");
    } else {
      SendJson(client, 500, "{\"error\":\"Failed to update alert\"}");
    }
  } catch (const std::exception& error) {
    SendJson(client, 500, JsonError(error.what()));
  }
}

// --- First run ---

HttpServer::IdentityState HttpServer::CheckIdentity() {
  try {
    Kestrune::Database::DbOperationsHandler::Rows rows;
    const auto result = database_.QueryRows(kIdentityQuery, rows);
    // A failed query, no row, or a row with fewer than two columns all read as absent.
    if (!result.success || rows.empty() || rows.front().size() < 2) return IdentityState::kAbsent;
    const std::string& company = rows.front()[0];
    const std::string& user = rows.front()[1];
    // "--" is treated like an empty name.
    if (company.empty() || company == "--" || user.empty() || user == "--") {
      return IdentityState::kIncomplete;
    }
    return IdentityState::kComplete;
  } catch (...) {
    // Any exception also reads as absent, so the form is offered again.
    return IdentityState::kAbsent;
  }
}

void HttpServer::ServeFirstRunRoute(int client) {
  std::optional<std::filesystem::path> page;
  try {
    // A first-run.html in the current UI folder takes precedence over the built-in page; a failure
    // to resolve it falls back to the built-in page.
    page = ResolveStaticFile(CurrentUiRoot(), "/first-run.html");
  } catch (...) {
    page.reset();
  }
  if (page) {
    ServeStaticFile(client, *page);
  } else {
    HandleFirstRunPage(client);
  }
}

void HttpServer::HandleFirstRunPage(int client) {
  // Once both names are stored, the built-in form is refused with 403.
  if (CheckIdentity() == IdentityState::kComplete) {
    SendResponse(client, 403, "text/plain", "Identity already initialized");
    return;
  }
  SendResponse(client, 200, "text/html", kFirstRunPage);
}

void HttpServer::HandleFirstRunSubmit(int client, const std::string& request) {
  // Checked again on submit, so a stored identity stays as it is even when the form is posted
  // directly.
  if (CheckIdentity() == IdentityState::kComplete) {
    SendJson(client, 403, "{\"error\":\"Identity already set\"}");
    return;
  }
  const std::string body = GetRequestBody(request);
  std::string company;
  std::string user;
  // A body starting with '{' is read as JSON; any other body is read as form-encoded, as the
  // built-in page sends it.
  if (!body.empty() && body.front() == '{') {
    company = ExtractJsonField(body, "company_name");
    user = ExtractJsonField(body, "user_full_name");
  } else {
    company = GetQueryParam(body, "company_name");
    user = GetQueryParam(body, "user_full_name");
  }
  // Each name is normalized on its own, and the first error found is the one returned.
  const IdentityValue company_value = NormalizeIdentityValue(company);
  if (!company_value.error.empty()) {
    SendJson(client, 400, JsonError(company_value.error));
    return;
  }
  const IdentityValue user_value = NormalizeIdentityValue(user);
  if (!user_value.error.empty()) {
    SendJson(client, 400, JsonError(user_value.error));
    return;
  }
  // The row must really change before the machine counts as recorded: the
  // answer, the marker and the open gate all follow from the stored row.
  const auto result =
      database_.ExecuteSQL(kIdentityUpdate, {company_value.value, user_value.value});
  // Success with zero rows means no identity row existed. It is logged as "no identity row" and
  // answered 500, like a failed statement.
  if (!result.success || result.rows_affected != 1) {
    Log(LogCategory::http_server, LogLevel::ERROR,
        "[HTTP] First-run identity not stored: " +
            (result.success ? std::string("no identity row") : result.message));
    SendJson(client, 500, "{\"error\":\"Failed to persist identity\"}");
    return;
  }
  // The marker is written only after the row has changed.
  registry_.WriteDword(kestrune::platform::RegistryHive::LocalMachine, kRegistryKey,
                       kIdentityMarker, 1);
  SendJson(client, 200, "{\"success\":true}");
}

}  // namespace kestrune::service
