/*
 * Tests the Logger's level filtering, the shape of a formatted line, timestamp formatting and
 * stripping, the mapping of levels to event log reports, the console mirror switch and the shared
 * instance. LoggerTest gives each test its own logger on a temporary folder with a fake clock,
 * event log and environment. An attached capture sink records each passing line with its category,
 * level, full line and stripped text. Most rules with many edge cases are checked through case
 * tables, with SCOPED_TRACE naming the failing case.
 */
#include "Core/shared-utils/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/capture_event_log_sink.h"
#include "tests/support/capture_log_sink.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_environment.h"
#include "tests/support/temp_dir.h"

namespace {

using kestrune::platform::EventLogType;
using kestrune::testing::CaptureEventLogSink;
using kestrune::testing::CaptureLogSink;
using kestrune::testing::FakeClock;
using kestrune::testing::FakeEnvironment;
using kestrune::testing::ReadFile;
using kestrune::testing::TempDir;
using namespace std::chrono_literals;

// 2025-03-07 09:04:05 UTC (tests run with TZ=UTC).
constexpr std::chrono::sys_seconds kMarch7 =
    std::chrono::sys_days{std::chrono::year{2025} / 3 / 7} + 9h + 4min + 5s;

// A logger of its own on a temporary base folder, with fake services and a
// capture sink attached.
class LoggerTest : public ::testing::Test {
 protected:
  LoggerTest() : logger_(clock_, events_, env_) {
    logger_.SetLogDirectory(dir_.path());
    logger_.AttachSink(&lines_);
  }
  // lines_ is destroyed before logger_. Detaching here keeps the logger from holding a pointer to
  // a destroyed sink.
  ~LoggerTest() override { logger_.DetachSink(&lines_); }

