#include "Core/che/cloud_services.h"

#include "Core/che/cloud_endpoint.h"
#include "Core/che/cloud_engine_hooks.h"
#include "Core/che/cloud_machine_hash.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/machine_identity_manager.h"
#include "Core/platform/base/clock.h"
#include "Core/platform/base/process.h"
#include "Core/platform/files/registry_store.h"
#include "Core/shared-utils/config_manager.h"

namespace Kestrune::CHE {

// Fills every member a caller left null or empty with its process-wide default and keeps the ones
// that were given. A test can therefore replace one dependency and leave the rest live.
CloudServices CloudServices::Resolved() const {
  CloudServices out = *this;
  if (out.endpoint == nullptr) out.endpoint = &CloudEndpoint::Instance();
  if (out.hooks == nullptr) out.hooks = &CloudEngineHooks::Instance();
  if (out.clock == nullptr) out.clock = &kestrune::platform::SystemClock();
  if (out.config == nullptr) out.config = &ConfigManager::Instance();
  if (out.database == nullptr) out.database = &Database::DbOperationsHandler::GetInstance();
  if (out.machine_hash == nullptr) out.machine_hash = &CloudMachineHash::Instance();
  if (out.registry == nullptr) out.registry = &kestrune::platform::SystemRegistryStore();
  // This is checked as a std::function, so an empty one counts as not given.
  if (!out.update_last_seen) {
    out.update_last_seen = [] { Database::MachineIdentityManager::UpdateLastSeen(); };
  }
  if (!out.executable_folder) {
    // The folder is the executable path's parent. When the path cannot be found, the function
    // answers nullopt rather than an empty path.
    out.executable_folder = []() -> std::optional<std::filesystem::path> {
      auto path = kestrune::platform::ExecutablePath();
      if (!path) return std::nullopt;
      return path->parent_path();
    };
  }
  return out;
}

}  // namespace Kestrune::CHE
