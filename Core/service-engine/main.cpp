// KestruneService entry point, interim form: until the service host is
// wired it prepares the data folder, the configuration and the logs the way
// the real start-up does, says so, and exits.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "Core/platform/data_folders.h"
#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/logger.h"

namespace {

namespace fs = std::filesystem;
using kestrune::platform::CreateFolders;
using kestrune::platform::ProductFolder;

constexpr const char* kNotWiredNote = "Service host not wired yet; exiting.";

// Pushes the logging keys to the logger, in the order the real start-up
// uses, so that the environment's console switch wins over the key.
void ApplyLoggingSettings(const Kestrune::ConfigSettings& settings) {
  SetFileLoggingEnabled(settings.enableLoggingV2 && settings.logToFiles);
  if (settings.enableLoggingV2) {
    SetLogRotationLimits(settings.maxLogSizeBytes, settings.maxArchives);
  }
  SetLogConsoleMirror(settings.devVerboseConsole);
  InitializeLogging("KestruneService");
  SetGlobalLogLevel(settings.logLevel);
  ResetLogComponentLevels();
  for (const auto& [category, level] : settings.componentLevels) {
    SetLogComponentLevel(category, level);
  }
}

}  // namespace

int main() {
  // Without a data root the folders land beside the executable.
  const fs::path product = ProductFolder().value_or(fs::current_path() / "Kestrune");
  std::error_code ec;
  if (!CreateFolders(product, product, ec)) {
    std::fprintf(stderr, "Cannot create %s: %s\n", product.c_str(), ec.message().c_str());
  }
  SetLogDirectory(product);

  auto& config = Kestrune::ConfigManager::Instance();
  const fs::path config_folder = product / "config";
  try {
    CreateFolders(config_folder, product, ec);
    config.Initialize(config_folder);
  } catch (const std::exception&) {
    config.Initialize(fs::path());
  }
  config.WriteCanonicalConfig({});
  ApplyLoggingSettings(config.GetSettings());

  Logger::Instance().Log(LogCategory::service_main, LogLevel::WARN, kNotWiredNote);

  std::printf("Configuration: %s\n", (config_folder / "kestrune.conf").c_str());
  std::printf("Logs: %s\n", Logger::Instance().GetLogDirectory().c_str());
  std::printf("%s\n", kNotWiredNote);
  return 0;
}
