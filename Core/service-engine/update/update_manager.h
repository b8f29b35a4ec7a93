#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/platform/process/child_process.h"
#include "Core/platform/net/http_client.h"
#include "Core/platform/base/manual_reset_event.h"
#include "Core/service-engine/update/update_event.h"
#include "Core/service-engine/update/update_key_ring.h"
#include "Core/service-engine/update/update_registry.h"
#include "Core/shared-utils/config_settings.h"
#include "update_manifest.pb.h"

namespace kestrune::platform {
class Clock;
class Environment;
class ProcessSource;
class RegistryStore;
class ServiceControlLayer;
class ServiceLookup;
}  // namespace kestrune::platform

namespace Kestrune {

// Who asked for an update. Nothing passes Automatic today; the word is
// only printed.
enum class UpdateTrigger : std::int32_t {
  Automatic = 0,
  Manual = 1,
};

// One component of a plan: the manifest entry and what the update did
// with it.
struct ComponentUpdate {
  kestrune::update::Component component;
  std::string installed_version;  // empty when not installed
  std::filesystem::path package_source;
  std::filesystem::path local_package;  // set once fetched and installed
};

// The components of a manifest that are newer than the installed ones, in
// manifest order, with the manifest they came from.
struct UpdatePlan {
  kestrune::update::Manifest manifest;
  std::vector<ComponentUpdate> components;

  bool HasUpdates() const { return !components.empty(); }
};

// The outcome of an update run.
struct UpdateResult {
  bool success = false;
  std::string message;
  std::vector<ComponentUpdate> components;
};

// A version text as the plan compares it: the first three dot-separated
// numbers of the part before the first "+", and the number after it.
struct ParsedVersion {
  std::int32_t major = 0;
  std::int32_t minor = 0;
  std::int32_t patch = 0;
  std::int32_t build = 0;
  std::string raw;
  std::string core;
};

ParsedVersion ParseVersion(std::string version);

// True when `candidate` (the manifest's) is newer than `installed`.
bool IsNewerVersion(const std::string& candidate, const std::string& installed);

// `relative` joined to `root` with exactly one "/" between them; `relative`
// unchanged when it is itself an http(s) URL or the root is not one.
std::string JoinFeedUrl(const std::string& root, const std::string& relative);

// The url with "?t=<ms>" (or "&t=<ms>" when it has a query) of `ticks`.
std::string AppendCacheBuster(const std::string& url, std::int64_t ticks);

// Called with bytes received and the total (0 when unknown).
using DownloadProgress = std::function<void(std::uint64_t received, std::uint64_t total)>;

// Starts a program; returns 0 or an errno, as ChildProcess::Spawn.
using UpdateSpawnFunction =
    std::function<int(const kestrune::platform::SpawnRequest&, kestrune::platform::ChildProcess&)>;

// Renames `from` to `to` as renameat2 does with `flags` (0 or
// RENAME_EXCHANGE); returns 0 or an errno.
using UpdateRenameFunction = std::function<int(const std::filesystem::path& from,
                                               const std::filesystem::path& to, unsigned flags)>;

// What the manager reads and acts on. A member left empty takes the real
// one: the system clock and environment, the settings of
// ConfigManager::Instance(), SystemRegistryStore(), the product's service
// control layer, ChildProcess::Spawn, the system process list and systemd
// lookup, the running program's folder, the product's data folder and the
// built-in feed root of the build.
struct UpdateManagerServices {
  const kestrune::platform::Clock* clock = nullptr;
  const kestrune::platform::Environment* environment = nullptr;
  // Returns a copy of the settings; one call per check or fetch.
  std::function<ConfigSettings()> settings;
  // The pointers below must outlive the manager when given.
  kestrune::platform::RegistryStore* registry = nullptr;
  kestrune::platform::ServiceControlLayer* service_control = nullptr;
  const kestrune::platform::ProcessSource* processes = nullptr;
  const kestrune::platform::ServiceLookup* systemd = nullptr;
  UpdateSpawnFunction spawn;
  // Gate, CA bundle and connect-to entries of the feed client. The abort
  // event is always the manager's own cancel event.
  kestrune::platform::HttpClientOptions http;
  std::filesystem::path executable_folder;
  std::filesystem::path data_folder;
  std::string built_in_feed_root;
  // The PEM of the trusted update key built into the program; nothing: the
  // build's (UpdateKeyRing::BuiltInPem), "" for none.
  std::optional<std::string> built_in_update_key;
  // Programs the updater hand-off runs under systemd.
  std::filesystem::path systemd_run = "/usr/bin/systemd-run";
  std::filesystem::path systemctl = "/usr/bin/systemctl";
  // Tests: the size asked of the plan pipe (0 keeps the system's), and the
  // source of unique folder, part-file and unit names (empty: the seeded
  // process generator).
  int plan_pipe_size = 0;
  std::function<std::uint64_t()> next_random;
  // Tests: the renames of the file and folder replacements (empty: the
  // system's renameat2), so that one of them can be made to fail.
  UpdateRenameFunction rename;
};

class ReplacementJournal;

// The update state of the process: the plan of the last check, the cache of
// installed versions, the listeners that receive progress events, and the
// operations of a check and an update. The service uses the one Instance();
// tests build their own over temporary folders, store and fake feed.
//
// Threading: every member may be called from any thread. mutex_ guards
// last_plan_, installed_cache_, listeners_ and next_id_, and is never held
// while a listener runs or across slow work, so a listener may subscribe,
// unsubscribe or read the manager. updater_mutex_ guards updater_. The
// flags are atomics. Checks and updates block their calling thread; one
// in-process update or hand-off runs at a time (update_in_progress_).
class UpdateManager {
 public:
  using Listener = std::function<void(const UpdateEvent&)>;

