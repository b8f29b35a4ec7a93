/*
 * Wraps one prepared SQLite statement owned by SqlStatement. Binds go through Bind, which takes
 * the manager's recursive mutex for the single bind call, while Step, StepRow and the column reads
 * call SQLite directly. StepWrite instead holds the connection's own mutex, so its step and the
 * change counters it reads cannot be split by another thread's statement. BindParams walks a
 * SqlValue list and picks the bind method by the variant's alternative.
 */
#include "Core/database/sql_statement.h"

#include <sqlite3.h>

#include <mutex>

#include "Core/database/sqlite_manager.h"

namespace Kestrune::Database {

SqlStatement::SqlStatement(SQLiteManager* manager, sqlite3_stmt* statement)
    : manager_(manager), statement_(statement) {}

SqlStatement::~SqlStatement() {
  // A null statement means preparation failed, so there is nothing to release.
  if (statement_ != nullptr) sqlite3_finalize(statement_);
}

template <typename BindCall>
bool SqlStatement::Bind(BindCall&& call) {
  // A null manager fails the bind like a null statement, since there would be no mutex to lock.
  if (statement_ == nullptr || manager_ == nullptr) return false;
  std::lock_guard lock(manager_->mutex_);
  // Any other code, such as SQLITE_RANGE for an index past the last placeholder, gives false.
  return call() == SQLITE_OK;
}

bool SqlStatement::BindDouble(int index, double value) {
  return Bind([&] { return sqlite3_bind_double(statement_, index, value); });
}

bool SqlStatement::BindInt64(int index, std::int64_t value) {
  return Bind([&] { return sqlite3_bind_int64(statement_, index, value); });
}

bool SqlStatement::BindInt(int index, std::int32_t value) {
  return Bind([&] { return sqlite3_bind_int(statement_, index, value); });
}

bool SqlStatement::BindText(int index, const std::string& value) {
  return Bind(
      [&] { return sqlite3_bind_text(statement_, index, value.c_str(), -1, SQLITE_TRANSIENT); });
}

bool SqlStatement::BindNull(int index) {
  return Bind([&] { return sqlite3_bind_null(statement_, index); });
}

bool SqlStatement::Step() {
  if (statement_ == nullptr) return false;
  const int rc = sqlite3_step(statement_);
  // SQLITE_DONE counts as success, so a write that yields no rows returns true; after the last row
  // of a query Step still returns true where StepRow returns false.
  return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

bool SqlStatement::StepRow() {
  if (statement_ == nullptr) return false;
  // SQLITE_DONE and every error both give false, so a `while (StepRow())` loop ends the same way
  // on either.
  return sqlite3_step(statement_) == SQLITE_ROW;
}

SqlStatement::WriteOutcome SqlStatement::StepWrite() {
  WriteOutcome outcome;
  if (statement_ == nullptr) {
    // The preparation failed; its message is the connection's latest.
    outcome.error = manager_ != nullptr ? manager_->GetLastError() : "Database not initialized";
    return outcome;
  }
  sqlite3* db = sqlite3_db_handle(statement_);
  // The connection's own mutex is recursive, and sqlite3_step takes it too;
  // nothing here takes the manager's mutex, so the lock order stays the
  // manager's mutex first.
  sqlite3_mutex* connection = sqlite3_db_mutex(db);
  sqlite3_mutex_enter(connection);
  const int rc = sqlite3_step(statement_);
  outcome.ok = rc == SQLITE_ROW || rc == SQLITE_DONE;
  if (outcome.ok) {
    // Both counters belong to the connection, so they are read before the mutex is released and
    // the next statement of any thread can overwrite them.
    outcome.changes = sqlite3_changes(db);
    outcome.last_insert_rowid = sqlite3_last_insert_rowid(db);
  } else {
    outcome.error = sqlite3_errmsg(db);
  }
  sqlite3_mutex_leave(connection);
  return outcome;
}

int SqlStatement::ColumnCount() const {
  return statement_ == nullptr ? 0 : sqlite3_column_count(statement_);
}

std::int32_t SqlStatement::ColumnInt(int column) const {
  return statement_ == nullptr ? 0 : sqlite3_column_int(statement_, column);
}

std::int64_t SqlStatement::ColumnInt64(int column) const {
  return statement_ == nullptr ? 0 : sqlite3_column_int64(statement_, column);
}

double SqlStatement::ColumnDouble(int column) const {
  return statement_ == nullptr ? 0.0 : sqlite3_column_double(statement_, column);
}

std::string SqlStatement::ColumnText(int column) const {
  if (statement_ == nullptr) return {};
  const unsigned char* text = sqlite3_column_text(statement_, column);
  // sqlite3_column_text returns null for a NULL column, which becomes "".
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
}

bool SqlStatement::IsNull(int column) const {
  // Without a statement every column reports as NULL.
  return statement_ == nullptr || sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

void BindParams(SqlStatement& statement, const std::vector<SqlValue>& values) {
  // Placeholders start at 1: values[0] binds to ?1, values[1] to ?2.
  int index = 1;
  for (const SqlValue& value : values) {
    if (std::holds_alternative<std::int64_t>(value)) {
      statement.BindInt64(index, std::get<std::int64_t>(value));
    } else if (std::holds_alternative<double>(value)) {
      statement.BindDouble(index, std::get<double>(value));
    } else if (std::holds_alternative<std::string>(value)) {
      statement.BindText(index, std::get<std::string>(value));
    } else {
      // std::monostate lands here and binds NULL.
      statement.BindNull(index);
    }
    ++index;
  }
}

}  // namespace Kestrune::Database
