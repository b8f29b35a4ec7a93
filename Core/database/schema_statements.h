#pragma once

#include <span>

#include "Core/database/sqlite_manager.h"

namespace Kestrune::Database {

// Runs the schema statements in order on `db`, stopping with false at the
// first one that fails (SQLiteManager::ExecuteSQL logs it).
inline bool ExecuteInOrder(SQLiteManager& db, std::span<const char* const> statements) {
  for (const char* sql : statements) {
    if (!db.ExecuteSQL(sql)) return false;
  }
  return true;
}

}  // namespace Kestrune::Database
