/*
 * Tests StreamMonitor's process-wide stream numbering and active count through StreamSession
 * objects driven by a fake clock, with log lines captured by GrpcLogCapture. Ids come from a
 * counter that only grows, so tests read StreamCounter() first and expect offsets from it. A
 * session counts as active from construction until LogEnd or its destruction, whichever comes
 * first. LogStart and LogEnd write the start and end lines with the current count.
 */
#include "Bridge/browser/grpc-server/stream_monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/Bridge/browser/grpc-server/log_capture.h"
#include "tests/support/fake_clock.h"

namespace kestrune::monitoring {
namespace {

using namespace std::chrono_literals;
using kestrune::testing::FakeClock;

TEST(StreamMonitorTest, NumbersStreamsAndCountsActiveOnes) {
  service::testing::GrpcLogCapture logs;
  FakeClock clock;
  // Ids already handed out earlier in this process; every expected id below is an offset from this
  // value.
  const int base = StreamMonitor::StreamCounter();
  for (int i = 1; i <= 4; ++i) {
    // Each session takes an id on construction. It never logs its end, so it stops counting as
    // active when it is destroyed at the end of the iteration.
    StreamMonitor::StreamSession ended(250, clock);
    EXPECT_EQ(ended.stream_id(), base + i);
  }
  EXPECT_EQ(StreamMonitor::ActiveStreams(), 0);

  // The fifth stream is numbered 5 although the first four have ended.
  auto first = std::make_unique<StreamMonitor::StreamSession>(1000, clock);
  EXPECT_EQ(first->stream_id(), base + 5);
  first->LogStart();
  // An interval of 0 is accepted and printed as 0ms.
  StreamMonitor::StreamSession second(0, clock);
  second.LogStart();
  EXPECT_EQ(StreamMonitor::ActiveStreams(), 2);

  clock.Advance(12700ms);  // 12.7 s reports 12
  // The count drops at LogEnd. Destroying a session that already logged its end does not drop it
  // again, as the last line's count of 0 shows.
  first->LogEnd();
  first.reset();
  // Second started at the same fake time as first, so its 12.8 s also truncates to 12.
  clock.Advance(100ms);
  second.LogEnd();

  const auto lines = logs.Texts();
  const std::vector<std::string> expected = {
      "[StreamTelemetry] Stream #" + std::to_string(base + 5) +
          " started with interval: 1000ms (Total active streams: 1)",
      "[StreamTelemetry] Stream #" + std::to_string(base + 6) +
          " started with interval: 0ms (Total active streams: 2)",
      "[StreamTelemetry] Stream #" + std::to_string(base + 5) +
          " ended after 12 seconds (Remaining active streams: 1)",
      "[StreamTelemetry] Stream #" + std::to_string(base + 6) +
          " ended after 12 seconds (Remaining active streams: 0)",
  };
  EXPECT_EQ(lines, expected);
}

// The end lines of two streams that end together: the first stream's call
// has logged its end but not yet returned when the second one ends.
TEST(StreamMonitorTest, AStreamThatLoggedItsEndIsNoLongerCounted) {
  service::testing::GrpcLogCapture logs;
  FakeClock clock;
  {
    StreamMonitor::StreamSession first(20, clock);
    StreamMonitor::StreamSession second(20, clock);
    first.LogEnd();
    // LogEnd alone removes the stream from the count, before the session is destroyed.
    EXPECT_EQ(StreamMonitor::ActiveStreams(), 1);
    second.LogEnd();
    EXPECT_EQ(StreamMonitor::ActiveStreams(), 0);
  }
  // Leaving the scope destroys both sessions without a second decrement.
  EXPECT_EQ(StreamMonitor::ActiveStreams(), 0);
  const auto lines = logs.Texts();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("(Remaining active streams: 1)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("(Remaining active streams: 0)"), std::string::npos) << lines[1];
}

TEST(StreamMonitorTest, ShortStreamReportsZeroSeconds) {
  service::testing::GrpcLogCapture logs;
  FakeClock clock;
  StreamMonitor::StreamSession session(5, clock);
  // 900 ms truncates to 0 whole seconds.
  clock.Advance(900ms);
  session.LogEnd();
  ASSERT_EQ(logs.Texts().size(), 1u);
  EXPECT_NE(logs.Texts()[0].find(" ended after 0 seconds (Remaining active streams: 0)"),
            std::string::npos);
}

TEST(StreamMonitorTest, BracketedTimeInLocalTime) {
  // The common test main runs in UTC.
  using std::chrono::system_clock;
  const auto at = [](std::int64_t seconds, std::int64_t millis) {
    return system_clock::time_point(std::chrono::seconds(seconds) + std::chrono::milliseconds(millis));
  };
  // Day, month and year come first, then the time with zero-padded milliseconds. The last two
  // cases sit either side of midnight, so day, month and year all roll over while the milliseconds
  // are kept.
  EXPECT_EQ(FormatBracketedTime(at(1741165623, 42)), "[05/03/2025 09:07:03.042]");
  EXPECT_EQ(FormatBracketedTime(at(1735689600, 0)), "[01/01/2025 00:00:00.000]");
  EXPECT_EQ(FormatBracketedTime(at(1735689599, 999)), "[31/12/2024 23:59:59.999]");
}

}  // namespace
}  // namespace kestrune::monitoring
