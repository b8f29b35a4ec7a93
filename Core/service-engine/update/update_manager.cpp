#include "Core/service-engine/update/update_manager.h"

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
#include "Core/service-engine/update/update_utils.h"
#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/logger.h"

namespace Kestrune {

namespace {

kestrune::platform::HttpClientOptions WithUpdateAbort(kestrune::platform::HttpClientOptions options,
                                                      const kestrune::platform::ManualResetEvent& cancel) {
  options.abort = &cancel;
  return options;
}

}  // namespace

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
  static UpdateManager* const instance = new UpdateManager();  // never destroyed
  return *instance;
}

std::size_t UpdateManager::Subscribe(Listener listener) {
  std::lock_guard lock(mutex_);
  const std::size_t id = next_id_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void UpdateManager::Unsubscribe(std::size_t id) {
  std::lock_guard lock(mutex_);
  listeners_.erase(id);
}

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
  shutting_down_.store(true, std::memory_order_release);
  cancel_.Set();
  UpdaterRunning();  // reaps an updater that has ended
}

bool UpdateManager::UpdaterRunning() {
  std::lock_guard lock(updater_mutex_);
  if (!updater_) return false;
  if (updater_->ExitCode()) {
    updater_.reset();
    return false;
  }
  return true;
}

void UpdateManager::RequestManualApply() {
  Logger::Instance().Log(LogCategory::service_engine, LogLevel::INFO,
                         "Manual update apply requested (HTTP)");
}

std::filesystem::path UpdateManager::GetUpdatesDir() const { return data_folder_ / "updates"; }

std::filesystem::path UpdateManager::GetCacheDir() const { return GetUpdatesDir() / "cache"; }

std::filesystem::path UpdateManager::InstallRoot() const { return InstallRootOf(executable_folder_); }

std::string UpdateManager::ComponentLabel(const kestrune::update::Component& component) const {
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
  const std::string name = kestrune::platform::ToLowerAscii(target.filename().string());
  return name == "kestrune.exe" || name == "kestrune";
}

// An entry that stops this service cannot be installed by it: the stop
// would end the process running the update.
bool NeedsTheUpdater(const kestrune::update::Component& component) {
  if (component.name() == kestrune::update::SERVICE || component.name() == kestrune::update::LHM) {
    return true;
  }
  for (const std::string& service : component.install().stop_services()) {
    if (service == "KestruneService") return true;
  }
  return false;
}

// Removes the abandoned staging folders and frees the update slot on every
// way out of an in-process run.
class ApplyRunGuard {
 public:
  ApplyRunGuard(std::atomic<bool>& in_progress, std::vector<std::filesystem::path>& staged)
      : in_progress_(in_progress), staged_(staged) {}
  ~ApplyRunGuard() {
    for (const std::filesystem::path& folder : staged_) {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
    }
    in_progress_.exchange(false);
  }
  ApplyRunGuard(const ApplyRunGuard&) = delete;
  ApplyRunGuard& operator=(const ApplyRunGuard&) = delete;

 private:
  std::atomic<bool>& in_progress_;
  std::vector<std::filesystem::path>& staged_;
};

}  // namespace

UpdateResult UpdateManager::ApplyUpdates(const UpdatePlan& plan, UpdateTrigger trigger) {
  UpdateResult result;
  result.components = plan.components;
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
  if (UpdaterRunning() || !update_in_progress_.compare_exchange_strong(expected, true)) {
    result.message = "Another update is already running";
    LogApply(LogLevel::WARN, result.message);
    return result;
  }
  std::vector<std::filesystem::path> staged;
  ApplyRunGuard guard(update_in_progress_, staged);

  try {
    return ApplyUpdatesClaimed(plan, trigger, std::move(result), staged);
  } catch (const std::exception& error) {
    LogApply(LogLevel::ERROR, std::string("ApplyUpdates failed: ") + error.what());
    result.success = false;
    result.components = plan.components;
    result.message = std::string("Update failed: ") + error.what();
    try {
      Publish(UpdateStage::Failed, result.message, "", 0.0, true);
    } catch (...) {
      // A listener that throws again loses this event; the result stands.
    }
    return result;
  }
}

UpdateResult UpdateManager::FailApply(UpdateResult result, std::string message,
                                      const std::string& component_id, bool log) {
  if (log) LogApply(LogLevel::ERROR, message);
  result.success = false;
  result.message = std::move(message);
  Publish(UpdateStage::Failed, result.message, component_id, 0.0, true);
  return result;
}

