/*
 * Drives WalCheckpointPolicy through single idle passes against a scripted connection and a fake
 * clock, then checks which checkpoint modes it ran, which busy_timeout statements it sent and
 * which log lines it wrote. ScriptedConnection records every mode and statement and answers
 * checkpoints from a queue. The WAL size is the size of a real file beside the database path. The
 * Policy fixture resets the policy at the fake clock's start, and each RunAt passes an offset from
 * that start, so cooldowns and intervals are measured in those offsets. The last test repeats the
 * emergency path against a real SQLite database.
 */
#include "Core/database/wal_checkpoint_policy.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include "Core/database/sql_statement.h"
#include "Core/database/sqlite_manager.h"
#include "tests/Core/database/database_test_env.h"

namespace Kestrune::Database {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrune::testing::FakeClock;
using kestrune::testing::TempDir;
using testing::LogCapture;

// A connection whose checkpoint answers the test scripts; the "-wal" file
// beside its path is an ordinary file of the size the test writes.
class ScriptedConnection final : public CheckpointConnection {
 public:
  explicit ScriptedConnection(fs::path path) : path_(std::move(path)) {}

  bool IsInitialized() const override { return initialized; }
  std::string GetDatabasePath() const override { return path_.string(); }
  // Each call pops the next scripted result. Once the queue is empty, every checkpoint reports
  // success with zero counts, so a test scripts only the failures it needs.
  CheckpointResult PerformCheckpoint(const std::string& mode) override {
    modes.push_back(mode);
    if (results.empty()) return {true, 0, 0, 0};
    CheckpointResult r = results.front();
    results.pop_front();
    return r;
  }
  bool ExecuteSQL(const std::string& sql) override {
    statements.push_back(sql);
    return true;
  }

  void SetWalSize(std::uintmax_t bytes) {
    const fs::path wal = path_.string() + "-wal";
    // Append mode creates the file if it is missing without truncating it. resize_file then sets
    // the exact byte count, so a threshold can be hit to the byte.
    std::ofstream(wal, std::ios::app).close();
    fs::resize_file(wal, bytes);
  }

  bool initialized = true;
  std::deque<CheckpointResult> results;
  std::vector<std::string> modes;
  std::vector<std::string> statements;

 private:
  fs::path path_;
};

// A failed checkpoint with busy set to 1; the log lines print it as busy=1, frames=0,
// checkpointed=0.
constexpr CheckpointResult kBusy{false, 1, 0, 0};

struct Policy {
  Policy() {
    // With auto-advance on, the waits the policy makes between checkpoint modes move fake time
    // forward instead of blocking the test.
    clock.SetAutoAdvance(true);
    policy.Reset(start);
  }

  // One idle pass at `at` after the worker began.
  void RunAt(std::chrono::milliseconds at) {
    std::unique_lock lock(mutex);
    policy.RunIdleStep(lock, start + at);
    // Whatever the step does with the lock, it must hand it back held.
    EXPECT_TRUE(lock.owns_lock());
  }

