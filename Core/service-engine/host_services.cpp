/*
 * Builds the production HostServices: the system clock and process flags, accessors for the
 * database and session singletons, and SMART callbacks that read drives, store rows through the
 * database and feed the analysis engine.
 */
#include "Core/service-engine/host_services.h"

#include "Core/database/active_time_event_manager.h"
#include "Core/database/db_operations_handler.h"
#include "Core/che/che_engine.h"
#include "Core/database/disk_smart_data.h"

namespace kestrune::service {

HostServices DefaultHostServices() {
  HostServices services;
  services.clock = &kestrune::platform::SystemClock();
  services.flags = &ProcessServiceFlags();
  // Plain function pointers, so each call of services.database() fetches the singleton at that
  // moment, not when the struct is built.
  services.database = &Kestrune::Database::DbOperationsHandler::GetInstance;
  services.sessions = &Kestrune::Database::ActiveTimeEventManager::GetInstance;
  services.build_smart_data = [] { return Kestrune::Database::BuildDiskSmartData(); };
  services.store_smart_data = [](const std::vector<Kestrune::Database::DiskSmartData>& disks) {
    return Kestrune::Database::DbOperationsHandler::GetInstance().StoreSmartData(disks);
  };
  services.process_smart_data = [](const std::string& drive, std::int32_t reallocated,
                                   std::int32_t pending, std::int32_t uncorrectable,
                                   std::int32_t crc, std::int32_t power_on_hours,
                                   std::int32_t power_cycles, std::int32_t temperature) {
    // GetCheEngine constructs the engine on its first call, so the first SMART record can be the
    // one that creates it.
    GetCheEngine().ProcessSMARTData(drive, reallocated, pending, uncorrectable, crc,
                                    power_on_hours, power_cycles, temperature);
  };
  return services;
}

}  // namespace kestrune::service
