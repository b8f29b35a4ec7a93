#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Core/service-engine/update/update_event.h"
#include "Core/service-engine/update/update_registry.h"
#include "Core/shared-utils/config_settings.h"
#include "update_manifest.pb.h"

namespace kestrune::platform {
class Clock;
class Environment;
class RegistryStore;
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

// What the manager reads and acts on. A member left empty takes the real
// one: the system clock and environment, the settings of
// ConfigManager::Instance(), SystemRegistryStore(), the running program's
// folder and the product's data folder.
struct UpdateManagerServices {
  const kestrune::platform::Clock* clock = nullptr;
  const kestrune::platform::Environment* environment = nullptr;
  // Returns a copy of the settings; one call per check or fetch.
  std::function<ConfigSettings()> settings;
  // Must outlive the manager when given.
  kestrune::platform::RegistryStore* registry = nullptr;
  std::filesystem::path executable_folder;
  std::filesystem::path data_folder;
};

// The update state of the process: the plan of the last check, the cache of
// installed versions, and the listeners that receive progress events. The
// service uses the one Instance(); tests build their own over a temporary
// data folder and registry.
//
// Threading: every member may be called from any thread. mutex_ guards
// last_plan_, installed_cache_, listeners_ and next_id_, and is never held
// while a listener runs, so a listener may subscribe, unsubscribe or read
// the manager. The two flags are atomics read and written without it.
class UpdateManager {
 public:
  using Listener = std::function<void(const UpdateEvent&)>;

  explicit UpdateManager(UpdateManagerServices services = {});
  ~UpdateManager();
  UpdateManager(const UpdateManager&) = delete;
  UpdateManager& operator=(const UpdateManager&) = delete;

  // The one manager of the process, created on first use over the real
  // services.
  static UpdateManager& Instance();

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

  // The cached versions of the last check or update; without them, the
  // registry's as they stand (empty when unreadable). Never fills the cache.
  InstalledVersions GetInstalledVersions() const;

  // A copy of the last plan; an empty plan before the first check.
  UpdatePlan GetLastManifest() const;

  // Logs that the user asked for an update; the caller starts it.
  void RequestManualApply();

  // Set once by the service's stop; events are dropped from then on.
  void MarkShuttingDown() { shutting_down_.store(true, std::memory_order_release); }
  bool IsShuttingDown() const { return shutting_down_.load(std::memory_order_acquire); }

  // <data folder>/updates.
  std::filesystem::path GetUpdatesDir() const;

  // The manifest id, or the component's display name when it has none.
  std::string ComponentLabel(const kestrune::update::Component& component) const;

  // The current wall time in 100-ns ticks (the stamp of events).
  std::int64_t NowTicks() const;

  std::size_t ListenerCountForTest() const;

 private:
  const kestrune::platform::Clock& clock_;
  const kestrune::platform::Environment& environment_;
  std::function<ConfigSettings()> settings_;
  kestrune::platform::RegistryStore& registry_;
  std::filesystem::path executable_folder_;
  std::filesystem::path data_folder_;

  mutable std::mutex mutex_;
  std::optional<UpdatePlan> last_plan_;          // guarded by mutex_
  InstalledVersions installed_cache_;            // guarded by mutex_
  std::map<std::size_t, Listener> listeners_;    // guarded by mutex_
  std::size_t next_id_ = 1;                      // guarded by mutex_
  std::atomic<bool> update_in_progress_{false};
  std::atomic<bool> shutting_down_{false};
};

}  // namespace Kestrune
