/*
 * Drives the service's life under the service manager through an injected control layer. Run hands
 * the thread to the dispatcher, which calls ServiceMain; ServiceMain registers the control
 * handler, creates the stop event, starts the worker and then blocks. The worker runs the start
 * hook, spins until its state is released, then runs the stop hook and signals worker_done_. A
 * stop control or RequestServiceStop sets the shared stop flag and the stop event. ServiceMain
 * then releases the worker, waits for it while re-reporting STOP_PENDING, and finally cleans up
 * and reports STOPPED.
 */
#include "Core/service-engine/service_controller.h"

#include <cerrno>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "Core/platform/base/host_thread.h"
#include "Core/platform/base/process.h"
#include "Core/platform/base/utf8.h"
#include "Core/service-engine/service_identity.h"

namespace Kestrune::ServiceManager {

namespace platform = kestrune::platform;

namespace {

// The Windows code for a thread or event that could not be created.
std::uint32_t ResourceErrorCode(const std::system_error& error) {
  const int code = error.code().value();
  // Out-of-resources errno values map to the not-enough-memory code so the manager sees why the
  // thread failed; any other error is reported as no service thread.
  if (code == EAGAIN || code == ENOMEM) return platform::kErrorNotEnoughMemory;
  return platform::kErrorServiceNoThread;
}

}  // namespace

ServiceController::ServiceController(platform::ServiceControlLayer& layer,
                                     kestrune::service::ServiceFlags& flags, ServiceHooks hooks,
                                     const platform::Clock& clock, Logger& logger,
                                     ExecutablePathSource executable_path,
                                     ThreadStarter start_thread)
    : layer_(layer),
      flags_(flags),
      hooks_(std::move(hooks)),
      clock_(clock),
      logger_(logger),
      executable_path_(executable_path ? std::move(executable_path) : platform::ExecutablePath),
      start_thread_(start_thread ? std::move(start_thread) : platform::StartHostThread),
      service_name_(platform::WideToUtf8(kestrune::service::kServiceName)) {}

ServiceController::~ServiceController() {
  // ServiceMain joins the worker before it returns; this only covers an
  // object destroyed in the middle of a test.
  if (worker_.joinable()) worker_.join();
}

void ServiceController::SetHooks(ServiceHooks hooks) { hooks_ = std::move(hooks); }

void ServiceController::Log(LogLevel level, std::string_view text, std::source_location location) {
  logger_.Log(LogCategory::service_engine, level, text, location);
}

std::uint32_t ServiceController::Tick() const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      clock_.SteadyNow().time_since_epoch());
  // Casting through uint64 and then uint32 keeps the low 32 bits of the millisecond count, so the
  // tick wraps about every 49.7 days; EnsureServiceRunning subtracts ticks in uint32 to tolerate
  // that.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms.count()));
}

void ServiceController::ReportStatus(std::uint32_t state, std::uint32_t controls,
                                     std::uint32_t exit_code, std::uint32_t wait_hint) {
  std::optional<platform::StatusHandle> handle;
  {
    // The handle is copied under the lock and used outside it, so SetServiceStatus never runs
    // while mutex_ is held.
    std::lock_guard lock(mutex_);
    handle = status_handle_;
  }
  // Before ServiceMain has registered a handler there is nothing to report to, so the call does
  // nothing.
  if (!handle) return;
  platform::ServiceStatus status;
  status.service_type = platform::kServiceWin32OwnProcess;
  status.current_state = state;
  status.controls_accepted = controls;
  status.win32_exit_code = exit_code;
  status.service_specific_exit_code = 0;
  const bool pending =
      state == platform::kServiceStartPending || state == platform::kServiceStopPending;
  // fetch_add returns the old value, so the first pending report carries 1, the second 2, and so
  // on.
  status.check_point = pending ? checkpoint_.fetch_add(1) : 0;
  status.wait_hint = wait_hint;
  layer_.SetServiceStatus(*handle, status);
}

int ServiceController::Run(std::wstring_view service_name) {
  const std::string name = platform::WideToUtf8(service_name);
  {
    std::lock_guard lock(mutex_);
    // The name is stored for ServiceMain, which runs later on the dispatcher's thread and
    // registers the handler under that name.
    service_name_ = name;
  }
  const std::uint32_t error = layer_.StartServiceCtrlDispatcher(
      name, [this](std::uint32_t argc, char** argv) { ServiceMain(argc, argv); });
  if (error != platform::kErrorSuccess) {
    Log(LogLevel::ERROR, fmt::format("StartServiceCtrlDispatcher failed: {}", error));
    return 1;
  }
  return 0;
}

