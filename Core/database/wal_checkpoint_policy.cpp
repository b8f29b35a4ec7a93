/*
 * Decides, on each idle pass of the write queue's worker, whether to checkpoint the write-ahead
 * log and which sequence to run. Measure reads the size of the "-wal" file and compares it with
 * two size bands and two timestamps. RunIdleStep adds the 500 ms time rule, drops the caller's
 * lock and hands off to the emergency or the regular sequence. last_checkpoint_ and
 * last_emergency_ carry state between passes and are seeded by Reset when a worker begins. Both
 * sequences read the file again afterwards to see whether it shrank, and they throttle repeated
 * reports with counters.
 */
#include "Core/database/wal_checkpoint_policy.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <system_error>

#include "Core/database/db_log.h"

namespace Kestrune::Database {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kCheckpointInterval = 500ms;
constexpr auto kEmergencyCooldown = 2s;
// The regular band starts above this size (100 KiB). At or below it, only the 500 ms time rule in
// RunIdleStep can start a checkpoint.
constexpr std::uint64_t kRegularBandBytes = 102400;
// A measurement asks for the emergency sequence only when the file is strictly above this size
// (512 KiB), and then only subject to kEmergencyCooldown.
constexpr std::uint64_t kEmergencyBytes = 524288;
constexpr auto kEmergencyModePause = 500ms;
// The emergency sequence raises the connection's busy time-out to this value so each mode can
// wait. Afterwards it sets the time-out to kAfterEmergencyBusyTimeoutMs, not back to whatever
// value it had before.
constexpr int kEmergencyBusyTimeoutMs = 10000;
constexpr int kAfterEmergencyBusyTimeoutMs = 5000;
// These are the periods of the "not shrinking" and "stable" reports. A report is written when its
// count modulo the period equals 1, so with 50 that is the 1st, 51st and 101st occurrence.
constexpr std::int32_t kNotShrinkingEvery = 50;
constexpr std::int32_t kStableEvery = 100;

// Gives whole kibibytes, rounded down: 1023 bytes gives "0", and 600000 gives "585".
std::string Kb(std::uint64_t bytes) { return std::to_string(bytes / 1024); }

template <typename Duration>
long long WholeMillis(Duration d) {
  // Truncates toward zero, so 1999 microseconds is reported as 1 ms.
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Formats the three counters that a failed checkpoint reports, for the failure logs of both
// sequences.
std::string FailureDetails(const CheckpointResult& r) {
  return "busy=" + std::to_string(r.busy) + ", frames=" + std::to_string(r.log_frames) +
         ", checkpointed=" + std::to_string(r.checkpointed);
}

}  // namespace

WalCheckpointPolicy::WalCheckpointPolicy(CheckpointConnection& connection,
                                         const kestrune::platform::Clock& clock)
    : connection_(connection), clock_(clock) {}

bool WalCheckpointPolicy::Logs(LogLevel level) {
  return Logger::Instance().IsEnabled(LogCategory::database, level);
}

void WalCheckpointPolicy::Log(LogLevel level, const std::string& text) const {
  // The local time of the prefix costs more than the check.
  if (!Logs(level)) return;
  LogDatabase(level, TimePrefix(clock_) + text);
}

void WalCheckpointPolicy::Reset(SteadyTime now) {
  last_checkpoint_ = now;
  last_emergency_ = now - 60s;
}

// Uses the error_code overloads, so a missing path, a missing file or a failed stat each give
// nullopt instead of throwing. Both sequences call this after checkpointing to compare sizes.
std::optional<std::uint64_t> WalCheckpointPolicy::CurrentWalSize() const {
  const std::string path = connection_.GetDatabasePath();
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  const fs::path wal = path + "-wal";
  if (!fs::exists(wal, ec)) return std::nullopt;
  const auto size = fs::file_size(wal, ec);
  if (ec) return std::nullopt;
  return size;
}

// Leaves should_checkpoint and force false unless the size decides otherwise, and wal_bytes stays
// 0 without a path or a file. With 600000 bytes and the last emergency 3 s ago, it sets both
// flags; 1 s ago, it sets neither, so only the time rule in RunIdleStep can still start a regular
// sequence. With 200000 bytes and the last checkpoint 600 ms ago, it sets should_checkpoint
// without force.
WalCheckpointPolicy::Measurement WalCheckpointPolicy::Measure(SteadyTime now) {
  Measurement m;
  try {
    const std::string path = connection_.GetDatabasePath();
    if (path.empty()) return m;
    const fs::path wal = path + "-wal";
    // Measured on every idle step: the DEBUG texts are built only when
    // they are written.
    if (!fs::exists(wal)) {
      if (Logs(LogLevel::DEBUG)) Log(LogLevel::DEBUG, "[WAL_CHECK] No WAL file exists at: " + wal.string());
      return m;
    }
    // Unlike CurrentWalSize, these calls use the throwing overloads. A filesystem error here lands
    // in the catch below, and the measurement keeps whatever fields were already set.
    m.wal_bytes = fs::file_size(wal);
    if (Logs(LogLevel::DEBUG)) {
      Log(LogLevel::DEBUG, "[WAL_CHECK] Current WAL size: " + Kb(m.wal_bytes) + "KB (" +
                               std::to_string(m.wal_bytes) + " bytes)");
    }
    if (m.wal_bytes > kEmergencyBytes) {
      const auto elapsed = now - last_emergency_;
      // The test is strictly greater, so exactly 2 s since the last emergency still counts as
      // cooldown.
      if (elapsed > kEmergencyCooldown) {
        Log(LogLevel::INFO,
            "[EMERGENCY_TRIGGER] WAL exceeds 512KB threshold! Size: " + Kb(m.wal_bytes) +
                "KB. Time since last emergency: " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()) +
                "s (cooldown: 2s)");
        m.should_checkpoint = true;
        m.force = true;
      } else {
        Log(LogLevel::INFO,
            "[EMERGENCY_SKIP] WAL is " + Kb(m.wal_bytes) + "KB but cooldown active (" +
                std::to_string(WholeMillis(kEmergencyCooldown - elapsed)) + "ms remaining)");
      }
    } else if (m.wal_bytes > kRegularBandBytes) {
      const auto since = now - last_checkpoint_;
      // The test is strictly greater than 500 ms. Inside the band, a checkpoint is not repeated
      // sooner than that.
      m.should_checkpoint = since > kCheckpointInterval;
      Log(LogLevel::DEBUG,
          "[REGULAR_CHECK] WAL is " + Kb(m.wal_bytes) +
              "KB. Time since last checkpoint: " + std::to_string(WholeMillis(since)) +
              "ms (interval: 500ms). Will checkpoint: " + (m.should_checkpoint ? "YES" : "NO"));
    }
  } catch (...) {
    // A failed measurement decides nothing; the time rule still applies.
  }
  return m;
}

