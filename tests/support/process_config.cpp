/*
 * Writes the given text as kestrune.conf under <ProgramData>/Kestrune/config, points the
 * ConfigManager singleton at that folder and returns the result of reloading it; without
 * ProgramData it writes nothing and returns false.
 */
#include "tests/support/process_config.h"

#include <cstdlib>
#include <filesystem>

#include "Core/shared-utils/config_manager.h"
#include "tests/support/temp_dir.h"

namespace kestrune::testing {

bool UseProcessConfig(std::string_view text) {
  const char* root = std::getenv("ProgramData");
  if (root == nullptr) return false;
  const std::filesystem::path folder = std::filesystem::path(root) / "Kestrune" / "config";
  WriteFile(folder / "kestrune.conf", text);
  auto& config = Kestrune::ConfigManager::Instance();
  config.Initialize(folder);
  return config.Reload();
}

}  // namespace kestrune::testing
