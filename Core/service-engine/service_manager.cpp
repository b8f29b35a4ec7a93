/*
 * Backs the ServiceManager free functions and EnsureServiceRunning with one process-wide
 * ServiceController built on the Linux service-control layer, each function just forwarding to it.
 * The controller shares the process's ServiceFlags and starts with empty hooks; RunServiceEntry
 * sets the hooks through SetServiceHooks before calling Run. Outcomes of enabling start at boot
 * come back from the systemd unit installer and are logged through LogBootStart.
 */
#include "Core/service-engine/service_manager.h"

#include "Core/platform/service/linux_service_control_layer.h"
#include "Core/service-engine/program_data_path.h"
#include "Core/shared-utils/logger.h"

namespace Kestrune::ServiceManager {

namespace {

namespace platform = kestrune::platform;

// Start at boot is part of installing the service, so its outcome is
// logged with the other service-control messages.
void LogBootStart(const platform::SystemdUnitOutcome& outcome) {
  using Result = platform::SystemdUnitOutcome::Result;
  // Only refused and failed outcomes log as errors; every other result is logged at INFO.
  const bool failed = outcome.result == Result::kRefused || outcome.result == Result::kFailed;
  Logger::Instance().Log(LogCategory::service_engine, failed ? LogLevel::ERROR : LogLevel::INFO,
                         outcome.message);
}

}  // namespace

ServiceController& ProcessServiceController() {
  // Never destroyed: threads that outlive main's return must not find it
  // gone.
  static auto* layer = new platform::LinuxServiceControlLayer(
      kestrune::service::ProgramDataPath(L"Kestrune"), platform::HostRoot(),
      std::make_unique<const platform::SystemdUnitInstaller>(
          platform::SystemdUnitInstaller::FromEnvironment()),
      LogBootStart);
  // Empty hooks until SetServiceHooks replaces them.
  static auto* controller =
      new ServiceController(*layer, kestrune::service::ProcessServiceFlags(), ServiceHooks{});
  return *controller;
}

void SetServiceHooks(ServiceHooks hooks) { ProcessServiceController().SetHooks(std::move(hooks)); }

int Run(std::wstring_view service_name) { return ProcessServiceController().Run(service_name); }

bool Install(std::wstring_view service_name, std::wstring_view display_name,
             std::wstring_view description) {
  return ProcessServiceController().Install(service_name, display_name, description);
}

void ServiceMain(std::uint32_t argc, char** argv) {
  ProcessServiceController().ServiceMain(argc, argv);
}

void ServiceCtrlHandler(std::uint32_t control) {
  ProcessServiceController().ServiceCtrlHandler(control);
}

std::uint32_t ServiceWorkerThread(void*) { return ProcessServiceController().ServiceWorkerThread(); }

void RequestServiceStop() { ProcessServiceController().RequestServiceStop(); }

void Cleanup() { ProcessServiceController().Cleanup(); }

}  // namespace Kestrune::ServiceManager

namespace Kestrune {

bool EnsureServiceRunning(std::wstring_view service_name, std::uint32_t timeout_ms) {
  return ServiceManager::ProcessServiceController().EnsureServiceRunning(service_name, timeout_ms);
}

}  // namespace Kestrune
