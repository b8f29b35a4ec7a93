#include "Core/database/sqlite_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "Core/database/db_schema.h"
#include "Core/database/sql_statement.h"
#include "Core/platform/base/process.h"
#include "tests/Core/database/database_test_env.h"

namespace Kestrune::Database {
namespace {

namespace fs = std::filesystem;
using kestrune::testing::FakeClock;
using kestrune::testing::FakeElevationProbe;
using kestrune::testing::FakeEnvironment;
using kestrune::testing::TempDir;
using testing::LogCapture;
using testing::ModeOf;
using testing::RawConnection;

constexpr int kPageSize = 4096;

// A manager on its own fake clock and data root.
struct Manager {
  // Pointing ProgramData at the temporary root keeps the default database path inside it.
  Manager() {
    clock.SetAutoAdvance(true);
    environment.Set("ProgramData", root.path().string());
  }
  fs::path DefaultPath() const { return root.path() / "Kestrune" / "database" / "kestrune.db"; }

  TempDir root{"kestrune-sqlite"};
  FakeEnvironment environment;
  FakeElevationProbe elevation{false};
  FakeClock clock;
  // Declared last because it is built from the clock, environment and probe above, which members
  // initialize first in declaration order.
  SQLiteManager db{clock, environment, elevation};
};

std::string PragmaText(SQLiteManager& db, const std::string& pragma) {
  auto s = db.CreateStatement("PRAGMA " + pragma + ";");
  return s && s->StepRow() ? s->ColumnText(0) : "<none>";
}

void OverwriteBytes(const fs::path& file, std::streamoff offset, const std::string& bytes) {
  // Opening for both input and output changes bytes in place; output mode alone would truncate the
  // file.
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(offset);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file of 200 rows in 4 KiB pages, in rollback-journal mode.
void WriteTableFile(const fs::path& file) {
  // RawConnection leaves the default rollback journal; 200 rows of 200-character text spread over
  // many 4 KiB pages.
  fs::create_directories(file.parent_path());
  RawConnection raw(file);
  ASSERT_EQ(raw.Exec("PRAGMA page_size = 4096; CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
                     "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 200)"
                     " INSERT INTO t SELECT x, printf('%0200d', x) FROM c;"),
            "");
}

// Overwrites the body of a leaf page of `t`, keeping its 8-byte header.
void CorruptLeafPage(const fs::path& file) {
  // Offset 4 × 4096 + 8 lands 8 bytes into the fifth page; the rest of that page is overwritten
  // with a single filler byte, which the integrity check then rejects.
  OverwriteBytes(file, 4 * kPageSize + 8, std::string(kPageSize - 8, '\x5a'));
}

TEST(SQLiteManagerTest, DefaultPathUnderDataRootWithPrivateFoldersAndPragmas) {
  Manager m;
  ASSERT_TRUE(m.db.Initialize(""));
  EXPECT_EQ(m.db.GetDatabasePath(), m.DefaultPath().string());
  EXPECT_TRUE(fs::exists(m.DefaultPath()));
  EXPECT_EQ(ModeOf(m.root.path() / "Kestrune"), 0700);
  EXPECT_EQ(ModeOf(m.DefaultPath().parent_path()), 0700);
  EXPECT_EQ(ModeOf(m.DefaultPath().parent_path() / "backup"), 0700);
  EXPECT_EQ(PragmaText(m.db, "journal_mode"), "wal");
  EXPECT_EQ(PragmaText(m.db, "foreign_keys"), "1");
  // busy_timeout 10000 ms, synchronous 1 (NORMAL), cache_size -64000 meaning 64000 KiB, and a
  // journal size limit of 4194304 bytes, 4 MiB.
  EXPECT_EQ(PragmaText(m.db, "busy_timeout"), "10000");
  EXPECT_EQ(PragmaText(m.db, "synchronous"), "1");
  EXPECT_EQ(PragmaText(m.db, "cache_size"), "-64000");
  EXPECT_EQ(PragmaText(m.db, "journal_size_limit"), "4194304");
  // SQLite's mathematical functions are built in.
  auto s = m.db.CreateStatement("SELECT sqrt(4.0)");
  ASSERT_TRUE(s && s->StepRow());
  EXPECT_DOUBLE_EQ(s->ColumnDouble(0), 2.0);
}

TEST(SQLiteManagerTest, PathChoice) {
  // No ProgramData: the data root under HOME.
  {
    // With only HOME set, the data root falls under HOME/.local/share.
    TempDir home("kestrune-home");
    FakeClock clock;
    FakeEnvironment environment{{"HOME", home.path().string()}};
    FakeElevationProbe elevation(false);
    SQLiteManager db(clock, environment, elevation);
    ASSERT_TRUE(db.Initialize(""));
    EXPECT_EQ(db.GetDatabasePath(),
              (home.path() / ".local/share/Kestrune/database/kestrune.db").string());
    db.Shutdown();
  }
  // A bare file name opens in the "database" folder beside the executable.
  {
    Manager m;
    // The process id keeps concurrent runs from sharing one file beside the executable.
    const std::string name = "test-" + std::to_string(::getpid()) + ".db";
    const fs::path expected =
        kestrune::platform::ExecutablePath()->parent_path() / "database" / name;
    ASSERT_TRUE(m.db.Initialize(name));
    EXPECT_EQ(m.db.GetDatabasePath(), expected.string());
    EXPECT_TRUE(fs::exists(expected));
    m.db.Shutdown();
    // Files beside the executable outlive the test, so they are removed together with their WAL
    // companions.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(expected.string() + suffix);
    std::error_code ignored;  // the folders stay when another run still uses them
    fs::remove(expected.parent_path() / "backup", ignored);
    fs::remove(expected.parent_path(), ignored);
  }
  // A second Initialize with another path keeps the first file open.
  {
    Manager m;
    ASSERT_TRUE(m.db.Initialize(""));
    // A second Initialize reports success but keeps the first connection; other.db is never
    // created.
    EXPECT_TRUE(m.db.Initialize((m.root.path() / "other.db").string()));
    EXPECT_EQ(m.db.GetDatabasePath(), m.DefaultPath().string());
    EXPECT_FALSE(fs::exists(m.root.path() / "other.db"));
  }
}

TEST(SQLiteManagerTest, WriteTraceNamesTheTable) {
  Manager m;
  ASSERT_TRUE(m.db.Initialize(""));
  ASSERT_TRUE(m.db.ExecuteSQL("CREATE TABLE alerts(a); CREATE TABLE t(a);"));
  LogCapture log(LogLevel::DEBUG);
  // 125 characters long, so the trace keeps only the first 80 and appends three dots.
  const std::string long_insert = "INSERT INTO t VALUES ('" + std::string(100, 'x') + "')";
  // Each write gets the next number; Size is the SQL length (32 for the first statement, 23 + 100
  // + 2 = 125 for long_insert); the table name is read after INSERT INTO or DELETE FROM, while
  // REPLACE INTO and a bare UPDATE show unknown, and SELECT is not traced.
  const struct {
    std::string sql;
    std::string expected;
  } cases[] = {
      {"INSERT INTO alerts(a) VALUES (1)",
       "[SQL_WRITE #1] Table: alerts | Size: 32 bytes | SQL: "
       "INSERT INTO alerts(a) VALUES (1)"},
      {"REPLACE INTO t VALUES (2)", "[SQL_WRITE #2] Table: unknown |"},
      {"DELETE FROM t WHERE a = 2", "[SQL_WRITE #3] Table: t |"},
      {"UPDATE t", "[SQL_WRITE #4] Table: unknown |"},
      {long_insert,
       "[SQL_WRITE #5] Table: t | Size: 125 bytes | SQL: " + long_insert.substr(0, 80) + "..."},
      {"SELECT 1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    m.db.ExecuteSQL(c.sql);
    if (!c.expected.empty()) {
      EXPECT_TRUE(log.Has(c.expected));
    }
  }
  // Five traces, one per write statement, including the UPDATE that then fails as incomplete
  // input.
  EXPECT_EQ(log.Count("[SQL_WRITE #"), 5);
  // A failure names SQLite's message and the statement.
  EXPECT_TRUE(log.Has("SQL error: incomplete input | SQL: UPDATE t..."));
}

TEST(SQLiteManagerTest, StatementWrapper) {
  Manager m;
  // Before Initialize no statement is made, the last error names the cause, and the insert id and
  // change count read -1 and 0.
  EXPECT_EQ(m.db.CreateStatement("SELECT 1"), nullptr);
  EXPECT_EQ(m.db.GetLastError(), "Database not initialized");
  EXPECT_EQ(m.db.GetLastInsertRowId(), -1);
  EXPECT_EQ(m.db.GetChanges(), 0);
  EXPECT_FALSE(m.db.ExecuteSQL("SELECT 1"));

  ASSERT_TRUE(m.db.Initialize(""));
  ASSERT_TRUE(m.db.ExecuteSQL("CREATE TABLE t(a)"));
  {
    LogCapture log;
    // A failed prepare still returns a wrapper and logs once; its binds and steps then fail and
    // its columns read as empty and NULL.
    auto bad = m.db.CreateStatement("SELEC 1");
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(log.Count("Failed to prepare statement: near \"SELEC\": syntax error | SQL: SELEC 1"),
              1);
    EXPECT_FALSE(bad->BindInt(1, 1));
    EXPECT_FALSE(bad->StepRow());
    EXPECT_EQ(bad->ColumnText(0), "");
    EXPECT_TRUE(bad->IsNull(0));
  }
  auto insert = m.db.CreateStatement("INSERT INTO t VALUES (?)");
  // Parameters are numbered from 1, so index 0 is refused.
  EXPECT_FALSE(insert->BindInt(0, 5));
  EXPECT_TRUE(insert->BindNull(1));
  // Step counts a completed statement as success; StepRow is true only when a row is produced.
  EXPECT_TRUE(insert->Step());
  auto insert_again = m.db.CreateStatement("INSERT INTO t VALUES (1)");
  EXPECT_FALSE(insert_again->StepRow());  // done, not a row
  // Two rows inserted so far, the NULL and the 1, so the last rowid is 2.
  EXPECT_EQ(m.db.GetLastInsertRowId(), 2);

  auto read = m.db.CreateStatement("SELECT a FROM t ORDER BY rowid");
  ASSERT_TRUE(read->StepRow());
  EXPECT_TRUE(read->IsNull(0));
  // A NULL column reads back as empty text.
  EXPECT_EQ(read->ColumnText(0), "");
  ASSERT_TRUE(read->StepRow());
  EXPECT_EQ(read->ColumnInt(0), 1);
  EXPECT_FALSE(read->StepRow());
}

TEST(SQLiteManagerTest, TransactionsEndClosed) {
  Manager m;
  ASSERT_TRUE(m.db.Initialize(""));
  // child's reference is deferred, so a missing parent is found only at COMMIT.
  ASSERT_TRUE(m.db.ExecuteSQL(
      "CREATE TABLE parent(id INTEGER PRIMARY KEY);"
      "CREATE TABLE child(pid INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
      "CREATE TABLE t(a);"));
  LogCapture log;

  // A throwing function is logged and rolled back.
  EXPECT_FALSE(m.db.ExecuteTransaction([&] {
    m.db.ExecuteSQL("INSERT INTO t VALUES (1)");
    throw std::runtime_error("boom");
    return true;
  }));
  EXPECT_TRUE(log.Has("Transaction failed: boom"));
  // A function answering false is rolled back.
  EXPECT_FALSE(m.db.ExecuteTransaction([&] {
    m.db.ExecuteSQL("INSERT INTO t VALUES (2)");
    return false;
  }));
  // A COMMIT refused by a deferred foreign key leaves no transaction open.
  EXPECT_FALSE(
      m.db.ExecuteTransaction([&] { return m.db.ExecuteSQL("INSERT INTO child VALUES (42)"); }));
  EXPECT_TRUE(log.Has("FOREIGN KEY constraint failed"));
  // Opening and closing a new transaction succeeds only if none was left open, since SQLite
  // refuses a nested BEGIN.
  EXPECT_TRUE(m.db.ExecuteSQL("BEGIN; ROLLBACK;")) << "a transaction was left open";

  // A later write persists.
  ASSERT_TRUE(m.db.ExecuteSQL("INSERT INTO t VALUES (3)"));
  const std::string path = m.db.GetDatabasePath();
  m.db.Shutdown();
  // After Shutdown a separate connection sees only the committed 3 and no child row.
  RawConnection raw(path);
  EXPECT_EQ(raw.Query("SELECT a FROM t"), (testing::Rows{{"3"}}));
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM child"), 0);
}

TEST(SQLiteManagerTest, Checkpoints) {
  Manager m;
  // Without an open database a checkpoint fails.
  EXPECT_FALSE(m.db.PerformCheckpoint("PASSIVE").success);
  ASSERT_TRUE(m.db.Initialize(""));
  ASSERT_TRUE(m.db.ExecuteSQL("CREATE TABLE t(a)"));
  LogCapture log(LogLevel::DEBUG);

  auto result = m.db.PerformCheckpoint("TRUNCATE");
  EXPECT_TRUE(result.success);
  result = m.db.PerformCheckpoint("PASSIVE");
  EXPECT_TRUE(result.success);
  // The TRUNCATE just before emptied the log, so PASSIVE finds no frames.
  EXPECT_EQ(result.log_frames, 0);

  // Only the four modes are accepted.
  result = m.db.PerformCheckpoint("PASSIVE); DROP TABLE t; --");
  // The mode is rejected by name, so the statement text after it never runs and table t is still
  // there for the inserts below.
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.log_frames, 0);
  EXPECT_TRUE(log.Has("[CHECKPOINT] ERROR: Failed to prepare checkpoint: unknown mode PASSIVE);"));

  // A reader that began before the frames were written pins them.
  RawConnection reader(m.db.GetDatabasePath());
  // The reader's open transaction holds a snapshot from before the insert, so PASSIVE cannot copy
  // the new frames into the main file.
  ASSERT_EQ(reader.Exec("BEGIN; SELECT COUNT(*) FROM t;"), "");
  ASSERT_TRUE(m.db.ExecuteSQL("INSERT INTO t VALUES (1)"));
  result = m.db.PerformCheckpoint("PASSIVE");
  // Frames exist but none were checkpointed, which the manager reports as a failure and marks in
  // its log line.
  EXPECT_FALSE(result.success);
  EXPECT_GT(result.log_frames, 0);
  EXPECT_EQ(result.checkpointed, 0);
  EXPECT_TRUE(log.Has("Success=FALSE (FAKE!)"));
  // Ending the read lets later checkpoints proceed.
  reader.Exec("ROLLBACK;");

  // A checkpoint text given to ExecuteSQL fails silently when SQLite refuses
  // it (here: inside an open transaction on the same connection).
  log.Clear();
  ASSERT_TRUE(m.db.ExecuteSQL("BEGIN; INSERT INTO t VALUES (2);"));
  m.db.ExecuteSQL("PRAGMA wal_checkpoint(TRUNCATE);");
  m.db.ExecuteSQL("ROLLBACK;");
  EXPECT_FALSE(log.Has("SQL error"));
}

TEST(SQLiteManagerTest, ShutdownClosesOnceAndLogsWithoutConnection) {
  Manager m;
  LogCapture log(LogLevel::DEBUG);
  // Shutdown before Initialize is accepted and logs nothing.
  m.db.Shutdown();
  ASSERT_TRUE(m.db.Initialize(""));
  m.db.Shutdown();
  m.db.Shutdown();
  // Only the first Shutdown after opening logs completion; the second finds nothing to close.
  EXPECT_EQ(log.Count("[DB] Database shutdown complete"), 1);
  EXPECT_FALSE(m.db.IsInitialized());
  // The path is cleared together with the connection.
  EXPECT_EQ(m.db.GetDatabasePath(), "");
  // The file can be opened again.
  ASSERT_TRUE(m.db.Initialize(""));
  EXPECT_TRUE(m.db.IsInitialized());
}

// Damaged files at the default path.
TEST(SQLiteManagerTest, CorruptPageIsMovedAsideForAFreshFile) {
  Manager m;
  WriteTableFile(m.DefaultPath());
  CorruptLeafPage(m.DefaultPath());
  LogCapture log(LogLevel::DEBUG);

  // Initialize checks integrity and tries recovery; when that fails it moves the file to
  // .corrupted, starts a fresh one and still returns true.
  ASSERT_TRUE(m.db.Initialize(""));
  EXPECT_TRUE(log.Has("[DB] Integrity check failed: "));
  EXPECT_TRUE(log.Has("[DB] Database is corrupted. Attempting recovery..."));
  EXPECT_TRUE(log.Has("[DB] Recovery failed. Database is still corrupted."));
  EXPECT_TRUE(
      log.Has("[DB] Corrupted database moved to: " + m.DefaultPath().string() + ".corrupted"));
  EXPECT_TRUE(fs::exists(m.DefaultPath().string() + ".corrupted"));

  ASSERT_TRUE(DatabaseSchema::CreateAllTables(m.db));
  auto count = m.db.CreateStatement(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
  ASSERT_TRUE(count->StepRow());
  // The fresh file holds exactly the 40 schema tables and none of the old table t.
  EXPECT_EQ(count->ColumnInt(0), 40);
  EXPECT_EQ(PragmaText(m.db, "integrity_check"), "ok");
}

TEST(SQLiteManagerTest, DamagedIndexIsRepairedInPlace) {
  Manager m;
  fs::create_directories(m.DefaultPath().parent_path());
  std::int64_t index_page = 0;
  {
    RawConnection raw(m.DefaultPath());
    ASSERT_EQ(
        raw.Exec("PRAGMA page_size = 4096; CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT);"
                 "CREATE INDEX idx_t_name ON t(name);"
                 "WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c WHERE x < 49)"
                 " INSERT INTO t(name) SELECT printf('name%03d', x) FROM c;"),
        "");
    // The index's root page number locates its bytes in the file; the assert below checks the key
    // lies on that page.
    index_page = raw.Int("SELECT rootpage FROM sqlite_master WHERE name = 'idx_t_name'");
  }
  // Alter the last key of the index, keeping its order.
  const std::string content = kestrune::testing::ReadFile(m.DefaultPath());
  // Pages are numbered from 1, so page n starts at (n - 1) × 4096.
  const auto page_start = static_cast<std::size_t>((index_page - 1) * kPageSize);
  const std::size_t at = content.find("name049", page_start);
  ASSERT_LT(at, page_start + kPageSize);
  // name04Z still sorts after name048, so the index stays ordered but no longer matches its table
  // row, which the integrity check reports.
  OverwriteBytes(m.DefaultPath(), static_cast<std::streamoff>(at), "name04Z");

  LogCapture log(LogLevel::DEBUG);
  ASSERT_TRUE(m.db.Initialize(""));
  // Recovery succeeds here: no .corrupted copy, a clean integrity check, and the row is still
  // found by its real name.
  EXPECT_TRUE(log.Has("[DB] Database is corrupted. Attempting recovery..."));
  EXPECT_FALSE(log.Has("[DB] Recovery failed"));
  EXPECT_FALSE(fs::exists(m.DefaultPath().string() + ".corrupted"));
  EXPECT_EQ(PragmaText(m.db, "integrity_check"), "ok");
  auto count = m.db.CreateStatement("SELECT COUNT(*) FROM t WHERE name = 'name049'");
  ASSERT_TRUE(count->StepRow());
  EXPECT_EQ(count->ColumnInt(0), 1);
}

TEST(SQLiteManagerTest, FileThatIsNotADatabaseIsMovedAside) {
  Manager m;
  std::string junk(8192, '\0');
  // A fixed-seed linear congruential sequence, keeping the top byte of each state, gives the same
  // 8 KiB of bytes on every run.
  std::uint32_t state = 12345;
  for (char& c : junk) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  kestrune::testing::WriteFile(m.DefaultPath(), junk);
  LogCapture log;

  ASSERT_TRUE(m.db.Initialize(""));
  EXPECT_TRUE(log.Has("[DB] Integrity check failed: file is not a database"));
  EXPECT_TRUE(log.Has("[DB] Recovery failed. Database is still corrupted."));
  // The moved file is byte for byte the original, and the fresh file is opened in WAL mode.
  EXPECT_EQ(kestrune::testing::ReadFile(m.DefaultPath().string() + ".corrupted"), junk);
  EXPECT_EQ(PragmaText(m.db, "journal_mode"), "wal");
}

TEST(SQLiteManagerTest, LogOfACorruptFileTravelsWithIt) {
  Manager m;
  WriteTableFile(m.DefaultPath());
  CorruptLeafPage(m.DefaultPath());
  // Another connection keeps the old file's -wal and -shm alive.
  RawConnection holder(m.DefaultPath());
  // WAL with auto-checkpoint off keeps the marker rows in -wal only, so the main file stays
  // damaged and the -wal file exists when Initialize runs.
  ASSERT_EQ(holder.Exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                        "CREATE TABLE marker(a); INSERT INTO marker VALUES (1);"),
            "");
  ASSERT_TRUE(fs::exists(m.DefaultPath().string() + "-wal"));

  // The damaged file's -wal and -shm move with it, and the fresh file starts with an empty
  // sqlite_master.
  ASSERT_TRUE(m.db.Initialize(""));
  const std::string moved = m.DefaultPath().string() + ".corrupted";
  EXPECT_TRUE(fs::exists(moved));
  EXPECT_TRUE(fs::exists(moved + "-wal"));
  EXPECT_TRUE(fs::exists(moved + "-shm"));
  EXPECT_EQ(PragmaText(m.db, "integrity_check"), "ok");
  auto tables = m.db.CreateStatement("SELECT COUNT(*) FROM sqlite_master");
  ASSERT_TRUE(tables->StepRow());
  EXPECT_EQ(tables->ColumnInt(0), 0) << "rows of the old file reached the new one";
}

}  // namespace
}  // namespace Kestrune::Database