bool ServiceController::Install(std::wstring_view service_name, std::wstring_view display_name,
                                std::wstring_view description) {
  platform::ManagerHandle manager;
  if (const std::uint32_t error = layer_.OpenSCManager(platform::kScManagerCreateService, manager);
      error != platform::kErrorSuccess) {
    Log(LogLevel::ERROR, fmt::format("Failed to open Service Control Manager: {}", error));
    return false;
  }
  const auto path = executable_path_();
  if (!path) return false;

  platform::ServiceConfig config;
  config.name = platform::WideToUtf8(service_name);
  config.display_name = platform::WideToUtf8(display_name);
  config.binary_path = path->string();
  config.service_type = platform::kServiceWin32OwnProcess;
  config.start_type = platform::kServiceAutoStart;
  config.error_control = platform::kServiceErrorNormal;
  platform::ServiceHandle service;
  if (const std::uint32_t error =
          layer_.CreateService(manager, config, platform::kServiceAllAccess, service);
      error != platform::kErrorSuccess) {
    if (error == platform::kErrorServiceExists) {
      Log(LogLevel::WARN, "Service already exists");
    } else {
      Log(LogLevel::ERROR, fmt::format("Failed to create service: {}", error));
    }
    return false;
  }
  layer_.ChangeServiceDescription(service, platform::WideToUtf8(description));
  Log(LogLevel::INFO, "Service installed successfully");
  return true;
}

bool ServiceController::EnsureServiceRunning(std::wstring_view service_name,
                                             std::uint32_t timeout_ms) {
  platform::ManagerHandle manager;
  if (layer_.OpenSCManager(platform::kScManagerConnect, manager) != platform::kErrorSuccess) {
    return false;
  }
  platform::ServiceHandle service;
  if (layer_.OpenService(manager, platform::WideToUtf8(service_name),
                         platform::kServiceQueryStatus | platform::kServiceStart,
                         service) != platform::kErrorSuccess) {
    return false;
  }
  platform::ServiceStatusProcess status;
  if (layer_.QueryServiceStatusEx(service, status) != platform::kErrorSuccess) return false;
  if (status.status.current_state == platform::kServiceRunning) return true;

  // A start that races another start is fine: the result is not needed.
  layer_.StartService(service);
  const std::uint32_t start = Tick();
  while (true) {
    clock_.SleepFor(kEnsureRunningPoll);
    if (layer_.QueryServiceStatusEx(service, status) != platform::kErrorSuccess) return false;
    if (status.status.current_state == platform::kServiceRunning) return true;
    // Unsigned subtraction gives the elapsed time even across a wrap: a start of 0xFFFFFF00 and a
    // current tick of 0x00000100 give 0x200, which is 512 ms. A timeout of 0 still allows one
    // poll.
    if (static_cast<std::uint32_t>(Tick() - start) >= timeout_ms) return false;
  }
}

