#pragma once

#include <filesystem>
#include <functional>
#include <optional>

namespace kestrune::platform {
class Clock;
class RegistryStore;
}  // namespace kestrune::platform

namespace Kestrune {
class ConfigManager;
namespace Database {
class DbOperationsHandler;
}  // namespace Database
}  // namespace Kestrune

namespace Kestrune::CHE {

class CloudEndpoint;
class CloudEngineHooks;
class CloudMachineHash;

// What the cloud clients run on. The service leaves every member empty and
// gets the process-wide one; tests hand their own.
struct CloudServices {
  CloudEndpoint* endpoint = nullptr;
  CloudEngineHooks* hooks = nullptr;
  const kestrune::platform::Clock* clock = nullptr;
  // Settings are read through GetSettings at every use.
  ConfigManager* config = nullptr;
  // Identity and snapshot loaders and the hardware queries.
  Database::DbOperationsHandler* database = nullptr;
  CloudMachineHash* machine_hash = nullptr;
  kestrune::platform::RegistryStore* registry = nullptr;
  // Queues the identity's last-seen write.
  std::function<void()> update_last_seen;
  // The folder of the running executable; nothing when unknown.
  std::function<std::optional<std::filesystem::path>()> executable_folder;

  // A copy with every empty member replaced by the process-wide default.
  CloudServices Resolved() const;
};

}  // namespace Kestrune::CHE
