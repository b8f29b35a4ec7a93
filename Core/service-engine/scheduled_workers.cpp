/*
 * Runs the service's periodic background jobs. Each job is a polling loop on the host clock that
 * checks the shared stop flag and compares elapsed steady time against its period. Each loop also
 * traps exceptions, so one failed run never ends the thread. ScheduledWorkers copies the
 * HostServices into each thread's lambda. It creates the software monitor's database writer before
 * that thread starts and releases it only after every thread is joined, so the writer outlives its
 * user.
 */
#include "Core/service-engine/scheduled_workers.h"

#include "Core/database/db_operations_handler.h"

namespace kestrune::service {

namespace Database = Kestrune::Database;

void RunSmartCollector(const HostServices& services) {
  const auto& clock = *services.clock;
  LogServiceMain(LogLevel::INFO, "[SMART] Thread started, waiting for first collection...");
  // The first collection runs only after a full period, because last_run starts at the thread's
  // start time rather than at some past moment.
  auto last_run = clock.SteadyNow();
  while (!services.flags->stop.load()) {
    const auto now = clock.SteadyNow();
    if (now - last_run >= kSmartPeriod) {
      LogServiceMain(LogLevel::INFO, "[SMART] Starting SMART data collection...");
      try {
        const auto disks = services.build_smart_data();
        LogServiceMain(LogLevel::INFO,
                       "[SMART] Collected data for " + std::to_string(disks.size()) + " disks");
        // An empty collection skips storing and the engine hand-off, but it still counts as a run
        // for the period.
        if (!disks.empty()) {
          LogServiceMain(LogLevel::INFO, "[SMART] Storing to database (safe mode)...");
          const Database::DbResult result = services.store_smart_data(disks);
          if (result.success) {
            LogServiceMain(LogLevel::INFO, "[SMART] Successfully stored " +
                                               std::to_string(result.rows_affected) +
                                               " disk records");
            LogServiceMainBare(LogLevel::INFO, "SMART data collected for " +
                                                   std::to_string(disks.size()) + " disks");
            // Disks go to the engine only after the whole batch was stored; a failed store sends
            // nothing.
            for (const auto& disk : disks) {
              services.process_smart_data(disk.drive_letter, disk.reallocated_sectors,
                                          disk.pending_sectors, disk.uncorrectable_errors,
                                          disk.crc_errors, disk.power_on_hours, disk.power_cycles,
                                          disk.temperature_celsius);
            }
            LogServiceMain(LogLevel::INFO, "[SMART] Data sent to CHE for analysis");
          } else {
            LogServiceMain(LogLevel::ERROR, "[SMART] Failed to store: " + result.message);
          }
        }
      } catch (const std::exception& error) {
        LogServiceMain(LogLevel::ERROR, std::string("[SMART] ERROR: ") + error.what());
        LogServiceMainBare(LogLevel::ERROR,
                           std::string("Failed to collect SMART data: ") + error.what());
      } catch (...) {
        LogServiceMain(LogLevel::ERROR, "[SMART] CRITICAL: Unknown exception!");
      }
      // The next collection is due a full period after this one began,
      // whatever came of it.
      last_run = now;
    }
    // The one-second sleep bounds how long the stop flag can go unseen between checks.
    clock.SleepFor(std::chrono::seconds(1));
  }
}

void RunDatabaseMaintenance(const HostServices& services) {
  const auto& clock = *services.clock;
  LogServiceMain(LogLevel::INFO,
                 "[DB_CLEANUP] Thread started, will clean old telemetry data every minute...");
  auto last_run = clock.SteadyNow();
  while (!services.flags->stop.load()) {
    const auto now = clock.SteadyNow();
    if (now - last_run >= kMaintenancePeriod) {
      try {
        services.database().CleanOldData(0);
      } catch (const std::exception& error) {
        LogServiceMain(LogLevel::ERROR, std::string("[DB_CLEANUP] ERROR: ") + error.what());
      }
      // last_run is updated even after an exception, so a failing maintenance call is retried a
      // full period later rather than after every sleep.
      last_run = now;
    }
    InterruptibleSleepSeconds(kMaintenanceSleepSeconds, clock, *services.flags);
  }
}

void RunDailyAggregation(const HostServices& services) {
  const auto& clock = *services.clock;
  LogServiceMain(LogLevel::INFO, "[AGGREGATION] Data aggregation thread started...");
  auto last_run = clock.SteadyNow();
  while (!services.flags->stop.load()) {
    const auto now = clock.SteadyNow();
    // The cast truncates to whole hours, so 23 h 59 min counts as 23 and waits for a later check;
    // with 10 s sleeps, a run starts at most about 10 s after 24 h.
    if (std::chrono::duration_cast<std::chrono::hours>(now - last_run) >=
        kAggregationPeriodHours) {
      try {
        const Database::DbResult result = services.database().AggregateToDaily();
        // Logs only when rows were aggregated; a failed result or zero rows stays silent.
        if (result.success && result.rows_affected > 0) {
          LogServiceMain(LogLevel::INFO, "[AGGREGATION] Daily: " +
                                             std::to_string(result.rows_affected) +
                                             " metrics aggregated");
        }
      } catch (const std::exception& error) {
        LogServiceMain(LogLevel::ERROR,
                       std::string("[AGGREGATION] Daily error: ") + error.what());
      }
      last_run = now;
    }
    InterruptibleSleepSeconds(kAggregationSleepSeconds, clock, *services.flags);
  }
}

void ScheduledWorkers::Start() {
  try {
    const HostServices& services = services_;
    // Each lambda captures its own copy of the services, so no thread refers to services_ through
    // this object.
    smart_ = start_thread_([services] { RunSmartCollector(services); });
    maintenance_ = start_thread_([services] { RunDatabaseMaintenance(services); });
    aggregation_ = start_thread_([services] { RunDailyAggregation(services); });
    writer_ = std::make_unique<Kestrune::SystemMonitoring::SystemMonitorThreadSafe>(
        &services_.database());
    // The raw pointer handed to the thread stays valid because Join resets writer_ only after
    // joining software_.
    auto* writer = writer_.get();
    software_ = start_thread_([services, writer] { RunSoftwareMonitorThread<>(services, writer); });
  } catch (...) {
    // Leaving with joinable threads would end the process; stop the ones
    // that run and let the caller report the failure.
    services_.flags->stop.store(true);
    Join();
    throw;
  }
}

void ScheduledWorkers::Join() {
  for (std::thread* thread : {&smart_, &maintenance_, &aggregation_, &software_}) {
    if (thread->joinable()) thread->join();
  }
  writer_.reset();
}

}  // namespace kestrune::service