void ServiceController::ServiceMain(std::uint32_t, char**) {
  Log(LogLevel::INFO, "ServiceMain started");
  std::string name;
  {
    std::lock_guard lock(mutex_);
    name = service_name_;
  }
  platform::StatusHandle handle;
  if (layer_.RegisterServiceCtrlHandler(
          name, [this](std::uint32_t control) { ServiceCtrlHandler(control); }, handle) !=
      platform::kErrorSuccess) {
    Log(LogLevel::ERROR, "RegisterServiceCtrlHandler failed");
    return;
  }
  {
    std::lock_guard lock(mutex_);
    status_handle_ = handle;
  }
  // START_PENDING goes out right after registration and before the stop event exists, so the
  // manager sees progress even if the allocation then fails.
  ReportStatus(platform::kServiceStartPending, 0, 0, kStartPendingWaitHintMs);

  platform::ManualResetEvent* stop_event = nullptr;
  try {
    auto event = std::make_unique<platform::ManualResetEvent>();
    std::lock_guard lock(mutex_);
    // The event is published under mutex_ because the control handler and RequestServiceStop read
    // stop_event_ from other threads.
    stop_event_ = std::move(event);
    stop_event = stop_event_.get();
  } catch (const std::bad_alloc&) {
    ReportStatus(platform::kServiceStopped, platform::kServiceAcceptStop,
                 platform::kErrorNotEnoughMemory, 0);
    return;
  }

  // RUNNING is reported before the worker thread is created; if creation fails, the next report is
  // STOPPED with the mapped error code.
  ReportStatus(platform::kServiceRunning, platform::kServiceAcceptStop, 0, 0);
  Log(LogLevel::INFO, "Service is running");

  try {
    worker_ = start_thread_([this] { ServiceWorkerThread(); });
  } catch (const std::system_error& error) {
    ReportStatus(platform::kServiceStopped, platform::kServiceAcceptStop, ResourceErrorCode(error),
                 0);
    return;
  }

  // The event lives until Cleanup, which only this thread runs.
  stop_event->Wait();
  // Storing kReleased lets the worker's polling loop exit and go on to the stop hook, even if the
  // worker has not yet marked itself running.
  worker_state_.store(WorkerState::kReleased);

  // The worker runs the whole shutdown sequence; wait for it, telling the
  // manager that the stop is still under way.
  while (!worker_done_.WaitFor(kStopReportInterval, clock_)) {
    ReportStatus(platform::kServiceStopPending, platform::kServiceAcceptStop, 0,
                 kStopPendingWaitHintMs);
  }
  worker_.join();

  // After Cleanup, a RequestServiceStop finds no stop event and runs the stop hook itself.
  Cleanup();
  ReportStatus(platform::kServiceStopped, platform::kServiceAcceptStop, 0, 0);
  Log(LogLevel::INFO, "Service stopped");
}

void ServiceController::ServiceCtrlHandler(std::uint32_t control) {
  if (control != platform::kServiceControlStop) return;
  Log(LogLevel::INFO, "SERVICE_CONTROL_STOP received");
  ReportStatus(platform::kServiceStopPending, platform::kServiceAcceptStop, 0,
               kStopPendingWaitHintMs);
  // The stop flag is set before the event, so once ServiceMain wakes, the start hook's loops
  // already see it.
  flags_.stop.store(true);
  std::lock_guard lock(mutex_);
  if (stop_event_) stop_event_->Set();
}

void ServiceController::CallHook(const std::function<void()>& hook,
                                 std::string_view failure_prefix) {
  // An empty hook is skipped; a std::exception thrown by the hook is logged with the prefix and
  // swallowed.
  if (!hook) return;
  try {
    hook();
  } catch (const std::exception& error) {
    Log(LogLevel::ERROR, fmt::format("{}{}", failure_prefix, error.what()));
  }
}

std::uint32_t ServiceController::ServiceWorkerThread() {
  Log(LogLevel::INFO, "Worker thread started");
  WorkerState expected = WorkerState::kNotStarted;
  // The compare-exchange moves only from kNotStarted, so a release that already happened is not
  // overwritten and the wait loop exits at once.
  worker_state_.compare_exchange_strong(expected, WorkerState::kRunning);

  CallHook(hooks_.start_services, "Error starting services: ");
  while (worker_state_.load() == WorkerState::kRunning) clock_.SleepFor(kWorkerReleasePoll);
  CallHook(hooks_.stop_services, "Error stopping services: ");

  Log(LogLevel::INFO, "Worker thread stopped");
  worker_done_.Set();
  return 0;
}

void ServiceController::RequestServiceStop() {
  Log(LogLevel::INFO, "Internal stop request received");
  flags_.stop.store(true);
  // Releasing the worker directly covers a stop requested from inside the service, without waiting
  // for ServiceMain's release.
  worker_state_.store(WorkerState::kReleased);
  ReportStatus(platform::kServiceStopPending, platform::kServiceAcceptStop, 0,
               kStopPendingWaitHintMs);
  {
    std::lock_guard lock(mutex_);
    if (stop_event_) {
      stop_event_->Set();
      return;
    }
  }
  // No service entry ran, or it has already cleaned up: stop here.
  CallHook(hooks_.stop_services, "Error stopping services: ");
}

void ServiceController::Cleanup() {
  Log(LogLevel::INFO, "Cleaning up resources");
  std::lock_guard lock(mutex_);
  // Resetting under mutex_ keeps RequestServiceStop from setting an event that is being destroyed.
  stop_event_.reset();
}

}  // namespace Kestrune::ServiceManager
