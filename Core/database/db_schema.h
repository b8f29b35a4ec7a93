#pragma once

#include "Core/database/sqlite_manager.h"

namespace Kestrune::Database {

// Creates the tables, migrations and indexes of the core database at every
// start: 11 core tables, the engine's 24 `che_` tables (CHESchema), and five
// tables other operations use (alert_processes, telemetry_hourly,
// telemetry_daily, telemetry_realtime, feedback_learning). Every statement
// uses "IF NOT EXISTS" or a column probe, so the same call brings a new, an
// older and a current file to the same set of tables and columns. All of it
// except two leading pragmas runs in one transaction: a failing step rolls
// back everything the run created.
//
// Each operation takes the connection manager to work on (the process-wide
// one by default) and returns true when every step succeeded.
//
// Threading: called once per start on the start-up thread. The transaction
// does not hold the manager's lock between statements, so another thread's
// writes meanwhile become part of it.
class DatabaseSchema {
 public:
  static bool CreateAllTables(SQLiteManager& db = SQLiteManager::GetInstance());

  // Steps of the transaction body.
  static bool CreateSchemaVersionTable(SQLiteManager& db);
  static bool CreateAlertsTable(SQLiteManager& db);
  static bool CreateSystemTables(SQLiteManager& db);
  static bool CreateAuxiliaryTables(SQLiteManager& db);
  static bool CreateIndexes(SQLiteManager& db);
};

}  // namespace Kestrune::Database