UpdateResult UpdateManager::ApplyUpdatesClaimed(const UpdatePlan& plan, UpdateTrigger trigger,
                                                UpdateResult result,
                                                std::vector<std::filesystem::path>& staged) {
  // Nothing is fetched, stopped or written for a plan that names a target
  // or a service outside this product.
  for (const ComponentUpdate& entry : plan.components) {
    std::string refusal;
    if (!CheckEntryAllowed(entry.component, refusal)) {
      return FailApply(std::move(result), refusal, ComponentLabel(entry.component), false);
    }
  }

  std::vector<ComponentUpdate> remaining;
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
    if (CopyFileWithBackup(package, executable_folder_ / kUpdaterFileName)) {
      WriteInstalledVersion(registry_, kestrune::update::UPDATER, entry.component.version());
      LogApply(LogLevel::INFO, "Updated KestruneUpdater.exe in-process.");
    } else {
      LogApply(LogLevel::WARN,
               "Failed to update KestruneUpdater.exe in-process; continuing with existing helper.");
    }
  }

  for (const ComponentUpdate& entry : remaining) {
    if (NeedsTheUpdater(entry.component)) {
      return DelegateToUpdater(plan, remaining, std::move(result));
    }
  }

  Publish(UpdateStage::Preparing,
          trigger == UpdateTrigger::Manual ? "Preparing manual update" : "Preparing automatic update",
          "", 0.0, false);
  std::error_code ignored;
  std::filesystem::create_directories(GetUpdatesDir(), ignored);
  std::unordered_map<ComponentName, std::string> installed;
  bool ui_only = true;
  for (const ComponentUpdate& entry : plan.components) {
    if (entry.component.name() != kestrune::update::UI) ui_only = false;
  }

  const std::size_t count = plan.components.size();
  for (std::size_t i = 0; i < count; ++i) {
    const kestrune::update::Component& component = plan.components[i].component;
    const std::string id = ComponentLabel(component);
    if (cancel_.IsSet()) return FailApply(std::move(result), kCancelledMessage, id, false);

    Publish(UpdateStage::Downloading, AttachDetail("Validating update package", id), id,
            static_cast<double>(i) / static_cast<double>(count), false);
    std::filesystem::path package;
    const PackageFetch fetched = FetchPackage(component, package);
    if (fetched == PackageFetch::kOversized) {  // logged by the fetch
      return FailApply(std::move(result), "Package size mismatch for component " + id, id, false);
    }
    if (fetched != PackageFetch::kFetched) {
      if (cancel_.IsSet()) return FailApply(std::move(result), kCancelledMessage, id, false);
      return FailApply(std::move(result), "Package not found for component " + id, id, true);
    }
    if (!ValidateSha256(component, package)) {
      return FailApply(std::move(result), "SHA256 mismatch for component " + id, id, true);
    }
    if (cancel_.IsSet()) return FailApply(std::move(result), kCancelledMessage, id, false);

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
      if (!StopServicesWithProgress(stop_list, kServiceLimitMs, id)) {
        if (cancel_.IsSet()) return FailApply(std::move(result), kCancelledMessage, id, false);
        return FailApply(std::move(result), "Failed to stop services for " + id, id, false);
      }
      Publish(UpdateStage::Preparing, AttachDetail("Services stopped", id), id, 0.3, false);
    }

    if (install.target().empty()) {
      return FailApply(std::move(result), "Install target missing for component " + id, id, false);
    }
    const std::filesystem::path target = ResolveInstallTarget(install.target(), InstallRoot());
    std::filesystem::create_directories(target.parent_path(), ignored);

    if (component.name() == kestrune::update::DESKTOP || IsDesktopProgramFile(target)) {
      Publish(UpdateStage::StoppingServices, AttachDetail("Stopping desktop application", id), id,
              0.2, false);
      TerminateProcessesByName(kDesktopProgramName, kDesktopWait);
    }

    bool installed_ok = false;
    if (install.type() == "replace") {
      installed_ok = CopyFileWithBackup(package, target);
    } else if (install.type() == "unzip-replace") {
      const std::filesystem::path staging =
          MakeUniqueTempDirectory(target.parent_path(), next_random_);
      staged.push_back(staging);
      installed_ok =
          ExtractPackage(package, staging) && ReplaceDirectoryWithBackup(staging, target);
    } else {
      return FailApply(std::move(result),
                       "Unsupported install type '" + install.type() + "' for component " + id, id,
                       false);
    }
    if (!installed_ok) {
      return FailApply(std::move(result), "Failed to apply payload for component " + id, id, true);
    }

    if (component.name() == kestrune::update::UI) RetireBuildLayoutUi();

    Publish(UpdateStage::Applying, AttachDetail("Component updated to " + component.version(), id),
            id, 0.75, false);
    if (!start_list.empty()) {
      Publish(UpdateStage::RestartingServices, AttachDetail("Restarting services", id), id, 0.9,
              false);
      if (!StartServicesWithProgress(start_list, kServiceLimitMs, id)) {
        return FailApply(std::move(result), "Failed to restart services for " + id, id, false);
      }
    }
    installed[component.name()] = component.version();
    result.components[i].local_package = package;
    Publish(UpdateStage::Applying, AttachDetail("Component update complete", id), id, 1.0, false);
  }

  if (!WriteInstalledVersions(registry_, installed)) {
    return FailApply(std::move(result), "Failed to record installed versions", "", true);
  }
  WriteUpdatedAtNow(registry_, clock_);
  InstalledVersions fresh;
  if (ReadInstalledVersions(registry_, fresh)) {
    fresh.updated_at = FormatUtcTimestamp(NowTicks());
    std::lock_guard lock(mutex_);
    installed_cache_ = std::move(fresh);
  }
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
  if (!std::filesystem::exists(std::filesystem::symlink_status(build_ui, ec))) return;
  const std::filesystem::path aside =
      build_ui.parent_path() / (".ui-retired-" + std::to_string(NowTicks()));
  std::filesystem::rename(build_ui, aside, ec);
  RemoveDirectoryTree(ec ? build_ui : aside, clock_);
}

}  // namespace Kestrune

namespace Kestrune {

bool UpdateManager::CheckEntryAllowed(const kestrune::update::Component& component,
                                      std::string& refusal) const {
  const std::optional<InstallRefusal> refused =
      CheckComponentAllowed(component, ComponentLabel(component), InstallRoot(), DataDir());
  if (!refused) return true;
  Logger::Instance().Log(LogCategory::service_engine, LogLevel::ERROR, refused->log_line);
  refusal = refused->message;
  return false;
}

}  // namespace Kestrune
