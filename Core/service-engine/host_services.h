#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Core/database/db_result.h"
#include "Core/database/disk_smart_data.h"
#include "Core/platform/base/clock.h"
#include "Core/service-engine/service_flags.h"

namespace Kestrune::Database {
class ActiveTimeEventManager;
class DbOperationsHandler;
}  // namespace Kestrune::Database

namespace kestrune::service {

// Starts a thread running the body; throws std::system_error when it cannot.
using ThreadStarter = std::function<std::thread(std::function<void()>)>;

// Hands one drive's SMART counters to the analysis engine, in the engine's
// argument order: drive, reallocated sectors, pending sectors, uncorrectable
// errors, CRC errors, power-on hours, power cycles, temperature.
using SmartDataSink =
    std::function<void(const std::string& drive, std::int32_t reallocated, std::int32_t pending,
                       std::int32_t uncorrectable, std::int32_t crc, std::int32_t power_on_hours,
                       std::int32_t power_cycles, std::int32_t temperature)>;

// What the service host's own threads (the main loop, the watchdog, the
// scheduled workers) reach. DefaultHostServices() gives the process's real
// ones; tests substitute a manual clock, their own flags and database, and
// fake SMART readers and engine.
//
// Threading: the members are set before any thread starts and only read
// afterwards; what they refer to has its own threading contract.
struct HostServices {
  const kestrune::platform::Clock* clock = nullptr;
  ServiceFlags* flags = nullptr;
  std::function<Kestrune::Database::DbOperationsHandler&()> database;
  std::function<Kestrune::Database::ActiveTimeEventManager&()> sessions;
  std::function<std::vector<Kestrune::Database::DiskSmartData>()> build_smart_data;
  std::function<Kestrune::Database::DbResult(const std::vector<Kestrune::Database::DiskSmartData>&)>
      store_smart_data;
  SmartDataSink process_smart_data;
};

// The system clock, the process's flags, the process-wide database (which
// also stores the SMART rows) and session manager, the SMART readers and
// the process engine.
HostServices DefaultHostServices();

}  // namespace kestrune::service
