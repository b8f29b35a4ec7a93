/*
 * Tests how the logger handles its files. Each test uses a temporary base folder, a fake clock, a
 * captured event log and a fake environment. The tests cover folder set-up, rotation by size,
 * archive names and pruning, the per-process fallback name, back-off after failed opens or writes,
 * and concurrent writers. Each LogFilesTest builds its own Logger on the fixture's services and
 * points it at the temporary folder. All lines go through Write and WriteLine, so equal texts give
 * equal line lengths. Texts and Names read the results back from disk. ErrorTexts collects the
 * event log reports and checks the type and source of each one.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Core/platform/base/process.h"
#include "Core/shared-utils/logger.h"
#include "tests/support/capture_event_log_sink.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_environment.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kestrune::platform::CurrentProcessId;
using kestrune::platform::EventLogType;
using kestrune::testing::CaptureEventLogSink;
using kestrune::testing::FakeClock;
using kestrune::testing::FakeEnvironment;
using kestrune::testing::ReadFile;
using kestrune::testing::TempDir;
using kestrune::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// The message texts of a log file, in order (each line ends with "] text").
std::vector<std::string> Texts(const fs::path& file) {
  std::vector<std::string> texts;
  std::istringstream in(ReadFile(file));
  // getline drops each line feed, so an empty or missing file gives an empty vector.
  for (std::string line; std::getline(in, line);) {
    // The search for "] " starts at ".cpp:", which skips the brackets of the timestamp, level and
    // category. For example, "[ts] [INFO] [database] [x.cpp:12] first" yields "first". A line
    // without that pattern is kept whole.
    const auto end_of_prefix = line.find("] ", line.find(".cpp:"));
    texts.push_back(end_of_prefix == std::string::npos ? line : line.substr(end_of_prefix + 2));
  }
  return texts;
}

// File names in a folder, sorted.
std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  // With the error_code form, a folder that does not exist gives an empty list instead of
  // throwing.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration order is unspecified, so the names are sorted to make comparisons stable.
  std::sort(names.begin(), names.end());
  return names;
}

// Builds the per-process fallback names "<base>_<pid>.log" and their archives.
std::string Pid() { return std::to_string(CurrentProcessId()); }

// Every test line goes through this one call site, so lines of equal text
// have equal length.
void WriteLine(Logger& logger, std::string_view text, LogCategory category) {
  logger.Log(category, LogLevel::INFO, text);
}

// A test-owned logger on a temporary base folder with fake clock, event log
// and environment.
class LogFilesTest : public ::testing::Test {
 protected:
  LogFilesTest() : logger_(clock_, events_, env_) { logger_.SetLogDirectory(base_.path()); }

  void Write(std::string_view text, LogCategory category = LogCategory::database) {
    WriteLine(logger_, text, category);
  }

  fs::path LogDir() const { return base_ / "log"; }
  fs::path ArchiveDir() const { return base_ / "log" / "archived"; }
  fs::path Live(const std::string& name = "database.log") const { return LogDir() / name; }

  std::vector<std::string> ErrorTexts() const {
    std::vector<std::string> texts;
    for (const auto& e : events_.Entries()) {
      // A report with the wrong type or source fails the test, but its text is still collected so
      // the order checks stay meaningful.
      EXPECT_EQ(e.type, EventLogType::kError);
      EXPECT_EQ(e.source, "Kestrune");
      texts.push_back(e.text);
    }
    return texts;
  }

  TempDir base_;
  FakeClock clock_;
  CaptureEventLogSink events_;
  FakeEnvironment env_;
  // Declared last, so it is constructed after the services it is handed and destroyed before them.
  Logger logger_;
};

TEST_F(LogFilesTest, FirstPassingLineCreatesFoldersAndOnlyItsCategoryFile) {
  // DEBUG falls below the default threshold while the INFO lines from Write pass, so only the
  // second call may create anything.
  logger_.Log(LogCategory::database, LogLevel::DEBUG, "below the threshold");
  // A suppressed line does not set anything up.
  EXPECT_FALSE(fs::exists(LogDir()));

  Write("first");
  EXPECT_TRUE(fs::is_directory(LogDir()));
  EXPECT_TRUE(fs::is_directory(ArchiveDir()));
  // Only the category that logged gets a file; no other category file appears.
  EXPECT_THAT(Names(LogDir()), ElementsAre("archived", "database.log"));
  EXPECT_THAT(Texts(Live()), ElementsAre("first"));
  EXPECT_THAT(Names(ArchiveDir()), IsEmpty());
  EXPECT_EQ(logger_.GetLogDirectory(), LogDir());
  EXPECT_THAT(ErrorTexts(), IsEmpty());
}

TEST(LogBaseFolderTest, DefaultsToTheProductFolder) {
  TempDir data_root;
  FakeClock clock;
  CaptureEventLogSink events;
  // The default base folder is derived from the ProgramData variable, so it points into the
  // temporary root.
  FakeEnvironment env{{"ProgramData", data_root.path().string()}};
  Logger logger(clock, events, env);  // no SetLogDirectory: the default applies
  EXPECT_EQ(logger.GetLogBaseDirectory(), data_root / "Kestrune");
  EXPECT_EQ(logger.GetLogDirectory(), data_root / "Kestrune" / "log");
  // Asking for the folder also creates it, including the archive subfolder.
  EXPECT_TRUE(fs::is_directory(data_root / "Kestrune" / "log" / "archived"));
}

TEST_F(LogFilesTest, FileLoggingOffCreatesNothingUntilSwitchedOn) {
  logger_.SetFileLoggingEnabled(false);
  // While file logging is off, the query returns the path but creates no folders.
  EXPECT_EQ(logger_.GetLogDirectory(), LogDir());
  Write("not in a file");
  EXPECT_FALSE(fs::exists(LogDir()));
  EXPECT_FALSE(logger_.IsFileLoggingEnabled());

  // The set-up already ran; the file step creates the folders it needs.
  logger_.SetFileLoggingEnabled(true);
  Write("in a file");
  EXPECT_TRUE(fs::is_directory(ArchiveDir()));
  EXPECT_THAT(Texts(Live()), ElementsAre("in a file"));
}

TEST_F(LogFilesTest, FolderFailureAtSetUpIsReportedOnceAndSwitchesFileLoggingOff) {
  // A regular file at the log folder's path makes creating log and log/archived fail.
  WriteFile(LogDir(), "a file where the log folder belongs");
  Write("one");
  EXPECT_FALSE(logger_.IsFileLoggingEnabled());
  // The archive folder fails too, but the latch holds back a second report.
  EXPECT_THAT(ErrorTexts(), ElementsAre(fmt::format("Failed to create log directory '{}': {}",
                                                    LogDir().string(), "Not a directory")));

  // Switching on again re-arms the report; the open now fails on both names.
  logger_.SetFileLoggingEnabled(true);
  Write("two");
  // The report names only the last name tried: the plain name fails first, then the per-process
  // name.
  const fs::path pid_name = LogDir() / fmt::format("database_{}.log", Pid());
  EXPECT_THAT(ErrorTexts(),
              ElementsAre(::testing::_,
                          fmt::format("Failed to open log file '{}'.", pid_name.string())));
}

TEST_F(LogFilesTest, RotatesAtExactlyTheMaximumSize) {
  // Measure one line with the default limits.
  Write("measured");
  // Every test line comes from the same call site and has a fixed-width timestamp, so this size
  // holds for each "measured" line.
  const auto line_bytes = fs::file_size(Live());

  struct Case {
    std::uintmax_t max_bytes;
    bool rotates;
  };
  // Rotation triggers when the file reaches the limit, not only when it exceeds it. With the limit
  // equal to one line, that line rotates; one byte more, and it stays.
  const Case cases[] = {{line_bytes, true}, {line_bytes + 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_bytes);
    TempDir base;
    // A fresh logger and folder per case keep archives from the earlier case out of the count.
    Logger logger(clock_, events_, env_);
    logger.SetLogDirectory(base.path());
    logger.SetRotationLimits(c.max_bytes, 10);
    WriteLine(logger, "measured", LogCategory::database);
    const fs::path live = base / "log" / "database.log";
    const auto archives = Names(base / "log" / "archived");
    if (c.rotates) {
      ASSERT_EQ(archives.size(), 1u);
      EXPECT_EQ(fs::file_size(live), 0u);  // the live file starts again, empty
      EXPECT_THAT(Texts(base / "log" / "archived" / archives[0]), ElementsAre("measured"));
    } else {
      EXPECT_THAT(archives, IsEmpty());
      EXPECT_EQ(fs::file_size(live), line_bytes);
    }
  }
}

TEST_F(LogFilesTest, ArchiveNameAndSameSecondReplacement) {
  // The archive name is built from day, month, year, hour, minute and second; the 250 ms are
  // dropped.
  clock_.SetWall(std::chrono::sys_days{std::chrono::year{2025} / 3 / 7} + 9h + 4min + 5s + 250ms);
  logger_.SetRotationLimits(1, 10);  // every line rotates

  Write("first");
  EXPECT_THAT(Names(ArchiveDir()), ElementsAre("database.log.07032025-090405.txt"));
  // Adding 500 ms stays inside the same second, so the second archive gets the same name.
  clock_.Advance(500ms);
  Write("second");
  // The later archive of the same second replaces the earlier one.
  EXPECT_THAT(Names(ArchiveDir()), ElementsAre("database.log.07032025-090405.txt"));
  EXPECT_THAT(Texts(ArchiveDir() / "database.log.07032025-090405.txt"), ElementsAre("second"));

  // Another second moves to the next name, so both archives exist.
  clock_.Advance(1s);
  Write("third");
  EXPECT_THAT(Names(ArchiveDir()), ElementsAre("database.log.07032025-090405.txt",
                                               "database.log.07032025-090406.txt"));
  EXPECT_THAT(Texts(Live()), IsEmpty());
}

TEST_F(LogFilesTest, PruneKeepsTheNewestArchivesOfTheSameBase) {
  ASSERT_EQ(logger_.GetLogDirectory(), LogDir());  // sets up the folders
  // Every archive is set a year back, so the one written by the logger is the newest by write
  // time.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
  auto make = [&](const std::string& name, int age_hours) {
    WriteFile(ArchiveDir() / name, "old\n");
    // Each extra hour of age makes the file older, so day 1 is the newest old archive and day 11
    // the oldest.
    fs::last_write_time(ArchiveDir() / name, old_time - std::chrono::hours(age_hours));
  };
  // Eleven archives whose name order is the reverse of their age order, so
  // only an order by write time picks the right two.
  std::set<std::string> expected;
  for (int day = 1; day <= 11; ++day) {
    const std::string name = fmt::format("database.log.{:02}012020-000000.txt", day);
    make(name, day);
    // Twelve archives of the base exist after rotation with a limit of ten. The newest plus days 1
    // to 9 survive; days 10 and 11 are deleted.
    if (day <= 9) expected.insert(name);
  }
  // Not counted and not deleted, however old.
  const std::vector<std::string> others = {
      "sensors.log.01012019-000000.txt",
      fmt::format("database_{}.log.01012019-000000.txt", Pid()),
      "database.log.01012019-000000.txt.bak",
      "database.log.01012019-000000",
  };
  // These names have another category, the per-process base, an extra suffix or no ".txt", so
  // pruning leaves them.
  for (const auto& name : others) {
    make(name, 1000);
    expected.insert(name);
  }

  logger_.SetRotationLimits(1, 10);
  Write("newest");  // the twelfth archive of the base
  expected.insert("database.log.01012025-000000.txt");

  const auto names = Names(ArchiveDir());
  // Compared as sets, because only which files survive matters.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
}

TEST_F(LogFilesTest, BlockedPlainNameSwitchesToPidNameForGood) {
  // A folder at the plain name makes the open fail. The logger then uses the per-process name,
  // with no report.
  fs::create_directories(Live());  // a folder where the file belongs
  const std::string pid_file = fmt::format("database_{}.log", Pid());

  Write("a");
  EXPECT_THAT(Texts(LogDir() / pid_file), ElementsAre("a"));
  EXPECT_THAT(ErrorTexts(), IsEmpty());

  // Free the plain name; rotations reopen the pid name all the same.
  fs::remove(Live());
  logger_.SetRotationLimits(1, 10);
  Write("b");
  clock_.Advance(1s);
  Write("c");
  EXPECT_FALSE(fs::exists(Live()));
  // Both rotations archive the per-process file one second apart, so the archive names carry that
  // base too.
  EXPECT_THAT(Names(ArchiveDir()),
              ElementsAre(fmt::format("database_{}.log.01012025-000000.txt", Pid()),
                          fmt::format("database_{}.log.01012025-000001.txt", Pid())));
  // "a" was written under the default limits. "b" pushed the file past one byte, so the first
  // archive holds both lines.
  EXPECT_THAT(Texts(ArchiveDir() / fmt::format("database_{}.log.01012025-000000.txt", Pid())),
              ElementsAre("a", "b"));
}

TEST_F(LogFilesTest, OpenFailureBacksOffTenSecondsAndReportsAgainOnRetry) {
  const fs::path pid_name = LogDir() / fmt::format("database_{}.log", Pid());
  fs::create_directories(Live());
  // Both names are blocked, so every open attempt fails.
  fs::create_directories(pid_name);
  const std::string report = fmt::format("Failed to open log file '{}'.", pid_name.string());

  Write("1");
  EXPECT_THAT(ErrorTexts(), ElementsAre(report));
  // At 9999 ms the back-off still holds: no retry and no new report.
  clock_.Advance(9999ms);
  Write("2");
  EXPECT_THAT(ErrorTexts(), ElementsAre(report));
  // At exactly ten seconds the back-off expires, so the next line retries.
  clock_.Advance(1ms);
  Write("3");  // the back-off ran out: retry, fail, report again
  EXPECT_THAT(ErrorTexts(), ElementsAre(report, report));

  // Lines within the new back-off do not reach the file even though the
  // names are free again; the first line after it does.
  fs::remove(Live());
  fs::remove(pid_name);
  clock_.Advance(5s);
  Write("4");
  EXPECT_FALSE(fs::exists(Live()));
  EXPECT_FALSE(fs::exists(pid_name));
  clock_.Advance(5s);
  Write("5");
  EXPECT_THAT(Texts(pid_name), ElementsAre("5"));  // the pid name stays in use
  // The successful reopen adds no report.
  EXPECT_THAT(ErrorTexts(), ElementsAre(report, report));
}

TEST_F(LogFilesTest, SecondCategoryFailingInsideTheBackoffIsNotReported) {
  for (const char* base : {"database", "sensors"}) {
    fs::create_directories(LogDir() / fmt::format("{}.log", base));
    // Both names of both categories are blocked by folders.
    fs::create_directories(LogDir() / fmt::format("{}_{}.log", base, Pid()));
  }
  Write("db", LogCategory::database);
  clock_.Advance(5s);
  Write("sensor", LogCategory::sensors);
  ASSERT_EQ(ErrorTexts().size(), 1u);
  // Within the ten seconds after the database failure, the sensors failure produces no second
  // report.
  EXPECT_THAT(ErrorTexts()[0], ::testing::HasSubstr("database_"));
}

TEST_F(LogFilesTest, FailedWriteIsReportedAndRetriedAfterTheBackoff) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  ASSERT_EQ(logger_.GetLogDirectory(), LogDir());
  // Opening the link to /dev/full succeeds, but writes fail with no space left, which exercises
  // the write-failure path.
  fs::create_symlink("/dev/full", Live());

  Write("lost");
  EXPECT_THAT(ErrorTexts(),
              ElementsAre(fmt::format("Failed writing to log file '{}'.", Live().string())));

  // Once the link is removed, the retry after the back-off opens a regular file under the plain
  // name.
  fs::remove(Live());
  clock_.Advance(5s);
  Write("skipped during the back-off");
  EXPECT_FALSE(fs::exists(Live()));
  clock_.Advance(5s);
  Write("written again");
  EXPECT_THAT(Texts(Live()), ElementsAre("written again"));
  // Only the single write failure was ever reported.
  EXPECT_EQ(ErrorTexts().size(), 1u);
}

TEST_F(LogFilesTest, FailedArchiveKeepsEveryLineOfTheLiveFile) {
  ASSERT_EQ(logger_.GetLogDirectory(), LogDir());
  fs::remove(ArchiveDir());
  // A regular file at the archive folder's path makes moving the live file there impossible.
  WriteFile(ArchiveDir(), "a file where the archive folder belongs");
  logger_.SetRotationLimits(1, 10);

  Write("1");
  // Advancing one second gives each rotation attempt a fresh archive name.
  clock_.Advance(1s);
  Write("2");
  Write("3");
  // The failed rotations leave the live file untouched, so it keeps every line, and they produce
  // no report.
  EXPECT_THAT(Texts(Live()), ElementsAre("1", "2", "3"));
  EXPECT_THAT(ErrorTexts(), IsEmpty());
}

TEST_F(LogFilesTest, SwitchingFileLoggingOffKeepsFilesOpen) {
  Write("1");
  logger_.SetFileLoggingEnabled(false);
  Write("2");
  // Move the file away while it is open: the open stream follows it.
  fs::rename(Live(), LogDir() / "moved.log");
  logger_.SetFileLoggingEnabled(true);
  Write("3");
  // "2" is missing because it was logged while off. "3" reaches the renamed file because the
  // stream was not reopened.
  EXPECT_THAT(Texts(LogDir() / "moved.log"), ElementsAre("1", "3"));
  EXPECT_FALSE(fs::exists(Live()));
}

TEST_F(LogFilesTest, ZeroRotationLimitKeepsTheStoredValue) {
  ASSERT_EQ(logger_.GetLogDirectory(), LogDir());
  for (int day = 1; day <= 7; ++day) {
    WriteFile(ArchiveDir() / fmt::format("database.log.{:02}012020-000000.txt", day), "old\n");
  }
  logger_.SetRotationLimits(1, 10);
  // A zero size keeps the stored one-byte limit, while the count of five still applies.
  logger_.SetRotationLimits(0, 5);
  Write("rotates");  // still at 1 byte, now keeping five archives
  // Seven old archives plus the new one make eight, pruned to five.
  EXPECT_EQ(Names(ArchiveDir()).size(), 5u);
  EXPECT_THAT(Texts(ArchiveDir() / "database.log.01012025-000000.txt"), ElementsAre("rotates"));
}

TEST_F(LogFilesTest, NewBaseFolderTakesTheNextLines) {
  Write("db old");
  Write("main old", LogCategory::service_main);

  TempDir other;
  // Only lines after the switch go to the new base; the old files keep their earlier lines.
  logger_.SetLogDirectory(other.path());
  EXPECT_EQ(logger_.GetLogDirectory(), other / "log");
  Write("db new");
  Write("main new", LogCategory::service_main);

  EXPECT_THAT(Texts(Live()), ElementsAre("db old"));
  EXPECT_THAT(Texts(LogDir() / "service_main.log"), ElementsAre("main old"));
  EXPECT_THAT(Texts(other / "log" / "database.log"), ElementsAre("db new"));
  EXPECT_THAT(Texts(other / "log" / "service_main.log"), ElementsAre("main new"));
}

TEST_F(LogFilesTest, ConcurrentWritersKeepLinesWhole) {
  constexpr int kThreads = 4;
  constexpr int kLinesPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      // Even-numbered threads write database lines and odd-numbered threads write sensors lines,
      // so each file gets two writers.
      const LogCategory category = t % 2 == 0 ? LogCategory::database : LogCategory::sensors;
      for (int i = 0; i < kLinesPerThread; ++i) Write(fmt::format("t{} line {}", t, i), category);
    });
  }
  for (auto& thread : threads) thread.join();

  for (const char* file : {"database.log", "sensors.log"}) {
    const auto texts = Texts(LogDir() / file);
    // Two threads per file times 200 lines gives 400 lines each.
    EXPECT_EQ(texts.size(), static_cast<std::size_t>(kThreads / 2 * kLinesPerThread)) << file;
    for (const auto& text : texts) {
      // A line torn or interleaved by another writer would fail this pattern or change the count.
      EXPECT_THAT(text, ::testing::MatchesRegex("t[0-9] line [0-9]+")) << file;
    }
  }
}

}  // namespace
