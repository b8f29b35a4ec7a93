// A minimal service for the service-manager layer tests: a dispatcher whose
// main function reports RUNNING, waits for STOP and reports STOPPED.
//
// When the file "scm-test-service.hold" exists in the working folder, the
// main function stays in START_PENDING (not accepting STOP) until the file
// "scm-test-service.release" appears there, so that a test can send a stop
// signal before STOP is accepted.
//
// Stop modes, also chosen by files in the working folder when it starts:
// "scm-test-service.stop-delay" holds a number of milliseconds; on STOP the
// service reports STOP_PENDING (with that wait hint) and STOPPED only after
// the delay. With "scm-test-service.ignore-stop" it ignores STOP and never
// stops on its own, like a hung service.
//
// Exit codes: 0 after a clean stop, 63 when the dispatcher refused with
// 1063, 1 for any other dispatcher error.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "Core/platform/base/file_system.h"
#include "Core/platform/service/linux_service_control_layer.h"
#include "Core/platform/base/manual_reset_event.h"

namespace {

namespace fs = std::filesystem;
using namespace kestrune::platform;

constexpr const char* kServiceName = "ScmTestService";

ServiceStatus Status(std::uint32_t state, std::uint32_t controls, std::uint32_t wait_hint = 0) {
  ServiceStatus status;
  status.service_type = kServiceWin32OwnProcess;
  status.current_state = state;
  status.controls_accepted = controls;
  status.wait_hint = wait_hint;
  return status;
}

// The stop delay in milliseconds from its marker file; 0 without one (or
// when it does not hold a number).
std::uint32_t StopDelayMs() {
  const std::optional<std::string> text = ReadTextFile("scm-test-service.stop-delay", 64);
  std::uint32_t delay = 0;
  if (text) std::from_chars(text->data(), text->data() + text->size(), delay);
  return delay;
}

}  // namespace

int main() {
  // The manager starts services in the product folder.
  LinuxServiceControlLayer layer(fs::current_path());
  ManualResetEvent stop;
  const bool ignore_stop = fs::exists("scm-test-service.ignore-stop");
  const std::uint32_t stop_delay_ms = StopDelayMs();
  const std::uint32_t result = layer.StartServiceCtrlDispatcher(kServiceName, [&](std::uint32_t,
                                                                                  char**) {
    StatusHandle handle;
    if (layer.RegisterServiceCtrlHandler(
            kServiceName,
            [&](std::uint32_t control) {
              if (control != kServiceControlStop || ignore_stop) return;
              layer.SetServiceStatus(
                  handle, Status(kServiceStopPending, kServiceAcceptStop, stop_delay_ms));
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
    std::this_thread::sleep_for(std::chrono::milliseconds(stop_delay_ms));
    layer.SetServiceStatus(handle, Status(kServiceStopped, kServiceAcceptStop));
  });
  if (result == 0) return 0;
  return result == kErrorFailedServiceControllerConnect ? 63 : 1;
}
