#pragma once

#include <string>
#include <vector>

#include "Core/system-monitoring/software_change.h"

namespace Kestrune::Database {
class DbOperationsHandler;
}

namespace Kestrune::SystemMonitoring {

// The software monitor's door to the database. It never writes itself:
// each call copies its data into a closure, queues it on the database's
// single write queue and returns, so the monitor's thread and its impact
// workers never wait for the disk. The queue's writer thread runs the
// closures later, in queue order, so the rows of one change list land in
// list order and before any degradation row queued after it.
//
// Each closure holds its own copy of the handler pointer rather than this
// wrapper: the host destroys the wrapper before it drains the write queue
// at shutdown, and a closure still waiting in the queue must not reach a
// destroyed object. The handler itself outlives its queue.
//
// Threading: immutable after construction. Every member may be called from
// any thread; the calls only copy data and enqueue (the queue's own lock
// serialises them) and never wait for a write.
class SystemMonitorThreadSafe {
 public:
  // `database` is not owned and may be null; without it every call is a
  // silent no-op.
  explicit SystemMonitorThreadSafe(Database::DbOperationsHandler* database);

  SystemMonitorThreadSafe(const SystemMonitorThreadSafe&) = delete;
  SystemMonitorThreadSafe& operator=(const SystemMonitorThreadSafe&) = delete;

  // Queues one closure that writes every change of the list, in order, to
  // `software_changes`. A failed row is reported by the handler and does
  // not stop the ones after it. An empty list queues nothing.
  void SaveSoftwareChangesAsync(const std::vector<SoftwareChange>& changes) const;

  // Queues one `performance_degradation_events` row for `change_id`; the
  // handler stamps its detection time when the row is written.
  void SavePerformanceDegradationAsync(const std::string& change_id, double cpu_impact,
                                       double memory_impact, double disk_impact,
                                       double performance_index) const;

  Database::DbOperationsHandler* database() const { return database_; }

 private:
  Database::DbOperationsHandler* const database_;
};

}  // namespace Kestrune::SystemMonitoring