void WalCheckpointPolicy::RunIdleStep(std::unique_lock<std::mutex>& lock, SteadyTime now) {
  const Measurement m = Measure(now);
  // A checkpoint runs when the measurement asks for one or, whatever the size, when more than 500
  // ms have passed since the last completed one. Otherwise this returns with the lock still held.
  if (!m.should_checkpoint && now - last_checkpoint_ <= kCheckpointInterval) return;

  const LogLevel trace = LogLevel::TRACE;
  Log(trace, std::string("[DB_QUEUE] DEBUG: Entering checkpoint section (should=") +
                 (m.should_checkpoint ? "1" : "0") + ", force=" + (m.force ? "1" : "0") + ")");
  checkpoint_in_progress_ = true;
  Log(trace, "[DB_QUEUE] DEBUG: Checkpoint flag set, unlocking mutex...");
  // The lock is released so producers can enqueue while the sequences sleep and wait on the busy
  // time-out. The caller must hold it on entry, or unlock throws.
  lock.unlock();
  Log(trace, "[DB_QUEUE] DEBUG: Mutex unlocked, starting checkpoint operations...");
  try {
    Log(trace, "[DB_QUEUE] DEBUG: Getting SQLiteManager instance...");
    Log(trace, "[DB_QUEUE] DEBUG: Got instance, checking if initialized...");
    if (connection_.IsInitialized()) {
      Log(trace, "[DB_QUEUE] DEBUG: Database is initialized");
      if (m.force) {
        // force leads to the emergency branch, which also records the emergency time.
        RunEmergencySequence(now, m.wal_bytes);
      } else {
        RunRegularSequence(m.wal_bytes);
      }
      // This is updated only when the database is initialized and the sequence did not throw.
      // After an uninitialized connection or an exception, the time rule makes the next idle pass
      // try again.
      last_checkpoint_ = now;
    }
  } catch (const std::exception& e) {
    Log(LogLevel::ERROR, std::string("[DB_QUEUE] ERROR: Checkpoint exception: ") + e.what());
  } catch (...) {
    Log(LogLevel::ERROR, "[DB_QUEUE] ERROR: Unknown checkpoint exception!");
  }
  // Exceptions are caught above, so the flag is cleared and the lock taken again on every path out
  // of the checkpoint section. The caller's loop holds the lock again when this returns.
  Log(trace, "[DB_QUEUE] DEBUG: Clearing checkpoint flag...");
  checkpoint_in_progress_ = false;
  Log(trace, "[DB_QUEUE] DEBUG: Re-acquiring lock after checkpoint section...");
  lock.lock();
  Log(trace, "[DB_QUEUE] DEBUG: Lock acquired, continuing main loop");
}

