/*
 * Supplies helpers for the database tests. ClockTicker drives a FakeClock from a background
 * thread. LogCapture hooks a sink into the process-wide logger. Two QueryConnection variants run
 * SQL and turn every cell into text. DatabaseStack wires a connection manager, a write queue and a
 * facade to a temporary data root. A test typically builds a DatabaseStack, calls OpenWithSchema
 * or Initialize, and queues writes. It then calls Drain or Shutdown before reading the results
 * back through one of the connections.
 */
#include "tests/Core/database/database_test_env.h"

#include <sys/stat.h>

#include <memory>

#include "Core/database/db_schema.h"
#include "Core/database/sql_statement.h"

namespace Kestrune::Database::testing {

ClockTicker::ClockTicker(kestrune::testing::FakeClock& clock, std::chrono::milliseconds step,
                         std::chrono::milliseconds period)
    : thread_([this, &clock, step, period] {
        // stop_ is declared before thread_, so it is already false when this thread first reads
        // it.
        while (!stop_.load()) {
          clock.Advance(step);
          std::this_thread::sleep_for(period);
        }
      }) {}

// The join waits at most one sleep period plus one Advance after the flag is set.
ClockTicker::~ClockTicker() {
  stop_ = true;
  thread_.join();
}

LogCapture::LogCapture(LogLevel level) {
  // The level is set before the sink attaches, so every captured line is already filtered at
  // `level`; the destructor undoes both in reverse order.
  Logger::Instance().SetComponentLevel(LogCategory::database, level);
  Logger::Instance().AttachSink(&sink_);
}

LogCapture::~LogCapture() {
  Logger::Instance().DetachSink(&sink_);
  Logger::Instance().SetComponentLevel(LogCategory::database, std::nullopt);
}

int LogCapture::Count(std::string_view part) const {
  int n = 0;
  // Counts matching entries, not occurrences: an entry that holds `part` twice adds 1.
  for (const auto& e : sink_.Entries()) n += e.text.find(part) != std::string::npos ? 1 : 0;
  return n;
}

RawConnection::RawConnection(const std::filesystem::path& path) {
  sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // Lets reads on this second connection wait up to 5 s for the manager's locks instead of failing
  // at once with SQLITE_BUSY.
  sqlite3_busy_timeout(db_, 5000);
}

RawConnection::~RawConnection() { sqlite3_close_v2(db_); }

std::string RawConnection::Exec(const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK) return "";
  // The message is copied into a std::string before sqlite3_free releases SQLite's buffer.
  std::string message = error != nullptr ? error : "error";
  sqlite3_free(error);
  return message;
}

Rows RawConnection::Query(const std::string& sql) {
  Rows rows;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    // A prepare failure comes back as a single one-cell row, so an expected Rows comparison fails
    // and shows SQLite's text.
    return {{std::string("<error: ") + sqlite3_errmsg(db_) + ">"}};
  }
  while (sqlite3_step(statement) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int c = 0; c < sqlite3_column_count(statement); ++c) {
      const unsigned char* text = sqlite3_column_text(statement, c);
      // sqlite3_column_text returns null only for SQL NULL; numbers come back as their text, for
      // example 2.5 as "2.5".
      row.push_back(text == nullptr ? "<null>" : reinterpret_cast<const char*>(text));
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(statement);
  return rows;
}

std::int64_t QueryConnection::Int(const std::string& sql) {
  const Rows rows = Query(sql);
  if (rows.empty() || rows[0].empty()) return -999999;
  return std::stoll(rows[0][0]);
}

std::string QueryConnection::Text(const std::string& sql) {
  const Rows rows = Query(sql);
  return rows.empty() || rows[0].empty() ? "<no row>" : rows[0][0];
}

std::string ManagerConnection::Exec(const std::string& sql) {
  return db_.ExecuteSQL(sql) ? "" : db_.GetLastError();
}

Rows ManagerConnection::Query(const std::string& sql) {
  Rows rows;
  auto statement = db_.CreateStatement(sql);
  // A statement that fails to prepare gives an empty Rows here, unlike RawConnection's error row.
  while (statement && statement->StepRow()) {
    std::vector<std::string> row;
    for (int c = 0; c < statement->ColumnCount(); ++c) {
      row.push_back(statement->IsNull(c) ? "<null>" : statement->ColumnText(c));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

DatabaseStack::DatabaseStack(bool ticking) {
  // The manager resolves its default path from ProgramData, so every file this stack creates lands
  // under the temporary root.
  environment.Set("ProgramData", root.path().string());
  clock.SetAutoAdvance(true);
  if (ticking) StartTicking();
}

std::filesystem::path DatabaseStack::DefaultPath() const {
  return root.path() / "Kestrune" / "database" / "kestrune.db";
}

bool DatabaseStack::OpenWithSchema() {
  return handler.Initialize("").success && DatabaseSchema::CreateAllTables(db);
}

bool DatabaseStack::Drain() {
  return WaitFor([this] { return queue.WaitForEmpty(0); });
}

std::string DatabaseStack::ExecOnWriter(const std::string& sql) {
  // Shared with the closure, which may outlive a drain that timed out.
  auto message = std::make_shared<std::string>("the write queue did not run the statement");
  handler.QueueWriteOperation(
      [this, sql, message] { *message = ManagerConnection(db).Exec(sql); }, "test");
  if (!Drain()) return "the write queue did not drain";
  // If the queue drained without running the closure, the initial text is still in place and is
  // returned as the failure.
  return *message;
}

int ModeOf(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits; for example, a regular file with mode 0100644 gives 0644.
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace Kestrune::Database::testing
