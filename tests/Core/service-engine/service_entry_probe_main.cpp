// The service executable's entry with stand-in start-up and shutdown
// sequences: the start-up applies the configuration's logging keys, logs a
// line and waits for the stop flag; the shutdown logs a line. It exercises
// the real service manager, dispatcher, status reports and crash handlers.
#include <chrono>
#include <filesystem>
#include <thread>

#include "Core/service-engine/logging_setup.h"
#include "Core/service-engine/program_data_path.h"
#include "Core/service-engine/service_entry.h"
#include "Core/service-engine/service_flags.h"
#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/logger.h"

int main() {
  Kestrune::ServiceManager::ServiceHooks hooks;
  hooks.start_services = [] {
    auto& config = Kestrune::ConfigManager::Instance();
    const auto folder = kestrune::service::ProgramDataPath(L"Kestrune\\config");
    std::filesystem::create_directories(folder);
    config.Initialize(folder);
    kestrune::service::ApplyLoggingSettings(config.GetSettings());
    Logger::Instance().Log(LogCategory::service_main, LogLevel::INFO, "probe services started");
    while (!kestrune::service::ProcessServiceFlags().stop.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  hooks.stop_services = [] {
    Logger::Instance().Log(LogCategory::service_main, LogLevel::INFO, "probe services stopped");
  };
  return kestrune::service::RunServiceEntry(std::move(hooks));
}