  TempDir dir_;
  FakeClock clock_;
  CaptureEventLogSink events_;
  FakeEnvironment env_;
  Logger logger_;
  CaptureLogSink lines_;
};

TEST_F(LoggerTest, ThresholdTable) {
  using Override = std::pair<int, std::optional<LogLevel>>;
  // Category and level are plain ints, so values outside the enums, such as 8, -1 or 7, can be fed
  // in.
  struct Case {
    const char* name;
    LogLevel global;
    std::vector<Override> overrides;
    bool reset_overrides;
    int category;
    int level;
    bool written;
  };
  const int db = static_cast<int>(LogCategory::database);
  const int main = static_cast<int>(LogCategory::service_main);
  const int network = static_cast<int>(LogCategory::network);
  // Levels are numbered 0 TRACE to 5 FATAL and 6 OFF. A message passes when its level is at least
  // its category's threshold, so level 7 passes even at OFF. A message at 6 is dropped even with a
  // TRACE threshold. Category 8 lies past the table, -1 before it, and overrides for either change
  // no real category.
  const std::vector<Case> cases = {
      {"override lowers one category", LogLevel::INFO, {{db, LogLevel::TRACE}}, false, db, 0, true},
      {"other categories keep global", LogLevel::INFO, {{db, LogLevel::TRACE}}, false, main, 1, false},
      {"override raises one category", LogLevel::DEBUG, {{db, LogLevel::ERROR}}, false, db, 3, false},
      {"reset follows global again", LogLevel::INFO, {{db, LogLevel::TRACE}}, true, db, 0, false},
      {"empty override follows global", LogLevel::INFO,
       {{db, LogLevel::TRACE}, {db, std::nullopt}}, false, db, 0, false},
      {"category 8 and -1 change nothing", LogLevel::INFO,
       {{8, LogLevel::TRACE}, {-1, LogLevel::TRACE}}, false, network, 0, false},
      {"category 8 and -1 change nothing (first)", LogLevel::INFO,
       {{8, LogLevel::TRACE}, {-1, LogLevel::TRACE}}, false, main, 0, false},
      {"message at OFF is discarded", LogLevel::TRACE, {}, false, main, 6, false},
      {"message at OFF with override TRACE", LogLevel::OFF, {{db, LogLevel::TRACE}}, false, db, 6, false},
      {"threshold OFF suppresses FATAL", LogLevel::OFF, {}, false, main, 5, false},
      {"level above OFF passes OFF", LogLevel::OFF, {}, false, main, 7, true},
      {"negative level falls below TRACE", LogLevel::TRACE, {}, false, main, -1, false},
      {"category outside the table is dropped", LogLevel::TRACE, {}, false, 8, 4, false},
      {"equal to threshold passes", LogLevel::WARN, {}, false, main, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same logger serves every case, so both captures are cleared and overrides are reset
    // first.
    lines_.Clear();
    events_.Clear();
    logger_.SetGlobalLevel(c.global);
    logger_.ResetComponentLevels();
    for (const auto& [category, level] : c.overrides) {
      logger_.SetComponentLevel(static_cast<LogCategory>(category), level);
    }
    // Resetting after the overrides shows that ResetComponentLevels removes them.
    if (c.reset_overrides) logger_.ResetComponentLevels();

    // The question a caller asks before building a costly text agrees.
    EXPECT_EQ(logger_.IsEnabled(static_cast<LogCategory>(c.category), static_cast<LogLevel>(c.level)),
              c.written);
    logger_.Log(static_cast<LogCategory>(c.category), static_cast<LogLevel>(c.level), "probe");

    const auto entries = lines_.Entries();
    ASSERT_EQ(entries.size(), c.written ? 1u : 0u);
    if (c.written) {
      EXPECT_EQ(static_cast<int>(entries[0].category), c.category);
      EXPECT_EQ(static_cast<int>(entries[0].level), c.level);
    } else {
      // A suppressed line also produces no event report, even at levels that would report.
      EXPECT_TRUE(events_.Entries().empty());
    }
  }
  // GetGlobalLevel returns an int, and after the loop it holds the last case's global level, WARN.
  EXPECT_EQ(logger_.GetGlobalLevel(), static_cast<int>(LogLevel::WARN));
}

TEST(StripTimestampPrefixTest, Table) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // A stamp is removed only when, after any leading white space, exactly the 25-character pattern
  // "[dd.mm.yyyy hh:mm:ss.mmm]" follows. The white space after the stamp goes with it. The leading
  // white space is kept, the digit values are not checked, and only the first stamp is removed.
  const Case cases[] = {
      {"  [07.03.2025 09:04:05.006]   disk ok", "  disk ok"},
      {"  [7.03.2025 09:04:05.006]   disk ok", "  [7.03.2025 09:04:05.006]   disk ok"},
      {"[07.03.2025 09:04:05.006]", ""},
      {"\t[07.03.2025 09:04:05.006]\r\n", "\t"},
      {"[07.03.2025 09:04:05.006]x", "x"},
      {"[99.99.9999 99:99:99.999] values are not checked", "values are not checked"},
      // Fewer than 25 characters after the leading white space.
      {"      short message", "      short message"},
      {"  [07.03.2025 09:04:05.00]", "  [07.03.2025 09:04:05.00]"},
      {"", ""},
      {"[07/03/2025 09:04:05.006] wrong separators", "[07/03/2025 09:04:05.006] wrong separators"},
      {"[07.03.2025T09:04:05.006] no space", "[07.03.2025T09:04:05.006] no space"},
      {"[07.03.2025 09:04:05.006) no bracket", "[07.03.2025 09:04:05.006) no bracket"},
      {"note [07.03.2025 09:04:05.006] not leading", "note [07.03.2025 09:04:05.006] not leading"},
      {"[07.03.2025 09:04:05.006] [07.03.2025 09:04:05.006] twice",
       "[07.03.2025 09:04:05.006] twice"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Logger::StripTimestampPrefix(c.input), c.expected) << "input: " << c.input;
  }
  // Whatever the clock says, a caller's stamp is removed again.
  EXPECT_EQ(Logger::StripTimestampPrefix("[" + FormatLogTimestamp() + "] hello"), "hello");
}

TEST(FormatLogTimestampTest, DayFirstWithThreeDigitMilliseconds) {
  // Milliseconds are zero-padded to three digits, so 7 ms prints as "007" and a whole second as
  // "000".
  EXPECT_EQ(FormatLogTimestamp(kMarch7 + 7ms), "07.03.2025 09:04:05.007");
  EXPECT_EQ(FormatLogTimestamp(kMarch7 + 999ms), "07.03.2025 09:04:05.999");
  EXPECT_EQ(FormatLogTimestamp(std::chrono::sys_days{std::chrono::year{2024} / 12 / 31} + 23h +
                               59min + 59s),
            "31.12.2024 23:59:59.000");
}

TEST_F(LoggerTest, LineFormat) {
  clock_.SetWall(kMarch7 + 7ms);
  const auto here = std::source_location::current();
  // The text starts with a caller's day-first stamp, which the logger strips before building the
  // line.
  logger_.Log(LogCategory::database, LogLevel::INFO, "[01.02.2020 10:11:12.013] disk ok", here);

  const auto entries = lines_.Entries();
  ASSERT_EQ(entries.size(), 1u);
  // The line's own stamp is year-first, unlike FormatLogTimestamp. The source part holds only the
  // file name and the line taken from here.
  const std::string expected =
      "[2025-03-07 09:04:05.007] [INFO] [database] [logger_test.cpp:" +
      std::to_string(here.line()) + "] disk ok";
  EXPECT_EQ(entries[0].line, expected);
  EXPECT_EQ(entries[0].text, "disk ok");
  EXPECT_THAT(entries[0].line,
              ::testing::MatchesRegex(R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.)"
                                      R"([0-9]{3}\] \[INFO\] \[database\] \[logger_test\.cpp:)"
                                      R"([0-9]+\] disk ok)"));
  // The file holds the same line, ended by a line feed only.
  EXPECT_EQ(ReadFile(dir_ / "log" / "database.log"), expected + "\n");
}

