// A minimal service for the service-manager layer tests: a dispatcher whose
// main function reports RUNNING, waits for STOP and reports STOPPED.
//
// When the file "scm-test-service.hold" exists in the working folder, the
// main function stays in START_PENDING (not accepting STOP) until the file
// "scm-test-service.release" appears there, so that a test can send a stop
// signal before STOP is accepted.
//
// Exit codes: 0 after a clean stop, 63 when the dispatcher refused with
// 1063, 1 for any other dispatcher error.
#include <chrono>
#include <filesystem>
#include <thread>

#include "Core/platform/linux_service_control_layer.h"
#include "Core/platform/manual_reset_event.h"

namespace {

namespace fs = std::filesystem;
using namespace kestrune::platform;

constexpr const char* kServiceName = "ScmTestService";

ServiceStatus Status(std::uint32_t state, std::uint32_t controls) {
  ServiceStatus status;
  status.service_type = kServiceWin32OwnProcess;
  status.current_state = state;
  status.controls_accepted = controls;
  return status;
}

}  // namespace

int main() {
  // The manager starts services in the product folder.
  LinuxServiceControlLayer layer(fs::current_path());
  ManualResetEvent stop;
  const std::uint32_t result = layer.StartServiceCtrlDispatcher(kServiceName, [&](std::uint32_t,
                                                                                  char**) {
    StatusHandle handle;
    if (layer.RegisterServiceCtrlHandler(
            kServiceName,
            [&](std::uint32_t control) {
              if (control != kServiceControlStop) return;
              layer.SetServiceStatus(handle, Status(kServiceStopPending, kServiceAcceptStop));
              stop.Set();
            },
            handle) != 0) {
      return;
    }
    layer.SetServiceStatus(handle, Status(kServiceStartPending, 0));
    if (fs::exists("scm-test-service.hold")) {
      while (!fs::exists("scm-test-service.release")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    layer.SetServiceStatus(handle, Status(kServiceRunning, kServiceAcceptStop));
    stop.Wait();
    layer.SetServiceStatus(handle, Status(kServiceStopped, kServiceAcceptStop));
  });
  if (result == 0) return 0;
  return result == kErrorFailedServiceControllerConnect ? 63 : 1;
}