  // Declaration order matters: the directory exists before the connection takes its path, and the
  // clock exists before the policy and start read it.
  TempDir dir{"kestrune-wal"};
  ScriptedConnection connection{dir.path() / "k.db"};
  FakeClock clock;
  WalCheckpointPolicy policy{connection, clock};
  FakeClock::SteadyTime start = clock.SteadyNow();
  std::mutex mutex;
};

// 102400 bytes is 100 KB and 524288 bytes is 512 KB. Each boundary value stays at its threshold,
// and one byte more crosses it, so both comparisons are strict.
TEST(WalCheckpointPolicyTest, SizeThresholdsAreExclusive) {
  const struct {
    std::uintmax_t bytes;
    bool regular_line;
    bool emergency;
  } cases[] = {
      {102400, false, false},
      {102401, true, false},
      {524288, true, false},
      {524289, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    Policy p;
    LogCapture log;
    p.connection.SetWalSize(c.bytes);
    p.RunAt(100ms);
    EXPECT_EQ(log.Has("[REGULAR_CHECK] WAL is"), c.regular_line);
    EXPECT_EQ(log.Has("[EMERGENCY_TRIGGER] WAL exceeds 512KB threshold! Size: 512KB."),
              c.emergency);
    // Within 500 ms of the start only an emergency checkpoints.
    EXPECT_EQ(p.connection.modes.size(), c.emergency ? 1u : 0u);
  }
}

TEST(WalCheckpointPolicyTest, EmergencyCooldown) {
  Policy p;
  LogCapture log;
  p.connection.SetWalSize(600 * 1024);
  p.RunAt(0ms);  // the first emergency is never held back
  EXPECT_TRUE(
      log.Has("[EMERGENCY_START] Beginning emergency checkpoint sequence. WAL before: 600KB"));
  EXPECT_EQ(p.connection.modes, (std::vector<std::string>{"PASSIVE"}));
  EXPECT_EQ(p.connection.statements, (std::vector<std::string>{"PRAGMA busy_timeout = 10000;",
                                                               "PRAGMA busy_timeout = 5000;"}));

  // 1500 ms elapsed plus 500 ms remaining shows a 2000 ms emergency cooldown, counted from the
  // emergency at 0 ms.
  p.RunAt(1500ms);
  EXPECT_TRUE(log.Has("[EMERGENCY_SKIP] WAL is 600KB but cooldown active (500ms remaining)"));
  // More than 500 ms since the last checkpoint: a regular one instead.
  EXPECT_EQ(p.connection.modes, (std::vector<std::string>{"PASSIVE", "RESTART"}));

  // 2100 ms is only 600 ms after the regular checkpoint at 1500 ms, yet the emergency runs, so the
  // cooldown follows emergency checkpoints alone.
  p.RunAt(2100ms);
  EXPECT_TRUE(log.Has("[EMERGENCY_TRIGGER]"));
  EXPECT_EQ(log.Count("[EMERGENCY_START]"), 2);
}

TEST(WalCheckpointPolicyTest, EmergencyWithAllModesFailing) {
  Policy p;
  LogCapture log;
  p.connection.SetWalSize(600 * 1024);
  // Four busy results make PASSIVE, FULL, RESTART and TRUNCATE fail in turn.
  p.connection.results = {kBusy, kBusy, kBusy, kBusy};
  const auto before = p.clock.SteadyNow();
  p.RunAt(0ms);
  // The waits between modes add up to at least 1500 ms of fake time, as three 500 ms pauses would.
  EXPECT_GE(p.clock.SteadyNow() - before, 1500ms);
  EXPECT_EQ(p.connection.modes,
            (std::vector<std::string>{"PASSIVE", "FULL", "RESTART", "TRUNCATE"}));
  EXPECT_TRUE(
      log.Has("[CHECKPOINT_RESULT] PASSIVE checkpoint failed (busy=1, frames=0, checkpointed=0)"));
  EXPECT_TRUE(log.Has("[CHECKPOINT_WAIT] Waiting 500ms before TRUNCATE checkpoint..."));
  EXPECT_TRUE(log.Has("[CHECKPOINT_TRY] Attempting TRUNCATE checkpoint (last resort)..."));
  EXPECT_TRUE(log.Has("[EMERGENCY_FAILED] All checkpoint modes failed! WAL remains at 600KB"));
  // The timeout is restored to 5000 even when every mode failed.
  EXPECT_EQ(p.connection.statements.back(), "PRAGMA busy_timeout = 5000;");
}

TEST(WalCheckpointPolicyTest, NotShrinkingIsReportedEveryFiftiethTime) {
  Policy p;
  LogCapture log;
  p.connection.SetWalSize(600 * 1024);
  // Passes 3000 ms apart are each past the 2000 ms cooldown, so all 51 are emergencies. The
  // scripted checkpoint never shrinks the file, and the info line appears only on pass 1 and pass
  // 51.
  for (int i = 0; i < 51; ++i) p.RunAt(std::chrono::milliseconds(i * 3000));
  EXPECT_TRUE(
      log.Has("reported SUCCESS. WAL size: before=600KB, after=600KB, reduced=NO (FAKE SUCCESS!)"));
  EXPECT_EQ(log.Count("[CHECKPOINT_INFO] Emergency checkpoint: WAL not shrinking (normal)."), 2);
  EXPECT_TRUE(log.Has("not shrinking (normal). Count: 1"));
  EXPECT_TRUE(log.Has("not shrinking (normal). Count: 51"));
}

TEST(WalCheckpointPolicyTest, RegularCheckpointsWithoutAWalFile) {
  Policy p;
  LogCapture log;
  // Without SetWalSize no -wal file exists, yet the pass, being past the 500 ms interval, still
  // checkpoints.
  p.RunAt(600ms);
  EXPECT_TRUE(
      log.Has("[WAL_CHECK] No WAL file exists at: " + p.connection.GetDatabasePath() + "-wal"));
  p.RunAt(900ms);  // 300 ms after the last checkpoint
  // This pass is 600 ms after the checkpoint at 600 ms, so the second RESTART comes from here and
  // not from the pass at 900 ms.
  p.RunAt(1200ms);
  EXPECT_EQ(p.connection.modes, (std::vector<std::string>{"RESTART", "RESTART"}));
}

TEST(WalCheckpointPolicyTest, BusyRestartFallsBackToPassive) {
  Policy p;
  LogCapture log;
  p.connection.SetWalSize(200 * 1024);
  // Only the first checkpoint is busy; the PASSIVE fallback gets the default success.
  p.connection.results = {kBusy};
  p.RunAt(600ms);
  EXPECT_TRUE(
      log.Has("[REGULAR_CHECK] WAL is 200KB. Time since last checkpoint: 600ms "
              "(interval: 500ms). Will checkpoint: YES"));
  EXPECT_TRUE(
      log.Has("[CHECKPOINT_RESULT] RESTART failed (busy=1, frames=0, checkpointed=0), "
              "trying PASSIVE..."));
  EXPECT_EQ(p.connection.modes, (std::vector<std::string>{"RESTART", "PASSIVE"}));
  EXPECT_TRUE(
      log.Has("[REGULAR_COMPLETE] Regular checkpoint complete. WAL size: before=200KB, "
              "after=200KB, reduced=NO (FAKE SUCCESS!)"));
}

TEST(WalCheckpointPolicyTest, ClosedDatabaseIsRetriedEveryPass) {
  Policy p;
  LogCapture log;
  // An uninitialized connection gets no checkpoint, but each pass still logs the entry line, so
  // the check repeats instead of giving up.
  p.connection.initialized = false;
  p.RunAt(600ms);
  p.RunAt(700ms);
  EXPECT_TRUE(p.connection.modes.empty());
  EXPECT_EQ(log.Count("[DB_QUEUE] DEBUG: Entering checkpoint section (should=0, force=0)"), 2);
}

TEST(WalCheckpointPolicyTest, EmergencyOnARealFileLeavesBusyTimeoutAt5000) {
  TempDir dir("kestrune-wal-real");
  FakeClock clock;
  clock.SetAutoAdvance(true);
  SQLiteManager db(clock);
  ASSERT_TRUE(db.Initialize((dir.path() / "k.db").string()));
  // 200 rows of 4000 random bytes, about 800,000 bytes, push the WAL past the 512 KB emergency
  // threshold.
  ASSERT_TRUE(db.ExecuteSQL(
      "CREATE TABLE t(b BLOB); WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
      "WHERE x < 200) INSERT INTO t SELECT randomblob(4000) FROM c;"));
  ASSERT_GT(fs::file_size(dir.path() / "k.db-wal"), 524288u);

  LogCapture log;
  WalCheckpointPolicy policy(db, clock);
  std::mutex mutex;
  std::unique_lock lock(mutex);
  policy.Reset(clock.SteadyNow());
  // The first pass after Reset with a large WAL runs the emergency sequence at once, raising and
  // then restoring busy_timeout on the real connection.
  policy.RunIdleStep(lock, clock.SteadyNow());
  EXPECT_TRUE(log.Has("[EMERGENCY_TRIGGER] WAL exceeds 512KB threshold!"));
  EXPECT_TRUE(log.Has("[EMERGENCY_COMPLETE] Checkpoint mode PASSIVE reported SUCCESS."));
  auto timeout = db.CreateStatement("PRAGMA busy_timeout;");
  ASSERT_TRUE(timeout->StepRow());
  EXPECT_EQ(timeout->ColumnInt(0), 5000);
}

}  // namespace
}  // namespace Kestrune::Database