TEST_F(LoggerTest, LevelNamesAndEventReports) {
  struct Case {
    int level;
    const char* printed;
    std::optional<EventLogType> event;
  };
  // WARN reports as a warning; ERROR, FATAL and the unknown level 7, printed "UNK", report as
  // errors. Levels below WARN report nothing.
  const Case cases[] = {
      {0, "TRACE", std::nullopt},
      {1, "DEBUG", std::nullopt},
      {2, "INFO", std::nullopt},
      {3, "WARN", EventLogType::kWarning},
      {4, "ERROR", EventLogType::kError},
      {5, "FATAL", EventLogType::kError},
      {7, "UNK", EventLogType::kError},
  };
  struct Phase {
    bool initialized;
    bool file_logging;
    const char* source;
  };
  // Phases run in order, and once Initialize has run it stays in effect. The source is the fixed
  // default before Initialize and the given name after it, whether or not file logging is on.
  const Phase phases[] = {
      {false, true, "Kestrune"},
      {false, false, "Kestrune"},
      {true, false, "KestruneService"},
      {true, true, "KestruneService"},
  };
  logger_.SetGlobalLevel(LogLevel::TRACE);
  for (const Phase& phase : phases) {
    if (phase.initialized) logger_.Initialize("KestruneService");
    logger_.SetFileLoggingEnabled(phase.file_logging);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.printed) + " initialized=" + std::to_string(phase.initialized) +
                   " file_logging=" + std::to_string(phase.file_logging));
      events_.Clear();
      lines_.Clear();
      logger_.Log(LogCategory::sensors, static_cast<LogLevel>(c.level),
                  "[07.03.2025 09:04:05.006] fan stopped");

      const auto entries = lines_.Entries();
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_THAT(entries[0].line, ::testing::HasSubstr(std::string("] [") + c.printed +
                                                        "] [sensors] ["));
      const auto reports = events_.Entries();
      if (!c.event) {
        EXPECT_TRUE(reports.empty());
        continue;
      }
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].type, *c.event);
      EXPECT_EQ(reports[0].source, phase.source);
      // The report carries the stripped text, without the caller's stamp or the line prefix.
      EXPECT_EQ(reports[0].text, "fan stopped");  // the stripped text, not the line
    }
  }
}

TEST_F(LoggerTest, EmptyApplicationNameReportsAsProduct) {
  // An empty name keeps the default report source.
  logger_.Initialize("");
  logger_.Log(LogCategory::service_main, LogLevel::ERROR, "boom");
  const auto reports = events_.Entries();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].source, "Kestrune");
}

TEST(LoggerConsoleMirrorTest, EnvironmentCanOnlySwitchItOn) {
  struct Case {
    std::optional<std::string> variable;
    bool configured;
    bool expected;
  };
  // The variable can switch the mirror on with values such as "YES", "1", "On" or "true". A
  // leading space, an empty value, "0" or "no" leave it off. A configured true stays on whatever
  // the variable says.
  const Case cases[] = {
      {"YES", false, true},   {"1", false, true},     {"On", false, true},
      {"true", false, true},  {"0", true, true},      {"0", false, false},
      {"no", true, true},     {" yes", false, false}, {std::nullopt, false, false},
      {std::nullopt, true, true}, {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable.value_or("<unset>") + " configured=" + std::to_string(c.configured));
    TempDir dir;
    FakeClock clock;
    CaptureEventLogSink events;
    FakeEnvironment env;
    if (c.variable) env.Set("DEV_VERBOSE_CONSOLE", *c.variable);
    Logger logger(clock, events, env);
    logger.SetLogDirectory(dir.path());
    // File logging is off, so the only output is the console mirror.
    logger.SetFileLoggingEnabled(false);
    // The service's order: the configuration key first, then Initialize.
    logger.SetConsoleMirror(c.configured);
    logger.Initialize("KestruneService");

    ::testing::internal::CaptureStdout();
    logger.Log(LogCategory::network, LogLevel::INFO, "mirror probe");
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (c.expected) {
      // A mirrored line is the full formatted line followed by a line feed on standard output.
      EXPECT_THAT(out, ::testing::MatchesRegex(R"(\[.*\] \[INFO\] \[network\] \[.*\] mirror probe
)"));
    } else {
      EXPECT_EQ(out, "");
    }
  }
}

TEST(LoggerInstanceTest, CaptureSinkRecordsUntilDetached) {
  CaptureLogSink sink;
  Logger::Instance().AttachSink(&sink);
  // The sink gets the stripped text, while the full line keeps the logger's own stamp.
  Logger::Instance().Log(LogCategory::http_server, LogLevel::INFO,
                         "[07.03.2025 09:04:05.006] request served");
  Logger::Instance().DetachSink(&sink);
  // After detaching, the sink records nothing more, so exactly one entry remains.
  Logger::Instance().Log(LogCategory::http_server, LogLevel::INFO, "after detach");

  const auto entries = sink.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].category, LogCategory::http_server);
  EXPECT_EQ(entries[0].level, LogLevel::INFO);
  EXPECT_EQ(entries[0].text, "request served");
  EXPECT_THAT(entries[0].line,
              ::testing::MatchesRegex(R"(\[[0-9-]{10} [0-9:]{8}\.[0-9]{3}\] \[INFO\] )"
                                      R"(\[http_server\] \[logger_test\.cpp:[0-9]+\] request served)"));
}

}  // namespace
