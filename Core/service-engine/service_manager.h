#pragma once

#include <cstdint>
#include <string_view>

#include "Core/service-engine/service_controller.h"

// The process-wide service control. No object of it is visible: these
// functions share one ServiceController over the real service-manager layer
// (state under <data root>/Kestrune/scm), the real clock and the process
// logger, created on first use and never destroyed.
//
// Threading: as ServiceController; SetServiceHooks before Run.
namespace Kestrune::ServiceManager {

// The start-up and shutdown sequences the worker thread runs. Call before
// Run.
void SetServiceHooks(ServiceHooks hooks);

int Run(std::wstring_view service_name);
bool Install(std::wstring_view service_name, std::wstring_view display_name,
             std::wstring_view description);
void ServiceMain(std::uint32_t argc, char** argv);
void ServiceCtrlHandler(std::uint32_t control);
std::uint32_t ServiceWorkerThread(void* parameter);
// The internal stop request (the companion watchdog, the HTTP stop route):
// callable from any thread.
void RequestServiceStop();
void Cleanup();

// The controller behind the functions above.
ServiceController& ProcessServiceController();

}  // namespace Kestrune::ServiceManager

namespace Kestrune {

// Starts the service unless it runs and waits up to `timeout_ms` for
// RUNNING (see ServiceController::EnsureServiceRunning).
bool EnsureServiceRunning(std::wstring_view service_name, std::uint32_t timeout_ms);

}  // namespace Kestrune
