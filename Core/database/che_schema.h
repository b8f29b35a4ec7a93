#pragma once

#include "Core/database/sqlite_manager.h"

namespace Kestrune::Database::CHE {

// Creates the analysis engine's 24 `che_` tables, their 23 indexes, the one
// cloud statistics row and the 14 default threshold rows. It runs inside the
// core schema's transaction; a false result rolls that transaction back.
// Nothing is ever altered or dropped.
//
// Each operation takes the connection manager to work on and returns true
// when every statement it ran succeeded (failing enhancement indexes and
// default rows are logged and tolerated).
//
// Threading: called on the start-up thread inside the schema transaction.
class CHESchema {
 public:
  static bool CreateAllCHETables(SQLiteManager& db = SQLiteManager::GetInstance());

  static bool CreateAnomalyTables(SQLiteManager& db);
  static bool CreateStateTables(SQLiteManager& db);
  static bool CreatePatternTables(SQLiteManager& db);
  static bool CreateLearningTables(SQLiteManager& db);
  static bool CreateCloudStatsTable(SQLiteManager& db);
  static bool CreateCHEv2EnhancementTables(SQLiteManager& db);
  static bool CreateCHEIndexes(SQLiteManager& db);
};

}  // namespace Kestrune::Database::CHE