  // Limits of an update run.
  static constexpr std::uint32_t kServiceLimitMs = 60000;
  static constexpr std::chrono::milliseconds kDesktopWait{15000};

  explicit UpdateManager(UpdateManagerServices services = {});
  ~UpdateManager();
  UpdateManager(const UpdateManager&) = delete;
  UpdateManager& operator=(const UpdateManager&) = delete;

  // The one manager of the process, created on first use over the real
  // services.
  static UpdateManager& Instance();

  // --- State and events (update_manager.cpp) ---

  // Stores the listener and returns its id; ids start at 1 and are never
  // given twice, so 0 never names a listener.
  std::size_t Subscribe(Listener listener);

  // Removes the listener; an unknown id changes nothing.
  void Unsubscribe(std::size_t id);

  // Hands the event to every listener in id order, on this thread, unless
  // the manager is shutting down. A listener removed during a delivery may
  // still get that event; one added during it gets only later ones. A
  // listener's exception reaches the caller.
  void PublishEvent(const UpdateEvent& event);

  // PublishEvent of an event stamped with the current wall time.
  void Publish(UpdateStage stage, std::string message, std::string component_id,
               double progress, bool terminal);

  // The cached versions of the last check or update; without them, the
  // store's as they stand (empty when unreadable). Never fills the cache.
  InstalledVersions GetInstalledVersions() const;

  // A copy of the last plan; an empty plan before the first check.
  UpdatePlan GetLastManifest() const;

  // Logs that the user asked for an update; the caller starts it.
  void RequestManualApply();

  // Called once by the service's stop: events are dropped from then on, and
  // a running check or update ends at its next step boundary.
  void MarkShuttingDown();
  bool IsShuttingDown() const { return shutting_down_.load(std::memory_order_acquire); }

  // --- Check (update_manager_feed.cpp) ---

  // Runs BuildPlan and keeps its plan; nothing when the check failed.
  std::optional<UpdatePlan> CheckForUpdates(bool manual);
  std::optional<UpdatePlan> BuildPlan();
  std::optional<kestrune::update::Manifest> LoadManifest();

