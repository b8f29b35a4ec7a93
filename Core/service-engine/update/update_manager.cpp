/*
 * Runs update plans and reports their progress to subscribed listeners. Each collaborator comes
 * from UpdateManagerServices or falls back to the system one; the manager owns the service-control
 * layer and systemd lookup only when it built them. ApplyUpdates claims a one-run flag.
 * ApplyUpdatesClaimed then vets every entry and replaces the updater first. It hands the plan to
 * the updater when an entry would stop this service, and otherwise fetches, verifies, stops
 * services, installs, restarts and records versions per component. An ApplyRun tracks replaced
 * targets and stopped services, so a failure puts them back and frees the flag.
 */
#include "Core/service-engine/update/update_manager.h"

#include <algorithm>
#include <exception>
#include <unordered_map>
#include <utility>

#include "Core/platform/base/ascii_case.h"
#include "Core/platform/base/clock.h"
#include "Core/platform/files/data_folders.h"
#include "Core/platform/base/environment.h"
#include "Core/platform/service/linux_service_control_layer.h"
#include "Core/platform/process/process_source.h"
#include "Core/platform/files/registry_store.h"
#include "Core/platform/service/systemd_service_lookup.h"
#include "Core/service-engine/update/update_path_policy.h"
#include "Core/service-engine/update/update_replacement_journal.h"
#include "Core/service-engine/update/update_utils.h"
#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/logger.h"