// The modes are tried in order, stopping at the first that reports success. The worst case is
// three 500 ms pauses plus whatever busy waiting each mode does.
void WalCheckpointPolicy::RunEmergencySequence(SteadyTime now, std::uint64_t before_bytes) {
  const LogLevel debug = LogLevel::DEBUG;
  // Stamped before the attempts, so the 2 s cooldown runs from the start of this sequence even if
  // every mode fails or an exception escapes.
  last_emergency_ = now;
  Log(LogLevel::INFO, "[EMERGENCY_START] Beginning emergency checkpoint sequence. WAL before: " +
                          Kb(before_bytes) + "KB");
  Log(debug, "[CHECKPOINT] Setting busy_timeout to 10000ms for emergency checkpoint");
  connection_.ExecuteSQL("PRAGMA busy_timeout = " + std::to_string(kEmergencyBusyTimeoutMs) + ";");

  struct Attempt {
    const char* mode;
    bool pause_before;
    const char* message;
  };
  static constexpr Attempt kAttempts[] = {
      {"PASSIVE", false, "[CHECKPOINT_TRY] Attempting PASSIVE checkpoint..."},
      {"FULL", true, "[CHECKPOINT_TRY] Attempting FULL checkpoint..."},
      {"RESTART", true, "[CHECKPOINT_TRY] Attempting RESTART checkpoint..."},
      {"TRUNCATE", true, "[CHECKPOINT_TRY] Attempting TRUNCATE checkpoint (last resort)..."},
  };
  std::string succeeded_mode = "NONE";
  for (const Attempt& attempt : kAttempts) {
    // PASSIVE, the first attempt, has no pause. Each later mode waits 500 ms on the injected clock
    // while the worker's lock is released.
    if (attempt.pause_before) {
      Log(debug,
          std::string("[CHECKPOINT_WAIT] Waiting 500ms before ") + attempt.mode + " checkpoint...");
      clock_.SleepFor(kEmergencyModePause);
    }
    Log(debug, attempt.message);
    const CheckpointResult result = connection_.PerformCheckpoint(attempt.mode);
    if (result.success) {
      Log(debug,
          std::string("[CHECKPOINT_RESULT] ") + attempt.mode + " checkpoint ACTUALLY succeeded");
      succeeded_mode = attempt.mode;
      break;
    }
    Log(debug, std::string("[CHECKPOINT_RESULT] ") + attempt.mode + " checkpoint failed (" +
                   FailureDetails(result) + ")");
  }

  Log(debug, "[CHECKPOINT] Restoring busy_timeout to 5000ms");
  connection_.ExecuteSQL("PRAGMA busy_timeout = " + std::to_string(kAfterEmergencyBusyTimeoutMs) +
                         ";");

  // A file that can no longer be measured counts as 0 bytes. A vanished file therefore reads as
  // reduced whenever before_bytes was above 0.
  const std::uint64_t after_bytes = CurrentWalSize().value_or(0);
  if (succeeded_mode == "NONE") {
    Log(LogLevel::ERROR,
        "[EMERGENCY_FAILED] All checkpoint modes failed! WAL remains at " + Kb(after_bytes) + "KB");
    return;
  }
  // Success is judged by size as well: a mode can report success while the file keeps its length,
  // and that case is counted below.
  const bool reduced = after_bytes < before_bytes;
  Log(LogLevel::INFO, "[EMERGENCY_COMPLETE] Checkpoint mode " + succeeded_mode +
                          " reported SUCCESS. WAL size: before=" + Kb(before_bytes) +
                          "KB, after=" + Kb(after_bytes) +
                          "KB, reduced=" + (reduced ? "YES" : "NO (FAKE SUCCESS!)"));
  if (!reduced) {
    ++emergency_not_shrinking_count_;
    if (emergency_not_shrinking_count_ % kNotShrinkingEvery == 1) {
      Log(LogLevel::ERROR,
          "[CHECKPOINT_INFO] Emergency checkpoint: WAL not shrinking (normal). Count: " +
              std::to_string(emergency_not_shrinking_count_));
    }
  }
}