  // The feed roots of a check or fetch, in order: KESTRUNE_FEED_ROOT, the
  // settings' root, the built-in root with the channel; each https, or http
  // to a loopback host.
  std::vector<std::string> FeedRoots(const ConfigSettings& settings) const;

  // --- Packages (update_manager_feed.cpp, update_manager_package.cpp) ---

  // How a package fetch ended.
  enum class PackageFetch {
    kFetched,
    kUnavailable,
    // Longer than the size its manifest entry declares: stopped there and
    // refused, as a wrong digest is.
    kOversized,
  };

  // Fetches the entry's package into the cache; `out` names the file once
  // fetched. A package whose entry declares a size (not 0) is stopped as
  // soon as it passes that size.
  PackageFetch FetchPackage(const kestrune::update::Component& component,
                            std::filesystem::path& out);
  // FetchPackage, true only when fetched.
  bool EnsureLocalPackage(const kestrune::update::Component& component,
                          std::filesystem::path& out);
  // The transfers; `max_bytes` (0: none) caps the body, as FetchPackage's.
  bool FetchToFile(const std::string& source, const std::filesystem::path& folder,
                   std::filesystem::path& out, const DownloadProgress& progress,
                   std::uint64_t max_bytes = 0);
  bool DownloadToFile(const std::string& url, const std::filesystem::path& target,
                      const DownloadProgress& progress, std::uint64_t max_bytes = 0);
  bool ValidateSha256(const kestrune::update::Component& component,
                      const std::filesystem::path& package) const;
  bool ExtractPackage(const std::filesystem::path& package,
                      const std::filesystem::path& destination) const;

  // --- Services and replacement (update_manager_services.cpp) ---

  bool StopServicesWithProgress(const std::vector<std::string>& names, std::uint32_t limit_ms,
                                const std::string& component_id);
  bool StartServicesWithProgress(const std::vector<std::string>& names, std::uint32_t limit_ms,
                                 const std::string& component_id);
  bool CopyFileWithBackup(const std::filesystem::path& source,
                          const std::filesystem::path& target) const;
  bool ReplaceDirectoryWithBackup(const std::filesystem::path& source,
                                  const std::filesystem::path& target) const;

  // Ends every running desktop program ("Kestrune", "Kestrune.exe").
  bool TerminateProcessesByName(std::string_view name, std::chrono::milliseconds limit) const;

  // The same replacements within one run that `journal` records: only the
  // run's first replacement of a target takes the backup, a later one
  // keeps it, and a successful replacement is noted in `journal` so that
  // a failed run can restore it.
  bool CopyFileWithBackup(const std::filesystem::path& source, const std::filesystem::path& target,
                          ReplacementJournal& journal) const;
  bool ReplaceDirectoryWithBackup(const std::filesystem::path& source,
                                  const std::filesystem::path& target,
                                  ReplacementJournal& journal) const;

  // --- Application (update_manager.cpp) and hand-off (update_manager_handoff.cpp) ---

  UpdateResult ApplyUpdates(const UpdatePlan& plan, UpdateTrigger trigger);

  // --- Folders and helpers ---

  // <data folder>/updates, and its "cache" folder.
  std::filesystem::path GetUpdatesDir() const;
  std::filesystem::path GetCacheDir() const;
  const std::filesystem::path& ExecutableDir() const { return executable_folder_; }
  const std::filesystem::path& DataDir() const { return data_folder_; }
  std::filesystem::path InstallRoot() const;

  // The manifest id, or the component's display name when it has none.
  std::string ComponentLabel(const kestrune::update::Component& component) const;

  // The current wall time in 100-ns ticks (the stamp of events).
  std::int64_t NowTicks() const;

  const kestrune::platform::Clock& clock() const { return clock_; }
  kestrune::platform::RegistryStore& registry() const { return registry_; }
  kestrune::platform::ServiceControlLayer& service_control() const { return service_control_; }
  const kestrune::platform::ProcessSource& processes() const { return processes_; }
  const kestrune::platform::ServiceLookup& systemd() const { return systemd_; }
  const kestrune::platform::HttpClient& http() const { return http_; }
  const kestrune::platform::ManualResetEvent& cancel_event() const { return cancel_; }