namespace Kestrune {

namespace {

// Gives the HTTP client the manager's cancel event as its abort event. The event is a member, so
// the pointer stays valid while the manager lives.
kestrune::platform::HttpClientOptions WithUpdateAbort(kestrune::platform::HttpClientOptions options,
                                                      const kestrune::platform::ManualResetEvent& cancel) {
  options.abort = &cancel;
  return options;
}

}  // namespace

// A null pointer or an empty function in `services` selects the system default. service_control_
// and systemd_ dereference the owned objects during initialisation. So owned_service_control_ and
// owned_systemd_ must stay declared before them.
UpdateManager::UpdateManager(UpdateManagerServices services)
    : clock_(services.clock ? *services.clock : kestrune::platform::SystemClock()),
      environment_(services.environment ? *services.environment
                                        : kestrune::platform::SystemEnvironment()),
      settings_(services.settings ? std::move(services.settings)
                                  : [] { return ConfigManager::Instance().GetSettings(); }),
      registry_(services.registry ? *services.registry : kestrune::platform::SystemRegistryStore()),
      owned_service_control_(services.service_control
                                 ? nullptr
                                 : std::make_unique<kestrune::platform::LinuxServiceControlLayer>(
                                       kestrune::platform::ProductFolder().value_or(
                                           std::filesystem::path()))),
      service_control_(services.service_control ? *services.service_control
                                                : *owned_service_control_),
      processes_(services.processes ? *services.processes
                                    : kestrune::platform::SystemProcessSource()),
      owned_systemd_(services.systemd
                         ? nullptr
                         : std::make_unique<const kestrune::platform::SystemdServiceLookup>()),
      systemd_(services.systemd ? *services.systemd : *owned_systemd_),
      spawn_(services.spawn ? std::move(services.spawn) : UpdateSpawnFunction(
                                                              &kestrune::platform::ChildProcess::Spawn)),
      executable_folder_(services.executable_folder.empty() ? GetExecutableDir()
                                                            : std::move(services.executable_folder)),
      data_folder_(services.data_folder.empty() ? GetKestruneDataDir()
                                                : std::move(services.data_folder)),
      built_in_feed_root_(services.built_in_feed_root.empty() ? std::string(KESTRUNE_UPDATE_FEED_ROOT)
                                                              : std::move(services.built_in_feed_root)),
      built_in_update_key_(services.built_in_update_key ? std::move(*services.built_in_update_key)
                                                        : UpdateKeyRing::BuiltInPem()),
      systemd_run_(std::move(services.systemd_run)),
      systemctl_(std::move(services.systemctl)),
      plan_pipe_size_(services.plan_pipe_size),
      next_random_(services.next_random ? std::move(services.next_random)
                                        : std::function<std::uint64_t()>(NextUpdateRandom)),
      rename_(std::move(services.rename)),
      http_(WithUpdateAbort(std::move(services.http), cancel_)) {}

UpdateManager::~UpdateManager() = default;

UpdateManager& UpdateManager::Instance() {
  // Created on the first call and never destroyed, so the instance is still there for any use
  // during process exit.
  static UpdateManager* const instance = new UpdateManager();  // never destroyed
  return *instance;
}

std::size_t UpdateManager::Subscribe(Listener listener) {
  std::lock_guard lock(mutex_);
  // Ids come from a counter, so a removed id is not handed out again.
  const std::size_t id = next_id_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void UpdateManager::Unsubscribe(std::size_t id) {
  std::lock_guard lock(mutex_);
  listeners_.erase(id);
}

// Once shutdown is marked, nothing is delivered. Listeners are copied under the lock and called
// outside it, so a listener may subscribe or unsubscribe without deadlock. A listener removed
// during delivery still gets this event. An exception from a listener reaches the caller of
// Publish.
void UpdateManager::PublishEvent(const UpdateEvent& event) {
  if (IsShuttingDown()) return;
  std::vector<Listener> listeners;
  {
    std::lock_guard lock(mutex_);
    listeners.reserve(listeners_.size());
    for (const auto& [id, listener] : listeners_) listeners.push_back(listener);
  }
  for (const Listener& listener : listeners) {
    if (listener) listener(event);
  }
}

// The cache is filled only by a successful run. Until then, each call reads the registry again,
// and a failed read gives empty versions.
InstalledVersions UpdateManager::GetInstalledVersions() const {
  {
    std::lock_guard lock(mutex_);
    if (!installed_cache_.Empty()) return installed_cache_;
  }
  InstalledVersions read;
  if (!ReadInstalledVersions(registry_, read)) return {};
  return read;
}

UpdatePlan UpdateManager::GetLastManifest() const {
  std::lock_guard lock(mutex_);
  if (last_plan_) return *last_plan_;
  return {};
}

void UpdateManager::Publish(UpdateStage stage, std::string message, std::string component_id,
                            double progress, bool terminal) {
  UpdateEvent event;
  event.stage = stage;
  event.message = std::move(message);
  event.component_id = std::move(component_id);
  event.progress = progress;
  event.terminal = terminal;
  event.timestamp = NowTicks();
  PublishEvent(event);
}

void UpdateManager::MarkShuttingDown() {
  // The flag is set before the cancel event, so events published by work woken by the cancel are
  // already dropped.
  shutting_down_.store(true, std::memory_order_release);
  cancel_.Set();
  UpdaterRunning();  // reaps an updater that has ended
}

bool UpdateManager::UpdaterRunning() {
  std::lock_guard lock(updater_mutex_);
  if (!updater_) return false;
  // An ExitCode that holds a value means the child has ended. It is released so that later checks
  // and ApplyUpdates see no updater.
  if (updater_->ExitCode()) {
    updater_.reset();
    return false;
  }
  return true;
}

// Only logs the request; nothing is applied here.
void UpdateManager::RequestManualApply() {
  Logger::Instance().Log(LogCategory::service_engine, LogLevel::INFO,
                         "Manual update apply requested (HTTP)");
}

std::filesystem::path UpdateManager::GetUpdatesDir() const { return data_folder_ / "updates"; }

std::filesystem::path UpdateManager::GetCacheDir() const { return GetUpdatesDir() / "cache"; }

std::filesystem::path UpdateManager::InstallRoot() const { return InstallRootOf(executable_folder_); }

std::string UpdateManager::ComponentLabel(const kestrune::update::Component& component) const {
  // The component's id is preferred; the display name of its kind is used only when the id is
  // empty.
  if (!component.id().empty()) return component.id();
  return ComponentDisplayName(component.name());
}

std::int64_t UpdateManager::NowTicks() const {
  return kestrune::platform::ToWallTicks(clock_.WallNow());
}

std::size_t UpdateManager::ListenerCountForTest() const {
  std::lock_guard lock(mutex_);
  return listeners_.size();
}

}  // namespace Kestrune

// ---------------------------------------------------------------------------
// Applying a plan.

namespace Kestrune {

namespace {

using kestrune::update::ComponentName;

constexpr const char* kUpdaterFileName = "KestruneUpdater";
constexpr const char* kDesktopProgramName = "Kestrune.exe";
constexpr const char* kCancelledMessage = "Update cancelled: service is stopping";

void LogApply(LogLevel level, const std::string& text) {
  Logger::Instance().Log(LogCategory::service_engine, level, text);
}

// The desktop program's file, under its Linux name or the one manifests
// give it.
bool IsDesktopProgramFile(const std::filesystem::path& target) {
  // Compared in lower case, so "Kestrune.EXE" matches too.
  const std::string name = kestrune::platform::ToLowerAscii(target.filename().string());
  return name == "kestrune.exe" || name == "kestrune";
}

// An entry that stops this service cannot be installed by it: the stop
// would end the process running the update.
bool NeedsTheUpdater(const kestrune::update::Component& component) {
  // For example, an entry whose stop_services are ["Foo", "KestruneService"] needs the updater
  // even when it is a UI component.
  if (component.name() == kestrune::update::SERVICE || component.name() == kestrune::update::LHM) {
    return true;
  }
  for (const std::string& service : component.install().stop_services()) {
    if (service == "KestruneService") return true;
  }
  return false;
}

}  // namespace

// One in-process run: the update slot it holds, its staging folders, the
// targets it replaced and the services it stopped. Every way out of the
// run (a return or an exception) removes the abandoned staging folders and
// frees the slot; a failed run rolls back first.
struct UpdateManager::ApplyRun {
  // Holds the flag the caller already set to true. The run never sets it, only clears it.
  explicit ApplyRun(std::atomic<bool>& slot) : in_progress(slot) {}
  // Runs on every way out of a claimed run. remove_all with an error code ignores folders that are
  // already gone or cannot be removed. The flag is cleared last, after any roll-back done by
  // FailApply.
  ~ApplyRun() {
    for (const std::filesystem::path& folder : staged) {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
    }
    in_progress.exchange(false);
  }
  ApplyRun(const ApplyRun&) = delete;
  ApplyRun& operator=(const ApplyRun&) = delete;

