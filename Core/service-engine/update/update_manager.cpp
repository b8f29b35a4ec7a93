#include "Core/service-engine/update/update_manager.h"

#include <utility>

#include "Core/platform/clock.h"
#include "Core/platform/environment.h"
#include "Core/platform/registry_store.h"
#include "Core/service-engine/update/update_utils.h"
#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/logger.h"

namespace Kestrune {

UpdateManager::UpdateManager(UpdateManagerServices services)
    : clock_(services.clock ? *services.clock : kestrune::platform::SystemClock()),
      environment_(services.environment ? *services.environment
                                        : kestrune::platform::SystemEnvironment()),
      settings_(services.settings ? std::move(services.settings)
                                  : [] { return ConfigManager::Instance().GetSettings(); }),
      registry_(services.registry ? *services.registry : kestrune::platform::SystemRegistryStore()),
      executable_folder_(services.executable_folder.empty() ? GetExecutableDir()
                                                            : std::move(services.executable_folder)),
      data_folder_(services.data_folder.empty() ? GetKestruneDataDir()
                                                : std::move(services.data_folder)) {}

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

void UpdateManager::RequestManualApply() {
  Logger::Instance().Log(LogCategory::service_engine, LogLevel::INFO,
                         "Manual update apply requested (HTTP)");
}

std::filesystem::path UpdateManager::GetUpdatesDir() const { return data_folder_ / "updates"; }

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
