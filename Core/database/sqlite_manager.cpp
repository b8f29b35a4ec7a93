#include "Core/database/sqlite_manager.h"

#include <sqlite3.h>

#include <chrono>
#include <string_view>
#include <system_error>
#include <vector>

#include "Core/database/db_log.h"
#include "Core/database/sql_statement.h"
#include "Core/platform/files/data_folders.h"
#include "Core/platform/base/file_system.h"
#include "Core/platform/base/process.h"

namespace Kestrune::Database {
namespace fs = std::filesystem;

namespace {

// Attempt n sleeps n × 100 ms, so three attempts add 100 + 200 + 300 = 600 ms on top of SQLite's
// own 10 s busy wait.
constexpr int kBusyAttempts = 3;
constexpr auto kBusyPauseStep = std::chrono::milliseconds(100);
constexpr int kBusyTimeoutMs = 10000;
constexpr const char* kDefaultFileName = "kestrune.db";
constexpr const char* kDatabaseFolderName = "database";

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool IsBusyOrLocked(int rc) {
  // Extended result codes keep the primary code in the low byte; SQLITE_BUSY_SNAPSHOT, for
  // example, masks to SQLITE_BUSY.
  const int primary = rc & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// Failures that mean the file itself is damaged, as opposed to being in use.
bool IsDamage(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

std::string Head(const std::string& text, std::size_t bytes) { return text.substr(0, bytes); }

// The caller label of ExecuteSQL's busy message.
std::string ExecuteCallerLabel(std::string_view sql) {
  // The first match wins, so "INSERT INTO telemetry ..." is labelled "Telemetry", not "INSERT".
  if (Contains(sql, "PRAGMA")) return "PRAGMA";
  if (Contains(sql, "che_")) return "CHE";
  if (Contains(sql, "telemetry")) return "Telemetry";
  if (Contains(sql, "alerts")) return "Alerts";
  if (Contains(sql, "machine_sessions")) return "Sessions";
  if (Contains(sql, "software_changes")) return "Software";
  if (Contains(sql, "system_events")) return "Events";
  if (Contains(sql, "INSERT")) return "INSERT";
  if (Contains(sql, "UPDATE")) return "UPDATE";
  return "unknown";
}

// The caller label of PrepareStatement's busy message.
std::string PrepareCallerLabel(std::string_view sql) {
  if (Contains(sql, "PRAGMA") && Contains(sql, "wal_checkpoint")) return "Checkpoint";
  if (Contains(sql, "PRAGMA")) return "PRAGMA";
  if (Contains(sql, "che_")) return "CHE";
  if (Contains(sql, "telemetry")) return "Telemetry";
  if (Contains(sql, "alerts")) return "Alerts";
  if (Contains(sql, "machine_sessions")) return "Sessions";
  if (Contains(sql, "SELECT")) return "SELECT";
  return "unknown";
}

// The table a traced write names: after "INSERT INTO " up to a space or
// "(", after "UPDATE " or "DELETE FROM " up to a space; "unknown" when no
// end character follows.
std::string TracedTableName(const std::string& sql) {
  auto name_between = [&](std::size_t start, std::string_view enders) -> std::string {
    if (start > sql.size()) return "unknown";
    const std::size_t end = sql.find_first_of(enders, start);
    if (end == std::string::npos) return "unknown";
    return sql.substr(start, end - start);
  };
  if (auto pos = sql.find("INSERT INTO"); pos != std::string::npos) {
    // "INSERT INTO" is 11 characters plus a space, so pos + 12 is the name's first character:
    // "INSERT INTO alerts(id) ..." gives "alerts".
    return name_between(pos + 12, " (");
  }
  if (auto pos = sql.find("UPDATE"); pos != std::string::npos) {
    // "UPDATE " is 7 characters: "UPDATE alerts SET ..." gives "alerts".
    return name_between(pos + 7, " ");
  }
  if (auto pos = sql.find("DELETE FROM"); pos != std::string::npos) {
    return name_between(pos + 12, " ");
  }
  return "unknown";
}

fs::path ExecutableFolder() {
  auto exe = kestrune::platform::ExecutablePath();
  // Without an executable path the parent is empty, and callers get a relative "database/..."
  // path.
  return exe ? exe->parent_path() : fs::path();
}

}  // namespace

SQLiteManager::SQLiteManager(const kestrune::platform::Clock& clock,
                             const kestrune::platform::Environment& environment,
                             const kestrune::platform::ElevationProbe& elevation)
    : clock_(clock), environment_(environment), elevation_(elevation) {
  // The logger must outlive this object, whose destructor logs.
  Logger::Instance();
}

SQLiteManager::~SQLiteManager() { Shutdown(); }

SQLiteManager& SQLiteManager::GetInstance() {
  // A function-local static is built once on the first call, even with racing threads, and its
  // destructor runs Shutdown at exit.
  static SQLiteManager instance;
  return instance;
}

std::string SQLiteManager::GetDefaultDatabasePath() const {
  if (auto product = kestrune::platform::ProductFolder(environment_, elevation_)) {
    return (*product / kDatabaseFolderName / kDefaultFileName).string();
  }
  return (ExecutableFolder() / kDatabaseFolderName / kDefaultFileName).string();
}

std::string SQLiteManager::ResolvePath(const std::string& database_path) const {
  if (database_path.empty()) return GetDefaultDatabasePath();
  // A slash or backslash anywhere means the path is used as given: "test.db" becomes <exe
  // folder>/database/test.db, while "./test.db" stays "./test.db".
  if (database_path.find_first_of("/\\") != std::string::npos) return database_path;
  return (ExecutableFolder() / kDatabaseFolderName / database_path).string();
}

fs::path SQLiteManager::PrivateFolderRoot(const fs::path& folder) const {
  if (auto product = kestrune::platform::ProductFolder(environment_, elevation_)) {
    const fs::path relative =
        folder.lexically_normal().lexically_relative(product->lexically_normal());
    // A folder inside the product folder gets the product folder as its root. With product
    // /d/Kestrune and folder /d/Kestrune/database, the relative path is "database", so /d/Kestrune
    // is returned. A folder outside it gives a path starting with "..", and the folder itself is
    // returned.
    if (!relative.empty() && *relative.begin() != "..") return *product;
  }
  return folder;
}

bool SQLiteManager::CreateDatabaseFolder(const std::string& path) {
  fs::path folder = fs::path(path).parent_path();
  // A bare file name has no folder, so its database folder goes under the current working
  // directory.
  if (folder.empty() || folder == ".") folder = fs::current_path() / kDatabaseFolderName;
  const fs::path private_root = PrivateFolderRoot(folder);

  // The throwing form: an error other than a missing path reaches the caller.
  if (!fs::exists(folder)) {
    LogDatabase(LogLevel::DEBUG, "[DB] Creating database directory: " + folder.string());
    std::error_code ec;
    if (!kestrune::platform::CreateFolders(folder, private_root, ec)) {
      LogDatabase(LogLevel::ERROR, TimePrefixSeconds(clock_) + "[DB] Failed to create directory: " +
                                       ec.message() + " for path: " + folder.string());
      return false;
    }
    LogDatabase(LogLevel::DEBUG, "[DB] Database directory created successfully");
  }
  std::error_code ignored;
  // A failure to create the backup folder is ignored, and Initialize goes on.
  kestrune::platform::CreateFolders(folder / "backup", private_root, ignored);
  return true;
}

bool SQLiteManager::OpenDatabase(const std::string& path) {
  const int rc =
      sqlite3_open_v2(path.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc == SQLITE_OK) {
    // SQLite itself waits up to 10 s on a locked file before returning BUSY to the retry loops.
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    return true;
  }
  LogDatabase(LogLevel::ERROR, std::string("Cannot open database: ") +
                                   (db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)));
  CloseDatabase();
  return false;
}

void SQLiteManager::CloseDatabase() {
  if (db_ == nullptr) return;
  // close_v2 defers the release while statements held elsewhere are alive.
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

std::optional<std::string> SQLiteManager::CheckIntegrity() {
  LogDatabase(LogLevel::DEBUG, "[DB] Checking database integrity...");
  sqlite3_stmt* statement = nullptr;
  const int prepare_rc =
      sqlite3_prepare_v2(db_, "PRAGMA integrity_check;", -1, &statement, nullptr);
  std::optional<std::string> damage;
  if (prepare_rc != SQLITE_OK) {
    // A file SQLite cannot read as a database is damaged; a file that is
    // merely busy, locked or unreadable for another reason is left alone.
    if (IsDamage(prepare_rc)) damage = sqlite3_errmsg(db_);
  } else {
    const int step_rc = sqlite3_step(statement);
    if (step_rc == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(statement, 0);
      // A null first value counts as a pass, the same as "ok".
      if (text == nullptr || std::string_view(reinterpret_cast<const char*>(text)) == "ok") {
        LogDatabase(LogLevel::DEBUG, "[DB] Integrity check passed");
      } else {
        // Only the first row is read; any text other than "ok" is returned as the damage.
        damage = reinterpret_cast<const char*>(text);
      }
    } else if (IsDamage(step_rc)) {
      damage = sqlite3_errmsg(db_);
    }
  }
  sqlite3_finalize(statement);
  if (damage) LogDatabase(LogLevel::ERROR, "[DB] Integrity check failed: " + *damage);
  return damage;
}

void SQLiteManager::MoveCorruptFileAside(const fs::path& path) {
  // For /x/kestrune.db the target is /x/kestrune.db.corrupted, replacing any earlier one.
  const fs::path target = path.string() + ".corrupted";
  std::error_code ec;
  if (!kestrune::platform::MoveFileReplacing(path, target, ec)) {
    throw fs::filesystem_error("cannot move corrupted database", path, target, ec);
  }
  // Stale log frames must not be replayed into the fresh file; they travel
  // with the corrupt file, under the names SQLite looks for beside it.
  for (const char* suffix : {"-wal", "-shm"}) {
    const fs::path side = path.string() + suffix;
    const fs::path side_target = target.string() + suffix;
    std::error_code side_ec;
    if (fs::exists(side, side_ec)) {
      // Errors while moving the side files are ignored; only the main file's move can throw.
      kestrune::platform::MoveFileReplacing(side, side_target, side_ec);
    } else {
      fs::remove(side_target, side_ec);  // an older pair no longer matches
    }
  }
}

bool SQLiteManager::ApplyPragmas() {
  std::vector<std::string> pragmas = {
      "PRAGMA journal_mode = WAL;",
      "PRAGMA synchronous = NORMAL;",
      "PRAGMA busy_timeout = " + std::to_string(kBusyTimeoutMs) + ";",
      "PRAGMA cache_size = -" + std::to_string(kCacheSizeKiB) + ";",
  };
  if (kTempStoreMemory) pragmas.push_back("PRAGMA temp_store = MEMORY;");
  pragmas.push_back("PRAGMA mmap_size = " +
                    std::to_string(static_cast<std::int64_t>(kMmapSizeMiB) * 1048576) + ";");
  pragmas.push_back("PRAGMA page_size = " + std::to_string(kPageSize) + ";");
  // On a file that already holds data, page_size and auto_vacuum do not reshape it by themselves,
  // so these two settings mostly shape a newly created file.
  if (kIncrementalAutoVacuum) pragmas.push_back("PRAGMA auto_vacuum = INCREMENTAL;");
  if (kWalAutoCheckpoint) {
    pragmas.push_back("PRAGMA wal_autocheckpoint = 1000;");
    // Checkpoint automatically every 1000 WAL pages, and keep a WAL file left after a checkpoint
    // at no more than 4194304 bytes (4 MiB).
    pragmas.push_back("PRAGMA journal_size_limit = 4194304;");
  }
  pragmas.push_back("PRAGMA foreign_keys = ON;");

  for (const auto& pragma : pragmas) {
    if (!ExecuteSQL(pragma)) {
      LogDatabase(LogLevel::ERROR,
                  TimePrefixSeconds(clock_) + "Failed to execute pragma: " + pragma);
      return false;
    }
  }
  return true;
}

bool SQLiteManager::Initialize(const std::string& database_path) {
  // The mutex is recursive because recovery and ApplyPragmas call ExecuteSQL, which locks it
  // again.
  std::lock_guard lock(mutex_);
  if (initialized_) return true;

  const std::string path = ResolvePath(database_path);
  LogDatabase(LogLevel::DEBUG, "[DB] Using database path: " + path);

  if (!CreateDatabaseFolder(path)) {
    LogDatabase(LogLevel::ERROR, TimePrefixSeconds(clock_) + "Failed to create database folder");
    return false;
  }
  if (!OpenDatabase(path)) return false;

  // A returned value means damage, so a non-empty optional starts the recovery.
  if (CheckIntegrity()) {
    LogDatabase(LogLevel::ERROR, "[DB] Database is corrupted. Attempting recovery...");
    // The results of these three repair steps are not checked; only the second integrity check
    // decides what happens next.
    ExecuteSQL("PRAGMA wal_checkpoint(TRUNCATE);");
    ExecuteSQL("VACUUM;");
    ExecuteSQL("REINDEX;");
    if (CheckIntegrity()) {
      LogDatabase(LogLevel::ERROR, "[DB] Recovery failed. Database is still corrupted.");
      CloseDatabase();
      // This can throw with the connection already closed and initialized_ still false.
      MoveCorruptFileAside(path);
      LogDatabase(LogLevel::DEBUG, "[DB] Corrupted database moved to: " + path + ".corrupted");
      LogDatabase(LogLevel::DEBUG, "[DB] Creating new database...");
      if (!OpenDatabase(path)) return false;
    }
  }

  if (!ApplyPragmas()) {
    CloseDatabase();
    return false;
  }
  // The path and the flag are set only after every step has succeeded.
  db_path_ = path;
  initialized_ = true;
  LogDatabase(LogLevel::DEBUG, "SQLite database initialized at: " + path);
  return true;
}

void SQLiteManager::Shutdown() {
  std::lock_guard lock(mutex_);
  if (!initialized_ || db_ == nullptr) return;

  LogDatabase(LogLevel::DEBUG, "[DB] Performing final checkpoint before shutdown...");
  // A failed checkpoint is only logged, and shutdown goes on.
  if (sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_FULL, nullptr, nullptr) != 0) {
    LogDatabase(LogLevel::ERROR,
                std::string("[DB] Warning: Checkpoint failed: ") + sqlite3_errmsg(db_));
  } else {
    LogDatabase(LogLevel::DEBUG, "[DB] Checkpoint completed successfully");
  }

  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, "PRAGMA integrity_check;", -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(statement, 0);
    const std::string answer = text == nullptr ? "" : reinterpret_cast<const char*>(text);
    // A failed check here is only logged; the file stays where it is.
    if (answer != "ok") {
      LogDatabase(LogLevel::ERROR, "[DB] WARNING: Database integrity check failed: " + answer);
    }
  }
  sqlite3_finalize(statement);

