/*
 * Puts each monitor write onto the database handler's write queue as one closure and returns at
 * once. Every closure is queued under the same requester name, and a missing handler means nothing
 * is queued.
 */
#include "Core/system-monitoring/system_monitor_thread_safe.h"

#include <cstdint>
#include <utility>

#include "Core/database/db_operations_handler.h"

namespace Kestrune::SystemMonitoring {
namespace {

// The monitor's writes carry no requester name of their own.
constexpr const char* kMonitorWriteRequester = "Unknown";

}  // namespace

SystemMonitorThreadSafe::SystemMonitorThreadSafe(Database::DbOperationsHandler* database)
    : database_(database) {}

void SystemMonitorThreadSafe::SaveSoftwareChangesAsync(
    const std::vector<SoftwareChange>& changes) const {
  // An empty list returns here, so no closure is queued for it.
  if (database_ == nullptr || changes.empty()) return;
  Database::DbOperationsHandler* const handler = database_;
  // The closure takes its own copy of the whole list at call time, so the caller may change or
  // drop its vector as soon as this returns.
  handler->QueueWriteOperation(
      [handler, changes]() {
        for (const SoftwareChange& change : changes) {
          // The handler reports a failed row itself; the rest still go in.
          // Package sizes stay far below 2^63 bytes, so the signed column
          // type loses nothing.
          handler->SaveSoftwareChange(change.change_id, change.timestamp, change.change_type,
                                      change.software_name, change.version_before,
                                      change.version_after, change.publisher,
                                      static_cast<std::int64_t>(change.size_bytes),
                                      change.install_location);
        }
      },
      kMonitorWriteRequester);
}

void SystemMonitorThreadSafe::SavePerformanceDegradationAsync(const std::string& change_id,
                                                              double cpu_impact,
                                                              double memory_impact,
                                                              double disk_impact,
                                                              double performance_index) const {
  // The cpu and disk figures are stored exactly as passed; the impact worker passes 0.0 for both.
  if (database_ == nullptr) return;
  Database::DbOperationsHandler* const handler = database_;
  handler->QueueWriteOperation(
      [handler, change_id, cpu_impact, memory_impact, disk_impact, performance_index]() {
        handler->SavePerformanceDegradation(change_id, cpu_impact, memory_impact, disk_impact,
                                            performance_index);
      },
      kMonitorWriteRequester);
}

}  // namespace Kestrune::SystemMonitoring