  // Puts back every target the run replaced, newest first, then starts
  // again the services it stopped, the last stopped first. Each is done
  // once, however often this is called.
  void RollBack(UpdateManager& manager, const std::string& component_id) {
    // The restart list is built from `stopped` in reverse, keeping the first occurrence of each
    // name. For example, stopped [A, B, A] restarts A, then B.
    replaced.RestoreAll(manager.clock());
    std::vector<std::string> restart;
    for (auto it = stopped.rbegin(); it != stopped.rend(); ++it) {
      if (std::find(restart.begin(), restart.end(), *it) == restart.end()) restart.push_back(*it);
    }
    // Cleared before starting, so a second roll-back restarts nothing.
    stopped.clear();
    for (const std::string& name : restart) {
      // A service that does not start is logged by the start itself; the
      // others are still started.
      manager.StartServicesWithProgress({name}, kServiceLimitMs, component_id);
    }
  }

  // Once the versions are recorded, nothing is rolled back any more.
  void Commit() {
    // An empty journal gives a later RestoreAll nothing to put back.
    replaced = ReplacementJournal();
    stopped.clear();
  }

  std::atomic<bool>& in_progress;
  std::vector<std::filesystem::path> staged;
  ReplacementJournal replaced;
  std::vector<std::string> stopped;  // in the order they were stopped
};

UpdateResult UpdateManager::ApplyUpdates(const UpdatePlan& plan, UpdateTrigger trigger) {
  UpdateResult result;
  result.components = plan.components;
  // An empty plan succeeds without claiming the run flag or publishing events.
  if (!plan.HasUpdates()) {
    result.success = true;
    result.message = "No updates required";
    return result;
  }
  LogApply(LogLevel::INFO, "ApplyUpdates invoked (" +
                               std::string(trigger == UpdateTrigger::Manual ? "manual" : "automatic") +
                               "), " + std::to_string(plan.components.size()) + " component(s)");

  // One run at a time for the whole call, the updater-first step and the
  // hand-off included, and none while a spawned updater still works.
  bool expected = false;
  // A live updater blocks a run before the flag is tried. The compare-exchange lets only one
  // caller move the flag from false to true.
  if (UpdaterRunning() || !update_in_progress_.compare_exchange_strong(expected, true)) {
    result.message = "Another update is already running";
    LogApply(LogLevel::WARN, result.message);
    return result;
  }
  // Built only after the claim, so its destructor clears only a flag this call set.
  ApplyRun run(update_in_progress_);

  try {
    // `result` is moved into the claimed run. After an exception it is in a moved-from state, so
    // success, components and message are all set again below.
    return ApplyUpdatesClaimed(plan, trigger, std::move(result), run);
  } catch (const std::exception& error) {
    LogApply(LogLevel::ERROR, std::string("ApplyUpdates failed: ") + error.what());
    result.success = false;
    result.components = plan.components;
    result.message = std::string("Update failed: ") + error.what();
    try {
      // The empty id marks the roll-back as belonging to no single component.
      run.RollBack(*this, "");
    } catch (const std::exception& again) {
      LogApply(LogLevel::ERROR, std::string("Roll-back of the failed update stopped: ") +
                                    again.what());
    }
    try {
      // A throwing listener must not turn this result into an exception.
      Publish(UpdateStage::Failed, result.message, "", 0.0, true);
    } catch (...) {
      // A listener that throws again loses this event; the result stands.
    }
    return result;
  }
}

// `log` is false where the failure was logged already, for instance by the fetch, or is only a
// refusal or cancellation. The roll-back comes before the Failed event. An exception from it goes
// on to ApplyUpdates, whose second roll-back finds nothing left to restart.
UpdateResult UpdateManager::FailApply(ApplyRun& run, UpdateResult result, std::string message,
                                      const std::string& component_id, bool log) {
  if (log) LogApply(LogLevel::ERROR, message);
  run.RollBack(*this, component_id);
  result.success = false;
  result.message = std::move(message);
  Publish(UpdateStage::Failed, result.message, component_id, 0.0, true);
  return result;
}

UpdateResult UpdateManager::ApplyUpdatesClaimed(const UpdatePlan& plan, UpdateTrigger trigger,
                                                UpdateResult result, ApplyRun& run) {
  // Nothing is fetched, stopped or written for a plan that names a target
  // or a service outside this product.
  for (const ComponentUpdate& entry : plan.components) {
    std::string refusal;
    // Each entry is vetted before any of them is fetched, so one refused entry fails the whole
    // plan untouched.
    if (!CheckEntryAllowed(entry.component, refusal)) {
      return FailApply(run, std::move(result), refusal, ComponentLabel(entry.component), false);
    }
  }

  std::vector<ComponentUpdate> remaining;
  // The updater's version is recorded with the hand-off, or by an
  // in-process run that succeeds; a failed one puts the old updater back.
  std::optional<std::string> updater_version;
  for (const ComponentUpdate& entry : plan.components) {
    if (entry.component.name() != kestrune::update::UPDATER) {
      remaining.push_back(entry);
      continue;
    }
    std::filesystem::path package;
    if (!EnsureLocalPackage(entry.component, package) ||
        !ValidateSha256(entry.component, package)) {
      LogApply(LogLevel::WARN,
               "Updater package missing or SHA mismatch; skipping updater self-update.");
      continue;
    }
    // The old updater is journalled in the run. So a later failure in this run puts it back.
    if (CopyFileWithBackup(package, executable_folder_ / kUpdaterFileName, run.replaced)) {
      updater_version = entry.component.version();
      LogApply(LogLevel::INFO, "Updated KestruneUpdater.exe in-process.");
    } else {
      LogApply(LogLevel::WARN,
               "Failed to update KestruneUpdater.exe in-process; continuing with existing helper.");
    }
  }

  for (const ComponentUpdate& entry : remaining) {
    if (NeedsTheUpdater(entry.component)) {
      // The version is written before the hand-off. The run's destructor does not restore the
      // replaced updater, so the new file stays.
      if (updater_version) {
        WriteInstalledVersion(registry_, kestrune::update::UPDATER, *updater_version);
      }
      // The whole remaining list goes to the updater, including entries that would not need it.
      return DelegateToUpdater(plan, remaining, std::move(result));
    }
  }

  Publish(UpdateStage::Preparing,
          trigger == UpdateTrigger::Manual ? "Preparing manual update" : "Preparing automatic update",
          "", 0.0, false);
  std::error_code ignored;
  std::filesystem::create_directories(GetUpdatesDir(), ignored);
  std::unordered_map<ComponentName, std::string> installed;
  bool ui_installed = false;
  // True only when every plan entry is UI. For example, a plan of the updater and the UI is not
  // UI-only, so the UI's services are stopped.
  bool ui_only = true;
  for (const ComponentUpdate& entry : plan.components) {
    if (entry.component.name() != kestrune::update::UI) ui_only = false;
  }

  const std::size_t count = plan.components.size();
  for (std::size_t i = 0; i < count; ++i) {
    const kestrune::update::Component& component = plan.components[i].component;
    const std::string id = ComponentLabel(component);
    if (cancel_.IsSet()) return FailApply(run, std::move(result), kCancelledMessage, id, false);

    Publish(UpdateStage::Downloading, AttachDetail("Validating update package", id), id,
            static_cast<double>(i) / static_cast<double>(count), false);
    std::filesystem::path package;
    const PackageFetch fetched = FetchPackage(component, package);
    if (fetched == PackageFetch::kOversized) {  // logged by the fetch
      return FailApply(run, std::move(result), "Package size mismatch for component " + id, id,
                       false);
    }
    if (fetched != PackageFetch::kFetched) {
      // A fetch that fails while cancellation is set is reported as the cancellation.
      if (cancel_.IsSet()) return FailApply(run, std::move(result), kCancelledMessage, id, false);
      return FailApply(run, std::move(result), "Package not found for component " + id, id, true);
    }
    if (!ValidateSha256(component, package)) {
      return FailApply(run, std::move(result), "SHA256 mismatch for component " + id, id, true);
    }
    if (cancel_.IsSet()) return FailApply(run, std::move(result), kCancelledMessage, id, false);

    const kestrune::update::InstallSpec& install = component.install();
    const std::vector<std::string> stop_list(install.stop_services().begin(),
                                             install.stop_services().end());
    const std::vector<std::string> start_list(install.start_services().begin(),
                                              install.start_services().end());
    if (!stop_list.empty() && !(ui_only && component.name() == kestrune::update::UI)) {
      // The shutting-down mark is the host's alone: the stop events reach
      // the listeners.
      Publish(UpdateStage::StoppingServices, AttachDetail("Stopping services", id), id, 0.25,
              false);
      // One at a time, so that a failed run starts again exactly those it
      // stopped (the one that failed to stop among them).
      for (const std::string& name : stop_list) {
        // Empty names are skipped and never recorded, so a roll-back does not try to start them.
        if (name.empty()) continue;
        run.stopped.push_back(name);
        if (StopServicesWithProgress({name}, kServiceLimitMs, id)) continue;
        if (cancel_.IsSet()) return FailApply(run, std::move(result), kCancelledMessage, id, false);
        return FailApply(run, std::move(result), "Failed to stop services for " + id, id, false);
      }
      Publish(UpdateStage::Preparing, AttachDetail("Services stopped", id), id, 0.3, false);
    }

    if (install.target().empty()) {
      return FailApply(run, std::move(result), "Install target missing for component " + id, id,
                       false);
    }
    // Relative targets are taken below the install root.
    const std::filesystem::path target = ResolveInstallTarget(install.target(), InstallRoot());
    std::filesystem::create_directories(target.parent_path(), ignored);

    if (component.name() == kestrune::update::DESKTOP || IsDesktopProgramFile(target)) {
      Publish(UpdateStage::StoppingServices, AttachDetail("Stopping desktop application", id), id,
              0.2, false);
      // The desktop program is ended before its file is replaced, whether the entry is a DESKTOP
      // component or its target is the program file.
      TerminateProcessesByName(kDesktopProgramName, kDesktopWait);
    }

    bool installed_ok = false;
    if (install.type() == "replace") {
      installed_ok = CopyFileWithBackup(package, target, run.replaced);
    } else if (install.type() == "unzip-replace") {
      // The staging folder sits beside the target, and its unique name comes from next_random_.
      // Recording it lets the run's destructor remove it on every way out; a folder already moved
      // away leaves nothing to remove.
      const std::filesystem::path staging =
          MakeUniqueTempDirectory(target.parent_path(), next_random_);
      run.staged.push_back(staging);
      installed_ok = ExtractPackage(package, staging) &&
                     ReplaceDirectoryWithBackup(staging, target, run.replaced);
    } else {
      return FailApply(run, std::move(result),
                       "Unsupported install type '" + install.type() + "' for component " + id, id,
                       false);
    }
    if (!installed_ok) {
      return FailApply(run, std::move(result), "Failed to apply payload for component " + id, id,
                       true);
    }

    if (component.name() == kestrune::update::UI) ui_installed = true;

    Publish(UpdateStage::Applying, AttachDetail("Component updated to " + component.version(), id),
            id, 0.75, false);
    if (!start_list.empty()) {
      Publish(UpdateStage::RestartingServices, AttachDetail("Restarting services", id), id, 0.9,
              false);
      if (!StartServicesWithProgress(start_list, kServiceLimitMs, id)) {
        return FailApply(run, std::move(result), "Failed to restart services for " + id, id, false);
      }
    }
    // Keyed by component kind, so a later entry of the same kind overwrites an earlier version.
    installed[component.name()] = component.version();
    result.components[i].local_package = package;
    Publish(UpdateStage::Applying, AttachDetail("Component update complete", id), id, 1.0, false);
  }

  // All versions are written together only after every entry installed. A failure here still rolls
  // every component back.
  if (!WriteInstalledVersions(registry_, installed)) {
    return FailApply(run, std::move(result), "Failed to record installed versions", "", true);
  }
  // From here the installation stands: a later failure does not undo it.
  run.Commit();
  // The build layout's page goes only now: a run that fails puts back the
  // previous install-root page, which may have been none.
  if (ui_installed) RetireBuildLayoutUi();
  // The registry time stamp is written, then the cache is filled from a fresh read, with
  // updated_at set to the current time in UTC form.
  WriteUpdatedAtNow(registry_, clock_);
  InstalledVersions fresh;
  if (ReadInstalledVersions(registry_, fresh)) {
    fresh.updated_at = FormatUtcTimestamp(NowTicks());
    std::lock_guard lock(mutex_);
    installed_cache_ = std::move(fresh);
  }
  // Clears the working subfolders only after a committed run.
  RemoveUpdateSubfolders(GetUpdatesDir());
  Publish(UpdateStage::Completed, "Update completed successfully", "", 1.0, true);
  result.success = true;
  result.message = "Update applied";
  LogApply(LogLevel::INFO, "Update applied");
  return result;
}

void UpdateManager::RetireBuildLayoutUi() {
  // The build layout serves the stand-in UI from bin/ui. It is moved aside
  // in one rename before it is removed, so a request never finds it half
  // gone: it finds either the old folder or none, and then the new one.
  const std::filesystem::path build_ui = InstallRoot() / "bin" / "ui";
  std::error_code ec;
  // symlink_status makes a dangling link count as present, so it is removed too.
  if (!std::filesystem::exists(std::filesystem::symlink_status(build_ui, ec))) return;
  // The aside name carries the current tick count, so repeated retirements do not collide.
  const std::filesystem::path aside =
      build_ui.parent_path() / (".ui-retired-" + std::to_string(NowTicks()));
  std::filesystem::rename(build_ui, aside, ec);
  // When the rename fails, the folder is removed where it stands.
  RemoveDirectoryTree(ec ? build_ui : aside, clock_);
}

}  // namespace Kestrune

namespace Kestrune {

bool UpdateManager::CheckEntryAllowed(const kestrune::update::Component& component,
                                      std::string& refusal) const {
  // The detailed line goes to the log; the caller gets the shorter message for the result and the
  // Failed event.
  const std::optional<InstallRefusal> refused =
      CheckComponentAllowed(component, ComponentLabel(component), InstallRoot(), DataDir());
  if (!refused) return true;
  Logger::Instance().Log(LogCategory::service_engine, LogLevel::ERROR, refused->log_line);
  refusal = refused->message;
  return false;
}

}  // namespace Kestrune