// Tries RESTART, and PASSIVE only if RESTART failed. result keeps the outcome of the last attempt,
// which gates the stable counter below.
void WalCheckpointPolicy::RunRegularSequence(std::uint64_t before_bytes) {
  const LogLevel debug = LogLevel::DEBUG;
  Log(debug,
      "[REGULAR_CHECKPOINT] Starting regular checkpoint. WAL before: " + Kb(before_bytes) + "KB");
  Log(debug, "[CHECKPOINT_TRY] Attempting RESTART checkpoint...");
  CheckpointResult result = connection_.PerformCheckpoint("RESTART");
  if (result.success) {
    Log(debug, "[CHECKPOINT_RESULT] RESTART checkpoint ACTUALLY succeeded");
  } else {
    Log(debug,
        "[CHECKPOINT_RESULT] RESTART failed (" + FailureDetails(result) + "), trying PASSIVE...");
    result = connection_.PerformCheckpoint("PASSIVE");
    if (result.success) {
      Log(debug, "[CHECKPOINT_RESULT] PASSIVE checkpoint ACTUALLY succeeded");
    } else {
      Log(debug, "[CHECKPOINT_RESULT] PASSIVE also failed (" + FailureDetails(result) + ")");
    }
  }

  const auto after = CurrentWalSize();
  // Without a size after the checkpoint, there is no summary and no counter change.
  if (!after) return;
  const bool reduced = *after < before_bytes;
  Log(debug,
      "[REGULAR_COMPLETE] Regular checkpoint complete. WAL size: before=" + Kb(before_bytes) +
          "KB, after=" + Kb(*after) + "KB, reduced=" + (reduced ? "YES" : "NO (FAKE SUCCESS!)"));
  // Counted only when the last attempt succeeded but the file did not shrink, for example 200000
  // bytes before and after a successful RESTART. Failed attempts are not counted.
  if (result.success && !reduced) {
    ++regular_stable_count_;
    if (regular_stable_count_ % kStableEvery == 1) {
      Log(debug, "[CHECKPOINT_INFO] Regular checkpoint: WAL stable at " + Kb(before_bytes) +
                     "KB (occurrences: " + std::to_string(regular_stable_count_) + ")");
    }
  }
}

}  // namespace Kestrune::Database
