#pragma once

#include <cstdint>
#include <string>

namespace Kestrune::Database {

// The outcome of one "PRAGMA wal_checkpoint(<mode>)". All members are zero
// or false unless the checkpoint ran.
struct CheckpointResult {
  // The checkpoint ran and left nothing behind: not busy, and either some
  // frames were copied back or the log was empty.
  bool success = false;
  // Column 0 of the pragma's row, or 1 when the pragma met a busy or locked
  // database.
  std::int32_t busy = 0;
  // Column 1: frames in the write-ahead log.
  std::int32_t log_frames = 0;
  // Column 2: frames copied back into the database.
  std::int32_t checkpointed = 0;
};

// What the WAL checkpoint policy needs of the database connection. The
// connection manager implements it; tests substitute a connection whose
// checkpoints and file path they control.
//
// Threading: implementations are safe to call from any thread.
class CheckpointConnection {
 public:
  virtual ~CheckpointConnection() = default;

  // True while a connection is open.
  virtual bool IsInitialized() const = 0;
  // The path of the open database file; empty while closed.
  virtual std::string GetDatabasePath() const = 0;
  // One checkpoint in the mode "PASSIVE", "FULL", "RESTART" or "TRUNCATE".
  virtual CheckpointResult PerformCheckpoint(const std::string& mode) = 0;
  // Runs SQL text without result rows; false on failure.
  virtual bool ExecuteSQL(const std::string& sql) = 0;
};

}  // namespace Kestrune::Database
