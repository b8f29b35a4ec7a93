// The frame of the facade: lifecycle, SafeExecute, emergency recovery,
// queued writes and the generic SQL operations.
#include "Core/database/db_operations_handler.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "Core/database/db_log.h"
#include "Core/database/db_write_queue.h"
#include "Core/database/sql_statement.h"
#include "Core/database/sqlite_manager.h"
#include "Core/platform/files/data_folders.h"

namespace Kestrune::Database {
namespace fs = std::filesystem;

namespace {

// The fifth failure in a row does not recover at once; the next SafeExecute call runs
// EmergencyRecovery before its own operation.
constexpr std::int32_t kFailuresBeforeRecovery = 5;
// How long Shutdown waits for the write queue to empty before it stops the queue anyway.
constexpr std::int64_t kDrainTimeoutMs = 10000;
// The pause between closing and reopening the file in a full recovery; it goes through the clock,
// so a test clock can skip it.
constexpr auto kRecoveryPause = std::chrono::seconds(1);

}  // namespace

DbOperationsHandler::DbOperationsHandler(SQLiteManager& db, DbWriteQueue& queue,
                                         const kestrune::platform::Clock& clock)
    : db_(db), queue_(queue), clock_(clock) {
  // The logger must outlive this object, whose destructor logs.
  Logger::Instance();
  LogDatabase(LogLevel::DEBUG,
              TimePrefix(clock_) + "[DB_HANDLER] Database operations handler created");
}

DbOperationsHandler::~DbOperationsHandler() {
  if (initialized_.load()) {
    LogDatabase(LogLevel::INFO,
                TimePrefix(clock_) + "[DB_HANDLER] Shutting down database handler...");
    Shutdown();
  }
}

DbOperationsHandler& DbOperationsHandler::GetInstance() {
  // The arguments are constructed first, so they are destroyed after the
  // handler, whose destructor still uses them.
  static DbOperationsHandler instance(SQLiteManager::GetInstance(), DbWriteQueue::GetInstance(),
                                      kestrune::platform::SystemClock());
  return instance;
}

void DbOperationsHandler::SetHardwareMonitor(kestrune::hardware::HardwareMonitor* monitor) {
  std::lock_guard lifecycle(lifecycle_mutex_);
  hardware_monitor_.store(monitor);
}

void DbOperationsHandler::ClearHardwareMonitor(kestrune::hardware::HardwareMonitor* monitor) {
  // The stored pointer becomes null only when it still equals `monitor`. On a mismatch,
  // compare_exchange writes the current pointer into the local copy, and that copy is discarded.
  hardware_monitor_.compare_exchange_strong(monitor, nullptr);
}

void DbOperationsHandler::SetIntegrityAnswerForTest(std::optional<std::string> answer) {
  std::lock_guard lock(test_mutex_);
  integrity_answer_for_test_ = std::move(answer);
}

DbResult DbOperationsHandler::Initialize(const std::string& database_path) {
  std::lock_guard lifecycle(lifecycle_mutex_);
  std::lock_guard lock(mutex_);
  DbResult result;
  // A second call keeps the open file and its path; the new path is ignored.
  if (initialized_.load()) return {true, "Already initialized", 0, 0};

  try {
    LogDatabase(LogLevel::DEBUG, TimePrefix(clock_) + "[DB_HANDLER] Initializing database...");
    // Both are reset here, so a handler that was shut down can be opened again. Otherwise a stale
    // shutting_down_ would make SafeExecute refuse every operation with -100.
    consecutive_failures_ = 0;
    shutting_down_ = false;
    db_path_ = database_path;

    const fs::path folder = fs::path(db_path_).parent_path();
    // A failure to create the folder is only logged; the open below then fails and reports it.
    if (!folder.empty() && folder != "." && !fs::exists(folder)) {
      try {
        std::error_code ec;
        if (!kestrune::platform::CreateFolders(folder, folder, ec)) {
          throw fs::filesystem_error("cannot create folder", folder, ec);
        }
        std::ostringstream quoted;
        quoted << folder;
        LogDatabase(
            LogLevel::DEBUG,
            TimePrefix(clock_) + "[DB_HANDLER] Created database directory: " + quoted.str());
      } catch (const std::exception& e) {
        LogDatabase(LogLevel::ERROR,
                    TimePrefix(clock_) + "[DB_HANDLER] Failed to create directory: " + e.what());
      }
    }

    if (!db_path_.empty() && fs::exists(db_path_)) {
      LogDatabase(
          LogLevel::DEBUG,
          TimePrefix(clock_) + "[DB_HANDLER] Existing database found, checking integrity...");
      // Starts as true, so a file the connection manager cannot open at all is also moved aside.
      bool needs_recovery = true;
      if (db_.Initialize(db_path_)) {
        // When quick_check cannot be prepared or returns no row, the answer stays "ok". Only a row
        // that reads something else counts as damage.
        std::string answer = "ok";
        if (auto check = db_.CreateStatement("PRAGMA quick_check;"); check && check->StepRow()) {
          answer = check->ColumnText(0);
        }
        needs_recovery = answer != "ok";
        if (needs_recovery) {
          LogDatabase(LogLevel::WARN,
                      TimePrefix(clock_) + "[DB_HANDLER] Integrity check failed: " + answer);
          // Closed first, so the file is no longer open when it is renamed below.
          db_.Shutdown();
        }
      }
      if (needs_recovery) {
        LogDatabase(LogLevel::WARN, TimePrefix(clock_) + "[DB_HANDLER] Database needs recovery");
        // For the path "kestrune.db" and a clock at Unix second 1234, the backup is named
        // "kestrune.db.corrupted_1234".
        const std::string backup = db_path_ + ".corrupted_" + std::to_string(UnixSeconds(clock_));
        try {
          fs::rename(db_path_, backup);
          LogDatabase(
              LogLevel::DEBUG,
              TimePrefix(clock_) + "[DB_HANDLER] Corrupted database backed up to: " + backup);
          // Only after a successful move: otherwise they belong to the file
          // that stays at the path and still hold its transactions.
          for (const char* suffix : {"-wal", "-shm"}) {
            std::error_code ignored;
            fs::remove(db_path_ + suffix, ignored);
          }
        } catch (...) {
          LogDatabase(LogLevel::ERROR,
                      TimePrefix(clock_) + "[DB_HANDLER] Failed to backup corrupted database");
        }
      }
    }

    // Runs for a fresh path, a sound file and a moved-away one alike. The queue starts only after
    // a successful open, and the handler counts as open only after the queue has started.
    if (db_.Initialize(db_path_)) {
      queue_.Start();
      initialized_ = true;
      LogDatabase(LogLevel::DEBUG,
                  TimePrefix(clock_) + "[DB_HANDLER] Database initialized successfully");
      result.success = true;
    } else {
      result.message = "Failed to initialize SQLite manager";
      result.code = -1;
    }
  } catch (const std::exception& e) {
    result = {false, std::string("Exception during initialization: ") + e.what(), -2, 0};
    LogDatabase(LogLevel::ERROR, TimePrefix(clock_) + "[DB_HANDLER] " + result.message);
  } catch (...) {
    result = {false, "Unknown exception during initialization", -3, 0};
    LogDatabase(LogLevel::ERROR, TimePrefix(clock_) + "[DB_HANDLER] " + result.message);
  }
  return result;
}

// lifecycle_mutex_ is recursive because a full EmergencyRecovery calls Shutdown and Initialize
// while it already holds it.
DbResult DbOperationsHandler::Shutdown() {
  std::lock_guard lifecycle(lifecycle_mutex_);
  DbResult result;
  if (!initialized_.load()) return {true, "Not initialized", 0, 0};

  try {
    LogDatabase(LogLevel::DEBUG, TimePrefix(clock_) + "[DB_HANDLER] Shutting down database...");
    // Waiting for the queue without mutex_: a closure may be waiting for it.
    if (!queue_.WaitForEmpty(kDrainTimeoutMs)) {
      LogDatabase(LogLevel::WARN,
                  TimePrefix(clock_) +
                      "[DB_HANDLER] Write queue did not drain within timeout; forcing shutdown");
    }
    queue_.Stop();
    // Only now: closures of the final drain may still use the facade.
    shutting_down_ = true;

    std::lock_guard lock(mutex_);
    // The checkpoint's result is ignored; the file is closed either way.
    db_.ExecuteSQL("PRAGMA wal_checkpoint(TRUNCATE);");
    db_.Shutdown();
    // shutting_down_ stays true until the next Initialize, so after an orderly stop SafeExecute
    // answers -100 rather than -101.
    initialized_ = false;
    LogDatabase(LogLevel::DEBUG, TimePrefix(clock_) + "[DB_HANDLER] Database shutdown complete");
    result.success = true;
  } catch (const std::exception& e) {
    result = {false, std::string("Exception during shutdown: ") + e.what(), -1, 0};
    LogDatabase(LogLevel::ERROR, TimePrefix(clock_) + "[DB_HANDLER] " + result.message);
  } catch (...) {
    result = {false, "Unknown exception during shutdown", -2, 0};
    LogDatabase(LogLevel::ERROR, TimePrefix(clock_) + "[DB_HANDLER] " + result.message);
  }
  return result;
}

// The checks before the lock return early at no cost. Recovery runs before mutex_ is taken because
// EmergencyRecovery takes lifecycle_mutex_ first, and taking it after mutex_ would break the lock
// order.
DbResult DbOperationsHandler::SafeExecute(std::function<DbResult()> operation,
                                          const std::string& name) {
  if (shutting_down_.load()) return {false, "Emergency shutdown in progress", -100, 0};
  if (!initialized_.load()) return {false, "Database not initialized", -101, 0};
  if (consecutive_failures_.load() >= kFailuresBeforeRecovery) {
    LogDatabase(
        LogLevel::ERROR,
        TimePrefix(clock_) + "[DB_HANDLER] Too many consecutive errors, attempting recovery...");
    EmergencyRecovery();
    // Reset whatever the recovery's result, so five more failures are needed before the next
    // recovery. For example, after five failures the sixth call recovers, sets the count to 0 and
    // then runs its operation.
    consecutive_failures_ = 0;
  }

  std::lock_guard lock(mutex_);
  // An operation that waited through a close must not run on the closed file.
  if (shutting_down_.load()) return {false, "Emergency shutdown in progress", -100, 0};
  if (!initialized_.load()) return {false, "Database not initialized", -101, 0};

  DbResult result;
  try {
    result = operation();
  } catch (const std::exception& e) {
    // A thrown std::exception counts as a failure with code -1 and its text as the message.
    result = {false, e.what(), -1, 0};
  }
  if (result.success) {
    consecutive_failures_ = 0;
  } else {
    ++consecutive_failures_;
    LogDatabase(LogLevel::ERROR,
                TimePrefix(clock_) + "[DB_HANDLER] " + name + " failed: " + result.message);
  }
  return result;
}

// Uses the full integrity_check, not the quick check of Initialize. When the check cannot run, the
// empty answer is not "ok", so the recovery goes on to reopen the file.
std::string DbOperationsHandler::IntegrityAnswer() {
  {
    std::lock_guard lock(test_mutex_);
    if (integrity_answer_for_test_) return *integrity_answer_for_test_;
  }
  auto check = db_.CreateStatement("PRAGMA integrity_check;");
  if (check && check->StepRow()) return check->ColumnText(0);
  return {};
}

// The queue keeps running and shutting_down_ is left as it is; only the connection is closed and
// opened again under mutex_.
DbResult DbOperationsHandler::ReopenConnection() {
  std::lock_guard lock(mutex_);
  db_.Shutdown();
  clock_.SleepFor(kRecoveryPause);
  if (db_.Initialize(db_path_)) {
    initialized_ = true;
    return {true, "", 0, 0};
  }
  initialized_ = false;
  return {false, "Failed to initialize SQLite manager", -1, 0};
}

// Works in two stages. The first rebuilds one telemetry index and reindexes everything while the
// file is open, and stops if integrity_check then answers "ok". Otherwise the second stage closes
// the database and opens it again.
DbResult DbOperationsHandler::EmergencyRecovery() {
  const bool on_worker = queue_.IsWorkerThread();
  // Deferred, so the thread can choose below between try_lock and a blocking lock.
  std::unique_lock lifecycle(lifecycle_mutex_, std::defer_lock);
  if (on_worker) {
    // Whoever holds the lifecycle lock may be waiting for this very thread
    // to finish its closure.
    if (!lifecycle.try_lock()) {
      LogDatabase(LogLevel::WARN, TimePrefix(clock_) +
                                      "[DB_HANDLER] Emergency recovery skipped: database is "
                                      "being opened or closed");
      // Code 0: the skip is not counted as a failure here, but SafeExecute has already reset the
      // count.
      return {false, "Emergency recovery skipped", 0, 0};
    }
  } else {
    lifecycle.lock();
  }
  // A recovery that waited through an orderly stop must not reopen the file.
  if (shutting_down_.load()) return {false, "Emergency shutdown in progress", -100, 0};

  DbResult result;
  LogDatabase(LogLevel::INFO, TimePrefix(clock_) + "[DB_HANDLER] Starting emergency recovery...");
  try {
    if (initialized_.load()) {
      std::lock_guard lock(mutex_);
      LogDatabase(LogLevel::INFO, TimePrefix(clock_) + "[DB_HANDLER] Attempting index repair...");
      // These statements' results are ignored; only the integrity answer decides whether the
      // repair counts.
      db_.ExecuteSQL("DROP INDEX IF EXISTS idx_telemetry_component;");
      db_.ExecuteSQL(
          "CREATE INDEX IF NOT EXISTS idx_telemetry_component ON "
          "telemetry_realtime(component_type, component_id, timestamp);");
      db_.ExecuteSQL("REINDEX;");
      if (IntegrityAnswer() == "ok") {
        LogDatabase(LogLevel::INFO, TimePrefix(clock_) + "[DB_HANDLER] Index repair successful");
        result.success = true;
        consecutive_failures_ = 0;
        return result;
      }
    }

    LogDatabase(LogLevel::INFO,
                TimePrefix(clock_) + "[DB_HANDLER] Performing full database recovery...");
    // Elsewhere, Shutdown and Initialize drain, stop and restart the queue and reset
    // shutting_down_. Their relocking of lifecycle_mutex_ works because the mutex is recursive.
    if (on_worker) {
      result = ReopenConnection();
    } else {
      // Shutdown is skipped when the file is already closed, for example after a failed reopen.
      if (initialized_.load()) Shutdown();
      clock_.SleepFor(kRecoveryPause);
      result = Initialize(db_path_);
    }
    if (result.success) {
      LogDatabase(LogLevel::INFO,
                  TimePrefix(clock_) + "[DB_HANDLER] Emergency recovery successful");
      // Its result is ignored; the recovery's result stays the reopen's result.
      db_.ExecuteSQL("REINDEX;");
    } else {
      LogDatabase(LogLevel::ERROR, TimePrefix(clock_) + "[DB_HANDLER] Emergency recovery failed");
    }
  } catch (...) {
    // success stays false, and any result a stage had already set is overwritten only in its
    // message and code.
    result.message = "Emergency recovery crashed";
    result.code = -999;
  }
  return result;
}

void DbOperationsHandler::QueueWriteOperation(std::function<void()> write,
                                              const std::string& requester) {
  // Atomic, so concurrent requesters get distinct numbers; the number only appears in the log.
  const std::int32_t number = ++request_number_;
  LogDatabase(LogLevel::DEBUG, TimePrefix(clock_) + "[DB_QUEUE_REQUEST #" + std::to_string(number) +
                                   "] Write requested by: " + requester);
  queue_.EnqueueWrite(std::move(write));
}

DbResult DbOperationsHandler::ExecuteSQL(const std::string& sql) {
  return SafeExecute(
      [this, &sql]() -> DbResult {
        if (db_.ExecuteSQL(sql)) return {true, "", 0, 0};
        return {false, "SQL execution failed: " + db_.GetLastError(), 0, 0};
      },
      "ExecuteSQL");
}

DbResult DbOperationsHandler::ExecuteSQL(const std::string& sql, const Params& params) {
  return SafeExecute(
      [this, &sql, &params]() -> DbResult {
        // SQLite's own text tells a missing table from a broken constraint.
        auto statement = db_.CreateStatement(sql);
        if (!statement) return {false, "SQL execution failed: " + db_.GetLastError(), 0, 0};
        BindParams(*statement, params);
        const SqlStatement::WriteOutcome outcome = statement->StepWrite();
        if (!outcome.ok) return {false, "SQL execution failed: " + outcome.error, 0, 0};
        // rows_affected carries the statement's change count from StepWrite.
        return {true, "", 0, outcome.changes};
      },
      "ExecuteSQL");
}

// This path bypasses SafeExecute: it neither checks that the file is open nor counts failures.
// `sql` is copied because the closure runs later on the worker. The connection manager is captured
// by reference and must outlive the queue.
DbResult DbOperationsHandler::ExecuteQueuedSQL(const std::string& sql) {
  SQLiteManager& db = db_;
  queue_.EnqueueWrite([&db, sql] {
    if (!db.ExecuteSQL(sql))
      LogDatabase(LogLevel::ERROR, "[DB_HANDLER] Failed to execute SQL: " + sql);
  });
  return {true, "", 0, 0};
}

DbResult DbOperationsHandler::ExecuteQueuedSQL(const std::string& sql, Params params) {
  SQLiteManager& db = db_;
  // The parameters are moved into the closure, which binds them when it runs on the worker.
  queue_.EnqueueWrite([&db, sql, params = std::move(params)] {
    auto statement = db.CreateStatement(sql);
    bool ok = false;
    if (statement) {
      BindParams(*statement, params);
      ok = statement->Step();
    }
    // The statement with its placeholders: the values stay out of the log.
    if (!ok) LogDatabase(LogLevel::ERROR, "[DB_HANDLER] Failed to execute SQL: " + sql);
  });
  return {true, "", 0, 0};
}

DbResult DbOperationsHandler::QueryRows(const std::string& sql, Rows& rows) {
  return QueryRows(sql, Params{}, rows);
}

DbResult DbOperationsHandler::QueryRows(const std::string& sql, const Params& params, Rows& rows) {
  return SafeExecute(
      [this, &sql, &params, &rows]() -> DbResult {
        auto statement = db_.CreateStatement(sql);
        if (!statement) return {false, "Failed to create query", 0, 0};
        BindParams(*statement, params);
        // Cleared only after the statement is prepared, so a query that fails to prepare leaves
        // `rows` as it was.
        rows.clear();
        while (statement->StepRow()) {
          std::vector<std::string> row;
          const int columns = statement->ColumnCount();
          row.reserve(static_cast<std::size_t>(columns));
          for (int c = 0; c < columns; ++c) {
            // NULL and empty text give the same "" in a row.
            row.push_back(statement->IsNull(c) ? std::string() : statement->ColumnText(c));
          }
          rows.push_back(std::move(row));
        }
        // rows_affected reports the number of rows read.
        return {true, "", 0, static_cast<std::int32_t>(rows.size())};
      },
      "QueryRows");
}

DbResult DbOperationsHandler::QuerySingleInt(const std::string& sql, int& value) {
  return QuerySingleInt(sql, Params{}, value);
}

DbResult DbOperationsHandler::QuerySingleInt(const std::string& sql, const Params& params,
                                             int& value) {
  std::int64_t wide = 0;
  const DbResult result = QuerySingleValue(sql, params, wide, "QuerySingleInt");
  // Cut to the low 32 bits, as SQLite's own 32-bit column read does.
  if (result.success) value = static_cast<int>(static_cast<std::int32_t>(wide));
  return result;
}

DbResult DbOperationsHandler::QuerySingleInt64(const std::string& sql, const Params& params,
                                               std::int64_t& value) {
  return QuerySingleValue(sql, params, value, "QuerySingleInt64");
}

DbResult DbOperationsHandler::QuerySingleValue(const std::string& sql, const Params& params,
                                               std::int64_t& value, const std::string& name) {
  return SafeExecute(
      [this, &sql, &params, &value]() -> DbResult {
        auto statement = db_.CreateStatement(sql);
        if (!statement) return {false, "Failed to create query", 0, 0};
        BindParams(*statement, params);
        // Only the first row is read; any further rows are ignored.
        if (!statement->StepRow()) return {false, "No rows returned", 0, 0};
        value = statement->ColumnInt64(0);
        return {true, "", 0, 0};
      },
      name);
}

}  // namespace Kestrune::Database
