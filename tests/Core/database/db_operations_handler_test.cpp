/*
 * Tests DbOperationsHandler through what callers can observe: DbResult fields, logged lines, rows
 * read back, and whether its write queue runs. Each test builds its own DatabaseStack, so queue
 * state and files never carry over between tests. Writes placed on the queue run later on its
 * worker, so tests read them only after Drain or Shutdown. After Shutdown the file is opened with
 * RawConnection; while the stack is open, reads go through ManagerConnection. Several tests use
 * promises to hold the queue worker or the facade at a known point while another thread acts.
 */
#include "Core/database/db_operations_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "tests/Core/database/database_test_env.h"

namespace Kestrune::Database {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DatabaseStack;
using testing::LogCapture;
using testing::ManagerConnection;
using testing::RawConnection;
using testing::Rows;
using testing::WaitFor;

// All four DbResult fields are checked; `rows` defaults to 0, so a call expected to change or
// return rows must pass its count.
void ExpectResult(const DbResult& r, bool success, const std::string& message, int code,
                  int rows = 0) {
  EXPECT_EQ(r.success, success);
  EXPECT_EQ(r.message, message);
  EXPECT_EQ(r.code, code);
  EXPECT_EQ(r.rows_affected, rows);
}

// SQLite keeps uncheckpointed frames in "<db>-wal"; a missing or zero-length file leaves none
// outside the main database.
bool WalAbsentOrEmpty(const fs::path& db) {
  const fs::path wal = db.string() + "-wal";
  return !fs::exists(wal) || fs::file_size(wal) == 0;
}

TEST(DbOperationsHandlerTest, LifecycleAnswers) {
  DatabaseStack s;
  LogCapture log(LogLevel::DEBUG);

  // Closed: refusals are neither logged nor counted, and Shutdown leaves the
  // queue alone.
  ExpectResult(s.handler.Shutdown(), true, "Not initialized", 0);
  EXPECT_FALSE(log.Has("[DB_QUEUE]"));
  // Six refused calls would go past the five-failure limit that
  // FiveFailuresRepairBeforeTheSixthOperation shows, so the missing recovery line proves refusals
  // are not counted.
  for (int i = 0; i < 6; ++i) {
    ExpectResult(s.handler.ExecuteSQL("SELECT 1"), false, "Database not initialized", -101);
  }

  ExpectResult(s.handler.Initialize(""), true, "", 0);
  ExpectResult(s.handler.Initialize(""), true, "Already initialized", 0);
  ExpectResult(s.handler.ExecuteSQL("CREATE TABLE t(a)"), true, "", 0);
  EXPECT_FALSE(log.Has("Too many consecutive errors"));
  EXPECT_TRUE(s.queue.IsRunning());

  ExpectResult(s.handler.Shutdown(), true, "", 0);
  EXPECT_TRUE(log.Has("[DB_HANDLER] Database shutdown complete"));
  EXPECT_TRUE(WalAbsentOrEmpty(s.DefaultPath()));
  EXPECT_FALSE(s.queue.IsRunning());
  // After Shutdown a refusal carries -100, not the -101 of a handler that was never opened, so the
  // handler keeps its shut-down state until the next Initialize.
  ExpectResult(s.handler.ExecuteSQL("SELECT 1"), false, "Emergency shutdown in progress", -100);

  // A new Initialize clears that state and starts the queue again.
  ExpectResult(s.handler.Initialize(""), true, "", 0);
  ExpectResult(s.handler.ExecuteSQL("INSERT INTO t VALUES (1)"), true, "", 0);
  EXPECT_TRUE(s.queue.IsRunning());
}

TEST(DbOperationsHandlerTest, ShutdownKeepsEveryAcceptedWrite) {
  struct Case {
    const char* name;
    int rows;
    std::function<void(DatabaseStack&)> before_shutdown;
  };
  const auto insert = [](DatabaseStack& s, int i) {
    s.handler.ExecuteQueuedSQL("INSERT INTO t VALUES (?)", {std::int64_t{i}});
  };
  // Each case queues writes at a different moment relative to Shutdown and expects every one of
  // them in the file.
  const Case cases[] = {
      {"500 writes queued just before the call", 500,
       [&](DatabaseStack& s) {
         // Draining first means the queue's start delay has passed, so the 500 writes line up
         // behind a running worker.
         ASSERT_TRUE(s.Drain());
         for (int i = 0; i < 500; ++i) insert(s, i);
       }},
      {"writes queued during the start delay", 20,
       [&](DatabaseStack& s) {
         // With no drain, these writes are queued while the queue's 3 s start delay on the ticked
         // queue_clock is still running.
         for (int i = 0; i < 20; ++i) insert(s, i);
       }},
      {"a write queued by a write of the final drain", 2,
       [&](DatabaseStack& s) {
         // The two inserts are queued from inside a closure that runs during the final drain; the
         // expected count of 2 means Shutdown runs work that joins the queue while it is draining.
         s.handler.QueueWriteOperation([&s, insert] {
           insert(s, 1);
           insert(s, 2);
         });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DatabaseStack s;
    ASSERT_TRUE(s.handler.Initialize("").success);
    ASSERT_TRUE(s.handler.ExecuteSQL("CREATE TABLE t(a)").success);
    LogCapture log(LogLevel::INFO);
    c.before_shutdown(s);
    ASSERT_TRUE(s.handler.Shutdown().success);
    // The queue's shutdown summary must report no failed write.
    EXPECT_TRUE(log.Has("Failed: 0"));
    RawConnection raw(s.DefaultPath());
    EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM t"), c.rows);
  }
}

TEST(DbOperationsHandlerTest, WritesBehindASlowWriteSurviveShutdown) {
  DatabaseStack s;
  ASSERT_TRUE(s.handler.Initialize("").success);
  ASSERT_TRUE(s.handler.ExecuteSQL("CREATE TABLE t(a)").success);
  std::promise<void> entered;
  std::promise<void> release;
  s.handler.QueueWriteOperation([&] {
    entered.set_value();
    release.get_future().wait();
  });
  // Waiting for `entered` puts the worker inside the blocking closure, so the 20 inserts queue
  // behind it rather than running first.
  entered.get_future().wait();
  for (int i = 0; i < 20; ++i) s.handler.ExecuteQueuedSQL("INSERT INTO t VALUES (1)");
  auto shutdown = std::async(std::launch::async, [&] { return s.handler.Shutdown(); });
  // Shutdown must still be waiting while the closure blocks; returning within 50 ms would mean it
  // did not wait for the queued inserts.
  EXPECT_EQ(shutdown.wait_for(50ms), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(shutdown.get().success);
  RawConnection raw(s.DefaultPath());
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM t"), 20);

  // Refused after the stop, and never run.
  LogCapture log;
  // The queue is stopped after Shutdown, so this enqueue is logged as refused and the row never
  // appears.
  s.handler.ExecuteQueuedSQL("INSERT INTO t VALUES (2)");
  EXPECT_TRUE(log.Has("[DB_QUEUE] ERROR: Cannot enqueue - queue not running!"));
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM t WHERE a = 2"), 0);
}

// The worker's closure calls ExecuteSQL, which waits for a facade another caller holds, while
// Shutdown starts. Shutdown must wait for that write rather than drop it, and must finish once the
// holder lets go.
TEST(DbOperationsHandlerTest, WriteWaitingForTheFacadeWhenShutdownBeginsIsKept) {
  DatabaseStack s;
  ASSERT_TRUE(s.handler.Initialize("").success);
  ASSERT_TRUE(s.handler.ExecuteSQL("CREATE TABLE t(a)").success);

  // Another caller holds the facade.
  std::promise<void> holding;
  std::promise<void> release;
  auto holder = std::async(std::launch::async, [&] {
    return s.handler.SafeExecute(
        [&]() -> DbResult {
          holding.set_value();
          release.get_future().wait();
          return {true, "", 0, 0};
        },
        "Hold");
  });
  holding.get_future().wait();

  // A queued write needs the facade too.
  std::promise<void> closure_entered;
  std::promise<DbResult> closure_result;
  s.handler.QueueWriteOperation([&] {
    closure_entered.set_value();
    closure_result.set_value(s.handler.ExecuteSQL("INSERT INTO t VALUES (7)"));
  });
  closure_entered.get_future().wait();

  const auto started = std::chrono::steady_clock::now();
  auto shutdown = std::async(std::launch::async, [&] { return s.handler.Shutdown(); });
  // While the holder keeps the facade, Shutdown cannot finish.
  EXPECT_EQ(shutdown.wait_for(100ms), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(holder.get().success);
  ASSERT_EQ(shutdown.wait_for(15s), std::future_status::ready);
  EXPECT_TRUE(shutdown.get().success);
  // Bounds the whole sequence from the start of Shutdown, so a shutdown that finishes only after
  // some long timeout also fails.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  EXPECT_TRUE(closure_result.get_future().get().success);
  RawConnection raw(s.DefaultPath());
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM t WHERE a = 7"), 1);
}

TEST(DbOperationsHandlerTest, FiveFailuresRepairBeforeTheSixthOperation) {
  DatabaseStack s;
  ASSERT_TRUE(s.handler.Initialize("").success);
  LogCapture log(LogLevel::INFO);
  int value = -1;
  for (int i = 0; i < 5; ++i) {
    // "No rows returned" failures carry code 0 and leave `value` untouched, as the check that it
    // is still -1 confirms.
    ExpectResult(s.handler.QuerySingleInt("SELECT 1 WHERE 0", value), false, "No rows returned", 0);
  }
  EXPECT_EQ(value, -1);
  EXPECT_TRUE(log.Has("[DB_HANDLER] QuerySingleInt failed: No rows returned"));
  EXPECT_FALSE(log.Has("Too many consecutive errors"));

  // The sixth call first runs recovery and then its own query, so it succeeds with 7 and both
  // recovery lines are logged.
  ExpectResult(s.handler.QuerySingleInt("SELECT 7", value), true, "", 0);
  EXPECT_EQ(value, 7);
  EXPECT_TRUE(log.Has("[DB_HANDLER] Too many consecutive errors, attempting recovery..."));
  EXPECT_TRUE(log.Has("[DB_HANDLER] Index repair successful"));
  // Index repair is enough here, so the full recovery path is never reached.
  EXPECT_FALSE(log.Has("Performing full database recovery"));

  // An operation that throws is a failure with code -1.
  ExpectResult(
      s.handler.SafeExecute([]() -> DbResult { throw std::runtime_error("bad"); }, "Throw"), false,
      "bad", -1);
}

TEST(DbOperationsHandlerTest, FullRecoveryFromAQueuedWriteKeepsTheQueueRunning) {
  DatabaseStack s;
  ASSERT_TRUE(s.handler.Initialize("").success);
  ASSERT_TRUE(s.handler.ExecuteSQL("CREATE TABLE t(a)").success);
  // Recovery now reads this text as the integrity check's answer, and the test expects recovery to
  // go past index repair to full recovery.
  s.handler.SetIntegrityAnswerForTest("*** in database main ***");
  LogCapture log(LogLevel::INFO);

  std::promise<DbResult> sixth;
  // The five failures and the recovery they cause all happen on the queue's worker thread, yet the
  // queue must keep running and the sixth write must succeed.
  s.handler.QueueWriteOperation([&] {
    int value = 0;
    for (int i = 0; i < 5; ++i) s.handler.QuerySingleInt("SELECT 1 WHERE 0", value);
    sixth.set_value(s.handler.ExecuteSQL("INSERT INTO t VALUES (1)"));
  });
  auto result = sixth.get_future();
  // A 20 s limit keeps a hung recovery from blocking the test run forever.
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(result.get().success);
  EXPECT_TRUE(log.Has("[DB_HANDLER] Performing full database recovery..."));
  EXPECT_TRUE(log.Has("[DB_HANDLER] Emergency recovery successful"));
  EXPECT_TRUE(s.queue.IsRunning());

  s.handler.ExecuteQueuedSQL("INSERT INTO t VALUES (2)");
  ASSERT_TRUE(s.Drain());
  ManagerConnection raw(s.db);
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM t"), 2);

  // From an ordinary thread the full recovery closes and reopens everything.
  int value = 0;
  // Five failures reach the limit and the sixth call triggers recovery, this time from the test
  // thread.
  for (int i = 0; i < 6; ++i) s.handler.QuerySingleInt("SELECT 1 WHERE 0", value);
  EXPECT_EQ(log.Count("[DB_HANDLER] Emergency recovery successful"), 2);
  // The log capture began after Initialize, so the one start line comes from this second recovery;
  // the recovery on the worker did not restart the queue.
  EXPECT_EQ(log.Count("[DB_QUEUE] Database write queue started"), 1);  // restarted once
  EXPECT_TRUE(s.queue.IsRunning());
  EXPECT_TRUE(s.handler.ExecuteSQL("INSERT INTO t VALUES (3)").success);
}

TEST(DbOperationsHandlerTest, FailuresCarrySQLitesTextAndWideIntegersReadWhole) {
  DatabaseStack s;
  ASSERT_TRUE(s.handler.Initialize("").success);
  ASSERT_TRUE(s.handler.ExecuteSQL("CREATE TABLE u(k INTEGER PRIMARY KEY, v TEXT NOT NULL)").success);
  const struct {
    std::string name;
    std::string sql;
    DbOperationsHandler::Params params;
    std::string message;
  } failures[] = {
      {"missing table", "INSERT INTO nowhere VALUES (?)", {std::int64_t{1}},
       "SQL execution failed: no such table: nowhere"},
      {"constraint", "INSERT INTO u VALUES (?, ?)", {std::int64_t{1}, std::monostate{}},
       "SQL execution failed: NOT NULL constraint failed: u.v"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    const DbResult r = s.handler.ExecuteSQL(f.sql, f.params);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, f.message);
  }
  // Repeating a failure gives the same text again, built from this statement's own error.
  EXPECT_EQ(s.handler.ExecuteSQL("INSERT INTO nowhere VALUES (1)").message,
            "SQL execution failed: no such table: nowhere");

  std::int64_t wide = 0;
  // The value 1 << 40 = 1099511627776 needs more than 32 bits, so the Int64 form must read it
  // without truncation.
  ExpectResult(s.handler.QuerySingleInt64("SELECT ?", {std::int64_t{1} << 40}, wide), true, "",
               0);
  EXPECT_EQ(wide, std::int64_t{1} << 40);

  // The one binding routine: integer, real, a text with a quote, NULL.
  auto statement = s.db.CreateStatement("SELECT ?, ?, ?, ? IS NULL");
  ASSERT_TRUE(statement);
  // BindParams binds the variant's values in order, one alternative per SQLite type;
  // std::monostate binds NULL.
  BindParams(*statement, {std::int64_t{7}, 2.5, std::string("it's"), std::monostate{}});
  ASSERT_TRUE(statement->StepRow());
  EXPECT_EQ(statement->ColumnInt64(0), 7);
  EXPECT_EQ(statement->ColumnDouble(1), 2.5);
  EXPECT_EQ(statement->ColumnText(2), "it's");
  // "? IS NULL" is 1 only when the fourth parameter was bound as NULL.
  EXPECT_EQ(statement->ColumnInt(3), 1);
}

TEST(DbOperationsHandlerTest, GenericQueries) {
  DatabaseStack s;
  ASSERT_TRUE(s.handler.Initialize("").success);
  LogCapture log(LogLevel::DEBUG);

  Rows rows;
  ExpectResult(s.handler.QueryRows("SELECT NULL, 1, 2.5, 'x'", rows), true, "", 0, 1);
  // QueryRows renders NULL as "", unlike the test connections' "<null>", and its rows_affected is
  // the number of rows returned.
  EXPECT_EQ(rows, (Rows{{"", "1", "2.5", "x"}}));
  ExpectResult(s.handler.QueryRows("SELECT 1 WHERE 0", rows), true, "", 0, 0);
  EXPECT_TRUE(rows.empty());

  ASSERT_TRUE(s.handler.ExecuteSQL("CREATE TABLE t(k TEXT, v TEXT)").success);
  ASSERT_TRUE(s.handler.ExecuteSQL("INSERT INTO t VALUES ('a', ''), ('a', ''), ('b', '')").success);
  // Bound values go in intact, whatever they hold.
  const std::string hostile = "Lab's PC'); DROP TABLE t; --";
  // The quoted text is bound, not spliced into the SQL, so it matches both 'a' rows and table t
  // survives; the 'z' update changes 0 rows and still succeeds.
  ExpectResult(s.handler.ExecuteSQL("UPDATE t SET v = ? WHERE k = ?", {hostile, std::string("a")}),
               true, "", 0, 2);
  ExpectResult(s.handler.ExecuteSQL("UPDATE t SET v = ? WHERE k = ?", {hostile, std::string("z")}),
               true, "", 0, 0);
  ExpectResult(s.handler.QueryRows("SELECT v FROM t WHERE k = ?", {std::string("a")}, rows), true,
               "", 0, 2);
  EXPECT_EQ(rows, (Rows{{hostile}, {hostile}}));
  int count = 0;
  ExpectResult(s.handler.QuerySingleInt("SELECT COUNT(*) FROM t WHERE v = ?", {hostile}, count),
               true, "", 0, 0);
  EXPECT_EQ(count, 2);
  ExpectResult(s.handler.ExecuteSQL("INSERT INTO t VALUES (?, ?)", {std::monostate{}, 1.5}), true,
               "", 0, 1);
  // A statement that fails to prepare still reports code 0.
  ExpectResult(s.handler.ExecuteSQL("SELEC 1", DbOperationsHandler::Params{}), false,
               "SQL execution failed: near \"SELEC\": syntax error", 0);

  s.handler.QueueWriteOperation([] {});
  s.handler.QueueWriteOperation([] {}, "Tester");
  // Requests are numbered in queue order, and a write with no requester is logged as "Unknown".
  EXPECT_TRUE(log.Has("[DB_QUEUE_REQUEST #1] Write requested by: Unknown"));
  EXPECT_TRUE(log.Has("[DB_QUEUE_REQUEST #2] Write requested by: Tester"));
}

// What a write changed is its own while other threads (the write queue's
// worker, the engine) run statements on the same connection: the count of
// changed rows that the first-run form answers from, and the row id of an
// insert.
TEST(DbOperationsHandlerTest, AWritesOutcomeIsItsOwnWhileOtherThreadsWrite) {
  DatabaseStack s;
  ASSERT_TRUE(s.handler.Initialize("").success);
  for (const char* sql : {"CREATE TABLE one(v INTEGER)", "CREATE TABLE ids(v INTEGER)",
                          "CREATE TABLE other(v INTEGER)", "INSERT INTO one VALUES (0)"}) {
    ASSERT_TRUE(s.handler.ExecuteSQL(sql).success) << sql;
  }

  std::atomic<bool> done{false};
  // The writer alternates statements that change 0 rows and 3 rows. If rows_affected came from the
  // connection's latest change count instead of the facade's own statement, it would sometimes
  // read 0 or 3 instead of 1.
  std::thread writer([&] {
    // Writes of no row and of three, as closures on the queue's worker run
    // them.
    for (std::int64_t i = 0; !done.load(); ++i) {
      const char* sql =
          i % 2 == 0 ? "DELETE FROM other WHERE v < 0" : "INSERT INTO other VALUES (1), (2), (3)";
      if (auto statement = s.db.CreateStatement(sql)) statement->Step();
    }
  });
  int wrong_counts = 0;
  int wrong_ids = 0;
  for (std::int64_t i = 1; i <= 2000; ++i) {
    const DbResult r = s.handler.ExecuteSQL("UPDATE one SET v = ?", {i});
    if (!r.success || r.rows_affected != 1) ++wrong_counts;
    auto insert = s.db.CreateStatement("INSERT INTO ids(rowid, v) VALUES (?, 0)");
    ASSERT_TRUE(insert);
    // Explicit row ids of i * 10 make each expected last_insert_rowid known and different from the
    // rows the writer inserts.
    insert->BindInt64(1, i * 10);
    const SqlStatement::WriteOutcome outcome = insert->StepWrite();
    if (!outcome.ok || outcome.changes != 1 || outcome.last_insert_rowid != i * 10) ++wrong_ids;
  }
  done = true;
  writer.join();
  EXPECT_EQ(wrong_counts, 0);
  EXPECT_EQ(wrong_ids, 0);

  // A failed step carries its own message.
  auto duplicate = s.db.CreateStatement("INSERT INTO ids(rowid, v) VALUES (10, 0)");
  ASSERT_TRUE(duplicate);
  const SqlStatement::WriteOutcome failed = duplicate->StepWrite();
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, "UNIQUE constraint failed: ids.rowid");
}

TEST(DbOperationsHandlerTest, FailedQueuedSqlIsLoggedWhenItRuns) {
  DatabaseStack s;
  ASSERT_TRUE(s.handler.Initialize("").success);
  ASSERT_TRUE(s.handler.ExecuteSQL("CREATE TABLE t(a NOT NULL)").success);
  LogCapture log;
  // ExecuteQueuedSQL answers success as soon as the statement is queued; a failure shows only in
  // the log once the worker runs it.
  ExpectResult(s.handler.ExecuteQueuedSQL("INSRT INTO t VALUES (1)"), true, "", 0);
  ExpectResult(s.handler.ExecuteQueuedSQL("INSERT INTO t VALUES (?)", {std::monostate{}}), true, "",
               0);
  ExpectResult(s.handler.ExecuteQueuedSQL("INSERT INTO t VALUES (?)", {std::string("secret")}),
               true, "", 0);
  ASSERT_TRUE(s.handler.ExecuteQueuedSQL("INSERT INTO t VALUES (2)").success);
  ASSERT_TRUE(s.Drain());
  EXPECT_TRUE(log.Has("[DB_HANDLER] Failed to execute SQL: INSRT INTO t VALUES (1)"));
  // The logged text is the SQL with its placeholders, not the bound values.
  EXPECT_TRUE(log.Has("[DB_HANDLER] Failed to execute SQL: INSERT INTO t VALUES (?)"));
  ManagerConnection raw(s.db);
  // The NULL insert broke NOT NULL and the misspelt insert never ran; SQLite sorts integers before
  // text, so 2 comes before "secret".
  EXPECT_EQ(raw.Query("SELECT a FROM t ORDER BY a"), (Rows{{"2"}, {"secret"}}));
}

TEST(DbOperationsHandlerTest, GivenPaths) {
  // A folder that does not exist is created with its parents.
  {
    DatabaseStack s;
    LogCapture log(LogLevel::DEBUG);
    const fs::path path = s.root.path() / "a" / "b" / "k.db";
    ASSERT_TRUE(s.handler.Initialize(path.string()).success);
    EXPECT_TRUE(fs::is_regular_file(path));
    // The directory is logged as the quoted form of a std::filesystem::path.
    EXPECT_TRUE(log.Has("[DB_HANDLER] Created database directory: \"" +
                        path.parent_path().string() + "\""));
  }
  // Something that cannot be opened as a database is moved aside.
  {
    DatabaseStack s;
    LogCapture log;
    const fs::path path = s.root.path() / "k.db";
    // A directory at the database path cannot be opened as a database file, which triggers the
    // move-aside path.
    fs::create_directories(path);
    ASSERT_TRUE(s.handler.Initialize(path.string()).success);
    EXPECT_TRUE(log.Has("[DB_HANDLER] Database needs recovery"));
    EXPECT_TRUE(fs::is_regular_file(path));
    // The suffix is a seconds count from the stack's clock, here its starting value, since no wait
    // has moved it yet.
    const fs::path moved = path.string() + ".corrupted_" + std::to_string(1735689600);
    EXPECT_TRUE(fs::is_directory(moved)) << moved;
  }
}

}  // namespace
}  // namespace Kestrune::Database