  CloseDatabase();
  initialized_ = false;
  db_path_.clear();
  LogDatabase(LogLevel::DEBUG, "[DB] Database shutdown complete");
}

bool SQLiteManager::IsInitialized() const {
  std::lock_guard lock(mutex_);
  return initialized_ && db_ != nullptr;
}

std::string SQLiteManager::GetDatabasePath() const {
  std::lock_guard lock(mutex_);
  return db_path_;
}

bool SQLiteManager::ExecuteSQL(const std::string& sql) {
  std::lock_guard lock(mutex_);
  if (db_ == nullptr) return false;

  // The words are matched case-sensitively anywhere in the text, so lowercase SQL is neither
  // counted nor traced.
  const bool is_write = Contains(sql, "INSERT") || Contains(sql, "UPDATE") ||
                        Contains(sql, "REPLACE") || Contains(sql, "DELETE");
  if (is_write) {
    ++traced_writes_;
    LogDatabase(LogLevel::DEBUG,
                "[SQL_WRITE #" + std::to_string(traced_writes_) +
                    "] Table: " + TracedTableName(sql) + " | Size: " + std::to_string(sql.size()) +
                    " bytes | SQL: " + Head(sql, 80) + (sql.size() > 80 ? "..." : ""));
  }
  // Checkpoint texts are neither retried nor logged when they fail.
  const bool is_checkpoint = Contains(sql, "wal_checkpoint");

  for (int attempt = 1;; ++attempt) {
    char* error = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
    if (rc == SQLITE_OK) return true;
    if (IsBusyOrLocked(rc) && !is_checkpoint) {
      sqlite3_free(error);
      // The sleep also happens before the final give-up, and mutex_ stays held, so other threads'
      // calls wait through all 600 ms.
      clock_.SleepFor(kBusyPauseStep * attempt);
      if (attempt < kBusyAttempts) continue;
      LogDatabase(LogLevel::ERROR, TimePrefixSeconds(clock_) + "SQL error: Database busy after " +
                                       std::to_string(kBusyAttempts) + " retries" +
                                       " | Caller: " + ExecuteCallerLabel(sql) +
                                       " | SQL: " + Head(sql, 50) + "...");
      return false;
    }
    if (!is_checkpoint) {
      LogDatabase(LogLevel::ERROR, TimePrefixSeconds(clock_) + "SQL error: " +
                                       (error != nullptr ? error : "Unknown error") +
                                       " | SQL: " + Head(sql, 100) + "...");
    }
    sqlite3_free(error);
    return false;
  }
}

bool SQLiteManager::BeginTransaction() { return ExecuteSQL("BEGIN TRANSACTION;"); }
bool SQLiteManager::CommitTransaction() { return ExecuteSQL("COMMIT;"); }
bool SQLiteManager::RollbackTransaction() { return ExecuteSQL("ROLLBACK;"); }

bool SQLiteManager::ExecuteTransaction(std::function<bool()> function) {
  // If BEGIN fails, the function is never called.
  if (!BeginTransaction()) return false;
  bool body_ok = false;
  try {
    auto body = std::move(function);  // destroyed before this call returns
    body_ok = body();
  } catch (const std::exception& e) {
    LogDatabase(LogLevel::ERROR, std::string("Transaction failed: ") + e.what());
    // A std::exception is logged and turned into false; any other exception is rethrown after the
    // rollback.
    RollbackTransaction();
    return false;
  } catch (...) {
    // The shared connection must not stay inside the transaction.
    RollbackTransaction();
    throw;
  }
  if (!body_ok) {
    RollbackTransaction();
    return false;
  }
  if (CommitTransaction()) return true;
  // A COMMIT that fails (a deferred constraint, a busy database) leaves the
  // transaction open, and every later write of every thread would vanish
  // with it at close.
  RollbackTransaction();
  return false;
}

sqlite3_stmt* SQLiteManager::PrepareStatement(const std::string& sql) {
  std::lock_guard lock(mutex_);
  if (db_ == nullptr) return nullptr;
  // Same schedule as ExecuteSQL: 100, 200 and 300 ms pauses, then failure after the third busy or
  // locked result.
  for (int attempt = 1;; ++attempt) {
    sqlite3_stmt* statement = nullptr;
    const int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr);
    if (rc == SQLITE_OK) return statement;
    // Any other error fails at once without a pause.
    if (!IsBusyOrLocked(rc)) {
      LogDatabase(LogLevel::ERROR, TimePrefixSeconds(clock_) + "Failed to prepare statement: " +
                                       sqlite3_errmsg(db_) + " | SQL: " + sql);
      return nullptr;
    }
    clock_.SleepFor(kBusyPauseStep * attempt);
    if (attempt >= kBusyAttempts) {
      LogDatabase(LogLevel::ERROR,
                  TimePrefixSeconds(clock_) + "Failed to prepare statement: Database busy after " +
                      std::to_string(kBusyAttempts) + " retries" +
                      " | Caller: " + PrepareCallerLabel(sql) + " | SQL: " + Head(sql, 50) + "...");
      return nullptr;
    }
  }
}

