#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>

#include "Core/platform/base/clock.h"
#include "Core/platform/base/manual_reset_event.h"
#include "Core/platform/service/service_control_layer.h"
#include "Core/service-engine/service_flags.h"
#include "Core/shared-utils/logger.h"

namespace Kestrune::ServiceManager {

// What the service worker thread runs: the start-up sequence, which returns
// once the stop flag is set (after its main loop has joined its threads),
// and the shutdown sequence, which must be safe to call twice. The
// integration of the service host fills both; an empty hook does nothing.
struct ServiceHooks {
  std::function<void()> start_services;
  std::function<void()> stop_services;
};

// The service control of the executable: dispatch, installation, the
// service entry with its status reports, the control handler, the service
// worker thread, the internal stop request and clean-up. The process-wide
// instance behind the Kestrune::ServiceManager functions (service_manager.h)
// uses the real layer, clock and logger; tests build their own over a fake
// layer and a fake clock.
//
// Status reports: the service type is always 0x10 and the service-specific
// code 0; START_PENDING and STOP_PENDING take the next checkpoint (1, 2, ...
// for the life of the object), RUNNING and STOPPED carry 0.
//
// Stopping: ServiceMain waits for the stop event, releases the worker and
// then waits until the worker has finished the shutdown sequence, however
// long it takes, re-reporting STOP_PENDING (next checkpoint, hint 60000 ms)
// every 5 s; only then it cleans up and reports STOPPED. Nothing the
// shutdown sequence still uses is torn down under it.
//
// Messages are logged under service_engine, without a time stamp prefix.
//
// Threading: ServiceMain runs on the dispatcher's service thread and the
// control handler on the dispatcher's main thread; RequestServiceStop may be
// called from any thread; the worker runs on its own thread. Reports may
// interleave, each is a complete record. mutex_ guards status_handle_,
// stop_event_ and service_name_; the flags and counters are atomics.
class ServiceController {
 public:
  using ExecutablePathSource = std::function<std::optional<std::filesystem::path>()>;
  using ThreadStarter = std::function<std::thread(std::function<void()>)>;

  // Wait hints and cadences of the service control.
  static constexpr std::uint32_t kStartPendingWaitHintMs = 3000;
  static constexpr std::uint32_t kStopPendingWaitHintMs = 60000;
  static constexpr auto kWorkerReleasePoll = std::chrono::milliseconds(250);
  static constexpr auto kStopReportInterval = std::chrono::seconds(5);
  static constexpr auto kEnsureRunningPoll = std::chrono::milliseconds(200);

  // `start_thread` creates the worker thread (the host's thread start by
  // default; tests make it fail).
  ServiceController(kestrune::platform::ServiceControlLayer& layer,
                    kestrune::service::ServiceFlags& flags, ServiceHooks hooks,
                    const kestrune::platform::Clock& clock = kestrune::platform::SystemClock(),
                    Logger& logger = Logger::Instance(),
                    ExecutablePathSource executable_path = {}, ThreadStarter start_thread = {});
  ~ServiceController();

  ServiceController(const ServiceController&) = delete;
  ServiceController& operator=(const ServiceController&) = delete;

  // Replaces the hooks; only before ServiceMain runs.
  void SetHooks(ServiceHooks hooks);

  // Hands the calling (main) thread to the dispatcher: 0 once the service
  // has stopped, 1 when the dispatcher could not start (the process was
  // not launched by the service manager).
  int Run(std::wstring_view service_name);

  // Creates the service (own process, automatic start) for this executable.
  bool Install(std::wstring_view service_name, std::wstring_view display_name,
               std::wstring_view description);

  // Starts the service unless it runs and waits for RUNNING, polling every
  // 200 ms on the clock, up to `timeout_ms` (32-bit tick arithmetic, so a
  // wrap of the tick is harmless).
  bool EnsureServiceRunning(std::wstring_view service_name, std::uint32_t timeout_ms);

  void ServiceMain(std::uint32_t argc, char** argv);
  void ServiceCtrlHandler(std::uint32_t control);
  std::uint32_t ServiceWorkerThread();
  void RequestServiceStop();
  void Cleanup();

  bool IsWorkerRunning() const { return worker_state_.load() == WorkerState::kRunning; }

 private:
  // The worker-running flag: the worker sets it once (kNotStarted ->
  // kRunning); a release (ServiceMain after the stop event, or
  // RequestServiceStop) makes it kReleased for good, also when it comes
  // before the worker got to set it, so the worker can never wait for a
  // release that already happened.
  enum class WorkerState { kNotStarted, kRunning, kReleased };

  void ReportStatus(std::uint32_t state, std::uint32_t controls, std::uint32_t exit_code,
                    std::uint32_t wait_hint);
  void Log(LogLevel level, std::string_view text,
           std::source_location location = std::source_location::current());
  std::uint32_t Tick() const;
  void CallHook(const std::function<void()>& hook, std::string_view failure_prefix);

  kestrune::platform::ServiceControlLayer& layer_;
  kestrune::service::ServiceFlags& flags_;
  ServiceHooks hooks_;
  const kestrune::platform::Clock& clock_;
  Logger& logger_;
  ExecutablePathSource executable_path_;
  ThreadStarter start_thread_;

  std::mutex mutex_;
  std::string service_name_;                                        // guarded by mutex_
  std::optional<kestrune::platform::StatusHandle> status_handle_;   // guarded by mutex_
  std::unique_ptr<kestrune::platform::ManualResetEvent> stop_event_;  // guarded by mutex_

  std::atomic<std::uint32_t> checkpoint_{1};
  std::atomic<WorkerState> worker_state_{WorkerState::kNotStarted};
  kestrune::platform::ManualResetEvent worker_done_;
  std::thread worker_;  // ServiceMain's thread only
};

}  // namespace Kestrune::ServiceManager
