/*
 * Tests SyslogEventLogSink. Reporting must return even when there is no system log socket. When
 * the environment names a mirror file, each report appends one tab-separated line of source, type
 * and message.
 */
#include "Core/platform/base/syslog_event_log_sink.h"

#include <gtest/gtest.h>

#include <future>

#include "tests/support/fake_environment.h"
#include "tests/support/temp_dir.h"

namespace kestrune::platform {
namespace {

using kestrune::testing::FakeEnvironment;
using kestrune::testing::TempDir;
using namespace std::chrono_literals;

TEST(EventLogSinkTest, SyslogReportNeitherFailsNorBlocks) {
  // CI containers usually have no /dev/log; the report must simply vanish.
  FakeEnvironment env;
  SyslogEventLogSink sink(env);
  // Running on another thread lets the 10 s check below see whether both reports returned.
  auto done = std::async(std::launch::async, [&] {
    sink.Report("KestruneTest", EventLogType::kWarning, "event log smoke test");
    sink.Report("KestruneTest", EventLogType::kError, "event log smoke test");
  });
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

TEST(EventLogSinkTest, MirrorFileGetsOneEscapedLinePerReport) {
  TempDir tmp;
  FakeEnvironment env{{"KESTRUNE_EVENTLOG_FILE", (tmp / "events.txt").string()}};
  SyslogEventLogSink sink(env);
  // The carriage return and line feed come out as two-character escapes, so a message cannot break
  // the one-line-per-report form.
  sink.Report("KestruneService", EventLogType::kError, "disk\r\nfailed");
  sink.Report("Kestrune", EventLogType::kWarning, "hot");
  EXPECT_EQ(kestrune::testing::ReadFile(tmp / "events.txt"),
            "KestruneService\terror\tdisk\\r\\nfailed\n"
            "Kestrune\twarning\thot\n");
}

}  // namespace
}  // namespace kestrune::platform
