#include "Core/service-engine/update/update_manager.h"

#include <utility>

#include "Core/platform/clock.h"
#include "Core/platform/data_folders.h"
#include "Core/platform/environment.h"
#include "Core/platform/linux_service_control_layer.h"
#include "Core/platform/process_source.h"
#include "Core/platform/registry_store.h"
#include "Core/platform/systemd_service_lookup.h"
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
      systemd_run_(std::move(services.systemd_run)),
      systemctl_(std::move(services.systemctl)),
      plan_pipe_size_(services.plan_pipe_size),
      next_random_(std::move(services.next_random)),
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
