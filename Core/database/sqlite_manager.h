#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Core/database/checkpoint_connection.h"
#include "Core/platform/base/clock.h"
#include "Core/platform/base/elevation.h"
#include "Core/platform/base/environment.h"

struct sqlite3;
struct sqlite3_stmt;

namespace Kestrune::Database {

class SqlStatement;

// The one connection of the process to the database file "kestrune.db".
// It chooses the file's path (default <data root>/Kestrune/database/
// kestrune.db), creates its folder and "backup" subfolder with mode 0700,
// opens the connection in serialized mode, checks the file's integrity and
// repairs or replaces a corrupt file (moving it and its "-wal"/"-shm" to
// "<path>.corrupted", "<path>.corrupted-wal", "<path>.corrupted-shm"),
// applies the connection pragmas, runs SQL text with busy retries and a
// trace of every write, prepares statements, runs transactions and WAL
// checkpoints, and checkpoints, checks and closes the file at shutdown.
//
// Failures are results (false, a null statement, an all-zero checkpoint
// result), logged in the category `database`; only file-system errors while
// testing the folder or moving a corrupt file leave Initialize as
// exceptions, with the manager closed.
//
// The process-wide instance is GetInstance(); tests construct their own
// with a fake clock, environment and elevation probe.
//
// Threading: every member may be called from any thread. mutex_ (recursive)
// guards db_, initialized_, db_path_ and traced_writes_; it is held for the
// whole of Initialize and Shutdown, each ExecuteSQL (retry pauses included),
// each preparation (PrepareStatement, CreateStatement, and the preparation
// inside PerformCheckpoint), the accessors and each bind of SqlStatement.
// Stepping and reading statements take no lock: the connection's serialized
// mode orders those calls. ExecuteTransaction holds the lock only inside each
// of its statements, so other threads' statements fall inside an open
// transaction. Callers may hold their own locks while calling in (the
// facade's mutex comes first), never the reverse.
class SQLiteManager final : public CheckpointConnection {
 public:
  using CheckpointResult = Kestrune::Database::CheckpointResult;

  explicit SQLiteManager(
      const kestrune::platform::Clock& clock = kestrune::platform::SystemClock(),
      const kestrune::platform::Environment& environment = kestrune::platform::SystemEnvironment(),
      const kestrune::platform::ElevationProbe& elevation =
          kestrune::platform::SystemElevationProbe());
  // Runs Shutdown.
  ~SQLiteManager() override;

  SQLiteManager(const SQLiteManager&) = delete;
  SQLiteManager& operator=(const SQLiteManager&) = delete;

  // The process-wide instance (real clock and environment), created on the
  // first call and destroyed at process exit.
  static SQLiteManager& GetInstance();

  // Chooses the path (empty: the default file; a bare file name: the
  // "database" folder beside the executable; anything with a slash: as
  // given), creates the folder, opens, checks, repairs and configures the
  // connection. True at once when already open (the path is not compared).
  bool Initialize(const std::string& database_path);
  // Final FULL checkpoint, integrity check, close. Nothing when closed.
  void Shutdown();

  // Open and connected.
  bool IsInitialized() const override;
  // The open file's path; empty while closed.
  std::string GetDatabasePath() const override;

  // Runs every statement of the text through sqlite3_exec, retrying a busy
  // or locked database three times (100, 200, 300 ms); checkpoint texts are
  // not retried and fail silently. No result rows are delivered.
  bool ExecuteSQL(const std::string& sql) override;

  // BEGIN, the function, then COMMIT or ROLLBACK. A function that returns
  // false or throws, and a COMMIT that fails, end in ROLLBACK and false.
  bool ExecuteTransaction(std::function<bool()> function);
  bool BeginTransaction();
  bool CommitTransaction();
  bool RollbackTransaction();

  // Compiles the first statement of the text; null on failure (logged). The
  // caller finalises the statement.
  sqlite3_stmt* PrepareStatement(const std::string& sql);
  // Empty without a connection; otherwise a wrapper around PrepareStatement's
  // result, which may be null.
  std::unique_ptr<SqlStatement> CreateStatement(const std::string& sql);
  // Finalises a statement; null is ignored.
  void FinalizeStatement(sqlite3_stmt* statement);

  // One "PRAGMA wal_checkpoint(<mode>);" for "PASSIVE", "FULL", "RESTART" or
  // "TRUNCATE"; any other mode gives the all-zero result.
  CheckpointResult PerformCheckpoint(const std::string& mode) override;

  // sqlite3_changes of the connection; 0 without one.
  int GetChanges();
  // sqlite3_last_insert_rowid; -1 without a connection.
  std::int64_t GetLastInsertRowId();
  // SQLite's latest message, or "Database not initialized".
  std::string GetLastError();

 private:
  friend class SqlStatement;

  // Steps of Initialize.
  std::string ResolvePath(const std::string& database_path) const;
  std::string GetDefaultDatabasePath() const;
  bool CreateDatabaseFolder(const std::string& path);
  bool OpenDatabase(const std::string& path);
  bool ApplyPragmas();
  void CloseDatabase();
  // "PRAGMA integrity_check;": nothing for a healthy file, else the text
  // that shows the damage.
  std::optional<std::string> CheckIntegrity();
  // Moves the closed corrupt file and its "-wal"/"-shm" companions aside;
  // throws std::filesystem::filesystem_error when the file cannot be moved.
  void MoveCorruptFileAside(const std::filesystem::path& path);
  // The folder from which created folders get mode 0700.
  std::filesystem::path PrivateFolderRoot(const std::filesystem::path& folder) const;

  // Connection settings, fixed at construction.
  static constexpr std::int32_t kCacheSizeKiB = 64000;
  static constexpr bool kWalAutoCheckpoint = true;
  static constexpr bool kTempStoreMemory = true;
  static constexpr std::int32_t kMmapSizeMiB = 256;
  static constexpr std::int32_t kPageSize = 4096;
  static constexpr bool kIncrementalAutoVacuum = true;

  const kestrune::platform::Clock& clock_;
  const kestrune::platform::Environment& environment_;
  const kestrune::platform::ElevationProbe& elevation_;

  sqlite3* db_ = nullptr;  // guarded by mutex_
  mutable std::recursive_mutex mutex_;
  bool initialized_ = false;        // guarded by mutex_
  std::string db_path_;             // guarded by mutex_
  std::int32_t traced_writes_ = 0;  // guarded by mutex_
};

}  // namespace Kestrune::Database