std::unique_ptr<SqlStatement> SQLiteManager::CreateStatement(const std::string& sql) {
  std::lock_guard lock(mutex_);
  if (db_ == nullptr) return nullptr;
  // PrepareStatement locks mutex_ again, which the recursive mutex allows. The wrapper is returned
  // even when preparation failed and its statement is null.
  return std::unique_ptr<SqlStatement>(new SqlStatement(this, PrepareStatement(sql)));
}

void SQLiteManager::FinalizeStatement(sqlite3_stmt* statement) {
  if (statement != nullptr) sqlite3_finalize(statement);
}

SQLiteManager::CheckpointResult SQLiteManager::PerformCheckpoint(const std::string& mode) {
  CheckpointResult result;
  sqlite3_stmt* statement = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (db_ == nullptr) {
      LogDatabase(LogLevel::ERROR, "[CHECKPOINT] ERROR: Database not initialized");
      return result;
    }
    // Only these four words are ever placed in the SQL text.
    if (mode != "PASSIVE" && mode != "FULL" && mode != "RESTART" && mode != "TRUNCATE") {
      LogDatabase(LogLevel::ERROR,
                  "[CHECKPOINT] ERROR: Failed to prepare checkpoint: unknown mode " + mode);
      return result;
    }
    const std::string sql = "PRAGMA wal_checkpoint(" + mode + ");";
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      LogDatabase(
          LogLevel::ERROR,
          std::string("[CHECKPOINT] ERROR: Failed to prepare checkpoint: ") + sqlite3_errmsg(db_));
      sqlite3_finalize(statement);
      return result;
    }
  }

  const int rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW) {
    result.busy = sqlite3_column_int(statement, 0);
    result.log_frames = sqlite3_column_int(statement, 1);
    result.checkpointed = sqlite3_column_int(statement, 2);
    // Busy 0 with 0 log frames succeeds, since the WAL is empty; busy 0 with 50 frames and 0
    // checkpointed fails.
    result.success = result.busy == 0 && (result.checkpointed >= 1 || result.log_frames == 0);
    LogDatabase(LogLevel::DEBUG, "[CHECKPOINT_DETAIL] Mode=" + mode +
                                     " Busy=" + std::to_string(result.busy) +
                                     " LogFrames=" + std::to_string(result.log_frames) +
                                     " Checkpointed=" + std::to_string(result.checkpointed) +
                                     " Success=" + (result.success ? "TRUE" : "FALSE (FAKE!)"));
  } else if (IsBusyOrLocked(rc)) {
    // Marking it busy keeps success false.
    result.busy = 1;
    LogDatabase(LogLevel::WARN, std::string("[CHECKPOINT] Skipped: database ") +
                                    ((rc & 0xff) == SQLITE_BUSY ? "busy" : "locked") +
                                    " (rc=" + std::to_string(rc) + ")");
  } else {
    LogDatabase(LogLevel::ERROR,
                "[CHECKPOINT] ERROR: Unexpected result from checkpoint: " + std::to_string(rc));
  }
  sqlite3_finalize(statement);
  return result;
}

int SQLiteManager::GetChanges() {
  std::lock_guard lock(mutex_);
  // This is the count for the latest statement of any thread on the connection.
  return db_ == nullptr ? 0 : sqlite3_changes(db_);
}

std::int64_t SQLiteManager::GetLastInsertRowId() {
  std::lock_guard lock(mutex_);
  // -1 sets "no connection" apart from a real rowid of 0.
  return db_ == nullptr ? -1 : sqlite3_last_insert_rowid(db_);
}

std::string SQLiteManager::GetLastError() {
  std::lock_guard lock(mutex_);
  return db_ == nullptr ? "Database not initialized" : sqlite3_errmsg(db_);
}

}  // namespace Kestrune::Database