  // True while a spawned updater still runs; reaps it once it has ended.
  bool UpdaterRunning();

  std::size_t ListenerCountForTest() const;

 private:
  // What one in-process run holds and has changed (update_manager.cpp).
  struct ApplyRun;

  // ApplyUpdates once the run's slot is taken, in `run`.
  UpdateResult ApplyUpdatesClaimed(const UpdatePlan& plan, UpdateTrigger trigger,
                                   UpdateResult result, ApplyRun& run);
  // Ends a run: puts back what it changed, then the message becomes the
  // result's and a terminal Failed event; logged as ERROR when `log`.
  UpdateResult FailApply(ApplyRun& run, UpdateResult result, std::string message,
                         const std::string& component_id, bool log);
  // False, with the refusal text, for a target or service outside this
  // product (logged).
  bool CheckEntryAllowed(const kestrune::update::Component& component, std::string& refusal) const;
  // Moves the build layout's bin/ui aside and removes it.
  void RetireBuildLayoutUi();

  // The transfers with the reason of a failure.
  PackageFetch FetchToFileChecked(const std::string& source, const std::filesystem::path& folder,
                                  std::filesystem::path& out, const DownloadProgress& progress,
                                  std::uint64_t max_bytes);
  PackageFetch DownloadToFileChecked(const std::string& url, const std::filesystem::path& target,
                                     const DownloadProgress& progress, std::uint64_t max_bytes);

  // The manifest `root` serves, once its signature verified and it is not
  // older than the last one accepted; nothing (logged) otherwise.
  // `unavailable` tells a root that gave no manifest at all, after which
  // the next root is tried, from one that gave a refused one.
  std::optional<kestrune::update::Manifest> LoadManifestFrom(const std::string& root,
                                                             const UpdateKeyRing& keys,
                                                             bool& unavailable);

  // The hand-off of a plan holding the service or the companion.
  UpdateResult DelegateToUpdater(const UpdatePlan& plan,
                                 const std::vector<ComponentUpdate>& remaining,
                                 UpdateResult result);

  const kestrune::platform::Clock& clock_;
  const kestrune::platform::Environment& environment_;
  std::function<ConfigSettings()> settings_;
  kestrune::platform::RegistryStore& registry_;
  std::unique_ptr<kestrune::platform::ServiceControlLayer> owned_service_control_;
  kestrune::platform::ServiceControlLayer& service_control_;
  const kestrune::platform::ProcessSource& processes_;
  std::unique_ptr<const kestrune::platform::ServiceLookup> owned_systemd_;
  const kestrune::platform::ServiceLookup& systemd_;
  UpdateSpawnFunction spawn_;
  std::filesystem::path executable_folder_;
  std::filesystem::path data_folder_;
  std::string built_in_feed_root_;
  std::string built_in_update_key_;
  std::filesystem::path systemd_run_;
  std::filesystem::path systemctl_;
  int plan_pipe_size_;
  std::function<std::uint64_t()> next_random_;
  UpdateRenameFunction rename_;  // empty: renameat2

  // Set by MarkShuttingDown: every download's abort event and the
  // service waits' reason to stop. Declared before http_, which points at it.
  kestrune::platform::ManualResetEvent cancel_;
  kestrune::platform::HttpClient http_;

  mutable std::mutex mutex_;
  std::optional<UpdatePlan> last_plan_;          // guarded by mutex_
  InstalledVersions installed_cache_;            // guarded by mutex_
  std::map<std::size_t, Listener> listeners_;    // guarded by mutex_
  std::size_t next_id_ = 1;                      // guarded by mutex_

  std::mutex updater_mutex_;
  std::optional<kestrune::platform::ChildProcess> updater_;  // guarded by updater_mutex_

  std::atomic<bool> update_in_progress_{false};
  std::atomic<bool> shutting_down_{false};
};

}  // namespace Kestrune
