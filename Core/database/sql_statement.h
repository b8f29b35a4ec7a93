#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

struct sqlite3_stmt;

namespace Kestrune::Database {

class SQLiteManager;

// A value bound to a "?" placeholder: NULL (monostate), an integer, a real
// or a text.
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string>;

// Owner of one prepared statement handed out by SQLiteManager::CreateStatement.
// The statement may be null (its preparation failed): then every bind and
// step answers false, every read 0, 0.0 or "", and IsNull true. A wrapper
// runs its statement once; destroying it finalises the statement.
// Parameters are numbered from 1, result columns from 0.
//
// Threading: one caller thread per wrapper. Binds take the manager's
// recursive mutex for their one SQLite call; steps and column reads take no
// lock and rely on the connection's serialized mode. StepWrite holds the
// connection's own mutex across its step and the reads of what the step
// did, since any thread's statement may complete between two calls.
class SqlStatement {
 public:
  // What one write step did, read before another statement could run.
  struct WriteOutcome {
    bool ok = false;                     // the step ran to a row or to its end
    int changes = 0;                     // rows it changed (when ok)
    std::int64_t last_insert_rowid = 0;  // the latest inserted row id (when ok)
    std::string error;                   // SQLite's message (when not ok)
  };

  ~SqlStatement();
  SqlStatement(const SqlStatement&) = delete;
  SqlStatement& operator=(const SqlStatement&) = delete;

  bool BindDouble(int index, double value);
  bool BindInt64(int index, std::int64_t value);
  bool BindInt(int index, std::int32_t value);
  // SQLite copies the text up to its first zero byte.
  bool BindText(int index, const std::string& value);
  bool BindNull(int index);

  // One step; true for a row or for completion (runs a write once).
  bool Step();
  // One step; true only for a row, which becomes the current row.
  bool StepRow();
  // One step of a write, with the count of rows it changed, the row id of
  // its insert, or SQLite's message: the connection-wide counters that
  // SQLiteManager::GetChanges and GetLastInsertRowId read belong to the
  // latest statement of any thread.
  WriteOutcome StepWrite();

  int ColumnCount() const;
  std::int32_t ColumnInt(int column) const;
  std::int64_t ColumnInt64(int column) const;
  double ColumnDouble(int column) const;
  // The value as text up to its first zero byte; "" for NULL.
  std::string ColumnText(int column) const;
  bool IsNull(int column) const;

 private:
  friend class SQLiteManager;
  SqlStatement(SQLiteManager* manager, sqlite3_stmt* statement);

  // Runs one bind call under the manager's mutex; false without a statement.
  template <typename BindCall>
  bool Bind(BindCall&& call);

  SQLiteManager* manager_;   // not owned
  sqlite3_stmt* statement_;  // owned; null when preparation failed
};

// Binds `values` to the statement's placeholders 1, 2, ... in order: the
// one way to bind a list of values. The results are not looked at: a
// statement that failed to prepare fails at its step.
void BindParams(SqlStatement& statement, const std::vector<SqlValue>& values);

}  // namespace Kestrune::Database
