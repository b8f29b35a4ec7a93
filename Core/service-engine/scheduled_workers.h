#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "Core/service-engine/host_log.h"
#include "Core/service-engine/host_loops.h"
#include "Core/service-engine/host_services.h"
#include "Core/system-monitoring/software_monitor.h"
#include "Core/system-monitoring/system_monitor_thread_safe.h"

// The four long-lived background threads of the service that the telemetry
// collector does not drive:
//  - the SMART collector: every 300 s (first 300 s after its start) reads
//    every drive's SMART counters, stores them and hands them to the engine;
//  - the database maintenance thread: every 60 s the database's
//    maintenance call (a WAL checkpoint);
//  - the daily aggregation thread: the daily roll-up once 24 whole hours
//    have passed since its start or its last run;
//  - the software-monitor thread: creates the installed-software monitor and
//    polls it every 30 s (the monitor rescans on its own 300 s interval).
// Periods are measured on the services' steady clock. Each worker ends
// within about a second of the stop flag (work under way is finished
// first), logs under service_main and never lets a failure end the service.
namespace kestrune::service {

// Periods of the workers.
inline constexpr auto kSmartPeriod = std::chrono::seconds(300);
inline constexpr auto kMaintenancePeriod = std::chrono::seconds(60);
inline constexpr auto kAggregationPeriodHours = std::chrono::hours(24);
inline constexpr int kMaintenanceSleepSeconds = 10;
inline constexpr int kAggregationSleepSeconds = 10;
inline constexpr int kSoftwareMonitorSleepSeconds = 30;

// Thread bodies; they return once the stop flag is set.
void RunSmartCollector(const HostServices& services);
void RunDatabaseMaintenance(const HostServices& services);
void RunDailyAggregation(const HostServices& services);

// Builds the software monitor over the thread's writer.
template <class Monitor>
using SoftwareMonitorFactory =
    std::function<std::unique_ptr<Monitor>(Kestrune::SystemMonitoring::SystemMonitorThreadSafe*)>;

// The software-monitor thread over a monitor type with SoftwareMonitor's
// operations (tests use a fake one). It owns the monitor for its whole
// life and ends early, after destroying it, when the monitor cannot be
// initialised or started. Without a factory the monitor is
// Monitor(writer, *services.clock), so it runs on the host's clock.
template <class Monitor = Kestrune::SystemMonitoring::SoftwareMonitor>
void RunSoftwareMonitorThread(const HostServices& services,
                              Kestrune::SystemMonitoring::SystemMonitorThreadSafe* writer,
                              const SoftwareMonitorFactory<Monitor>& factory = {}) {
  LogServiceMain(LogLevel::INFO, "[SOFTWARE_MONITOR] Thread started");
  std::unique_ptr<Monitor> monitor;
  try {
    monitor = factory ? factory(writer) : std::make_unique<Monitor>(writer, *services.clock);
    LogServiceMain(LogLevel::INFO, "[SOFTWARE_MONITOR] Monitor object created");

    try {
      monitor->Initialize();
      LogServiceMain(LogLevel::INFO, "[SOFTWARE_MONITOR] Monitor initialized");
    } catch (const std::exception& error) {
      LogServiceMain(LogLevel::ERROR,
                     std::string("[SOFTWARE_MONITOR] CRITICAL: Failed to initialize: ") +
                         error.what());
      return;
    } catch (...) {
      LogServiceMain(LogLevel::ERROR,
                     "[SOFTWARE_MONITOR] CRITICAL: Unknown error during initialization");
      return;
    }

    try {
      monitor->StartMonitoring();
      LogServiceMain(LogLevel::INFO, "[SOFTWARE_MONITOR] Monitoring started");
    } catch (const std::exception& error) {
      LogServiceMain(LogLevel::ERROR,
                     std::string("[SOFTWARE_MONITOR] CRITICAL: Failed to start monitoring: ") +
                         error.what());
      return;
    } catch (...) {
      LogServiceMain(LogLevel::ERROR,
                     "[SOFTWARE_MONITOR] CRITICAL: Unknown error starting monitoring");
      return;
    }

    while (!services.flags->stop.load()) {
      try {
        const auto changes = monitor->CheckForChanges();
        if (!changes.empty()) {
          LogServiceMain(LogLevel::INFO, "[SOFTWARE_MONITOR] Detected " +
                                             std::to_string(changes.size()) +
                                             " software changes");
        }
      } catch (const std::exception& error) {
        LogServiceMain(LogLevel::ERROR, std::string("[SOFTWARE_MONITOR] ERROR: ") + error.what());
      }
      InterruptibleSleepSeconds(kSoftwareMonitorSleepSeconds, *services.clock, *services.flags);
    }

    try {
      monitor->StopMonitoring();
      LogServiceMain(LogLevel::INFO, "[SOFTWARE_MONITOR] Monitoring stopped cleanly");
    } catch (const std::exception& error) {
      LogServiceMain(LogLevel::ERROR,
                     std::string("[SOFTWARE_MONITOR] ERROR stopping monitor: ") + error.what());
    } catch (...) {
      LogServiceMain(LogLevel::ERROR, "[SOFTWARE_MONITOR] Unknown error stopping monitor");
    }
  } catch (const std::exception& error) {
    LogServiceMain(LogLevel::ERROR,
                   std::string("[SOFTWARE_MONITOR] FATAL: Thread exception: ") + error.what());
  } catch (...) {
    LogServiceMain(LogLevel::ERROR, "[SOFTWARE_MONITOR] FATAL: Unknown thread exception");
  }
}

// The four worker threads, started in order and joined in the same order.
// The software monitor's database writer lives here between the two.
//
// Threading: Start and Join on the service worker thread.
class ScheduledWorkers {
 public:
  ScheduledWorkers(const HostServices& services, ThreadStarter start_thread)
      : services_(services), start_thread_(std::move(start_thread)) {}
  // Joins what still runs (the stop flag must be set by then).
  ~ScheduledWorkers() { Join(); }

  ScheduledWorkers(const ScheduledWorkers&) = delete;
  ScheduledWorkers& operator=(const ScheduledWorkers&) = delete;

  // Starts the SMART collector, the maintenance and aggregation threads,
  // then the software-monitor thread with a writer over the services'
  // database. When a thread cannot be created, the stop flag is set, the
  // threads already started are joined and the error is rethrown.
  void Start();
  // Joins the threads in start order and releases the writer.
  void Join();

 private:
  HostServices services_;
  ThreadStarter start_thread_;
  std::thread smart_;
  std::thread maintenance_;
  std::thread aggregation_;
  std::unique_ptr<Kestrune::SystemMonitoring::SystemMonitorThreadSafe> writer_;
  std::thread software_;
};

}  // namespace kestrune::service
