#pragma once

namespace Kestrune::Database {
class DbOperationsHandler;
}

namespace Kestrune::SystemMonitoring {

// The software monitor's door to the database: it will queue the storing of
// software changes and degradation figures on the database's write queue.
// This form only holds the handler; nothing is stored yet, because the
// monitor finds no changes yet.
//
// Threading: immutable after construction; safe from any thread.
class SystemMonitorThreadSafe {
 public:
  // `database` is not owned and may be null.
  explicit SystemMonitorThreadSafe(Database::DbOperationsHandler* database)
      : database_(database) {}

  SystemMonitorThreadSafe(const SystemMonitorThreadSafe&) = delete;
  SystemMonitorThreadSafe& operator=(const SystemMonitorThreadSafe&) = delete;

  Database::DbOperationsHandler* database() const { return database_; }

 private:
  Database::DbOperationsHandler* const database_;
};

}  // namespace Kestrune::SystemMonitoring
