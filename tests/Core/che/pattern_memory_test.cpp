/*
 * Tests PatternMemory, which turns windows of StateMetrics samples, timed by an injected
 * FakeClock, into temporal, high-usage, quarter-hour and activity patterns, and logs new ones
 * through the Logger. The fixture attaches a capturing sink for each test so the prefixed log
 * lines can be checked. The tests cover when patterns are created and how their ids are formed,
 * and how later matches raise counts and cap confidence. They also cover how Matches reads local
 * time fields, how Similarity scores a shape against recent samples, and MetricRange's running
 * statistics.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "Core/che/pattern_memory.h"
#include "Core/platform/base/clock.h"
#include "Core/shared-utils/logger.h"
#include "tests/support/capture_log_sink.h"
#include "tests/support/fake_clock.h"

namespace Kestrune::CHE {
namespace {

using namespace std::chrono_literals;
using kestrune::platform::ToWallTicks;
using kestrune::testing::CaptureLogSink;
using kestrune::testing::FakeClock;

// 2025-01-01 is a Wednesday (weekday 3).
FakeClock::WallTime WednesdayAt(int hour, int minute) {
  // Adds hour and minute to a fixed day start, so the local hour equals the argument only while
  // local time is UTC.
  return FakeClock::WallTime{} + std::chrono::seconds(1735689600) + std::chrono::hours(hour) +
         std::chrono::minutes(minute);
}

// The other metrics default to zero, so each case sets only what it tests; network keeps the
// StateMetrics default.
StateMetrics Usage(double cpu, double memory = 0.0, double disk = 0.0, double gpu = 0.0) {
  StateMetrics m;
  m.cpu_usage = cpu;
  m.memory_usage = memory;
  m.disk_io_rate = disk;
  m.gpu_usage = gpu;
  return m;
}

std::vector<std::string> Ids(const std::vector<TemporalPattern>& patterns) {
  std::vector<std::string> ids;
  for (const auto& p : patterns) ids.push_back(p.pattern_id);
  return ids;
}

// rfind at position 0 works as a starts-with test, keeping only pattern log lines.
std::vector<std::string> PatternLines(const CaptureLogSink& sink) {
  std::vector<std::string> lines;
  for (const auto& e : sink.Entries()) {
    if (e.text.rfind("[PATTERN]", 0) == 0) lines.push_back(e.text);
  }
  return lines;
}

class PatternMemoryTest : public ::testing::Test {
 protected:
  // Detached in TearDown so the singleton logger never holds a pointer to a destroyed sink.
  void SetUp() override { Logger::Instance().AttachSink(&sink); }
  void TearDown() override { Logger::Instance().DetachSink(&sink); }

  FakeClock clock;
  CaptureLogSink sink;
};

TEST_F(PatternMemoryTest, TheTenthSampleCreatesTheHourlyPatternOnce) {
  clock.SetWall(WednesdayAt(14, 7));
  PatternMemory memory(clock);
  EXPECT_EQ(memory.GetTotalPatternCount(), 0u);
  // Average CPU 27.5.
  for (int i = 0; i < 9; ++i) memory.LearnFromMetrics(Usage(i % 2 == 0 ? 25.0 : 30.0), 0);
  EXPECT_TRUE(memory.GetTemporalPatterns().empty()) << "nine samples create nothing";
  // The tenth sample completes the window. Its mean CPU, 27.5, is floored to the 20 bucket, giving
  // hour_14_cpu_20.
  memory.LearnFromMetrics(Usage(30.0), 0);
  const auto patterns = memory.GetTemporalPatterns();
  ASSERT_EQ(Ids(patterns), std::vector<std::string>{"hour_14_cpu_20"});
  const TemporalPattern& p = patterns[0];
  EXPECT_EQ(p.description, "Hour 14 CPU~20%");
  EXPECT_EQ(p.hour_of_day, 14);
  EXPECT_EQ(p.day_of_week, 3);
  EXPECT_EQ(p.day_of_month, -1);
  EXPECT_EQ(p.month_of_year, -1);
  EXPECT_EQ(p.occurrence_count, 1);
  // Hourly patterns start at confidence 0.5 and carry the weekday but no day of month or month.
  EXPECT_EQ(p.confidence_score, 0.5);
  EXPECT_EQ(p.created_at, ToWallTicks(WednesdayAt(14, 7)));
  EXPECT_EQ(p.cpu.count, 10);
  EXPECT_DOUBLE_EQ(p.cpu.mean, 27.5);
  // Network statistics also fill from the window, although Usage leaves network at its default.
  EXPECT_EQ(p.network.count, 10);
  EXPECT_EQ(PatternLines(sink), std::vector<std::string>{"[PATTERN] NEW: Hour 14 CPU~20% (Total: 1)"});

  // A repeated window in the same hour creates and logs nothing.
  memory.LearnFromMetrics(Usage(27.5), 0);
  // The eleventh sample finds the hourly pattern already present, so it neither adds one nor logs.
  EXPECT_EQ(memory.GetTemporalPatterns().size(), 1u);
  EXPECT_EQ(PatternLines(sink).size(), 1u);
  EXPECT_TRUE(memory.GetActivityPatterns().empty()) << "27.5 % CPU is no activity";
  EXPECT_EQ(memory.GetTotalPatternCount(), 1u);
}

// The cases show what creates extra patterns: CPU 55.9, memory 71 or GPU 41 add a high-usage
// pattern named from the truncated CPU and memory. Minute 0 or 45 adds a quarter-hour pattern,
// while minute 5 adds none.
TEST_F(PatternMemoryTest, HighUsageAndQuarterHourPatterns) {
  struct Case {
    int hour, minute;
    double cpu, memory, gpu;
    std::vector<std::string> ids;
    std::vector<std::string> descriptions;
  };
  const Case cases[] = {
      {14, 7, 55.9, 40.2, 0.0, {"hour_14_cpu_50", "high_55_40"},
       {"Hour 14 CPU~50%", "HighUsage CPU:55% Mem:40%"}},
      {14, 7, 10.0, 71.0, 0.0, {"hour_14_cpu_10", "high_10_71"},
       {"Hour 14 CPU~10%", "HighUsage CPU:10% Mem:71%"}},
      {14, 7, 10.0, 20.0, 41.0, {"hour_14_cpu_10", "high_10_20"},
       {"Hour 14 CPU~10%", "HighUsage CPU:10% Mem:20%"}},
      {9, 0, 5.0, 5.0, 0.0, {"hour_9_cpu_0", "min_9_0"}, {"Hour 9 CPU~0%", "15min@9:00"}},
      {9, 5, 5.0, 5.0, 0.0, {"hour_9_cpu_0"}, {"Hour 9 CPU~0%"}},
      {23, 45, 5.0, 5.0, 0.0, {"hour_23_cpu_0", "min_23_45"}, {"Hour 23 CPU~0%", "15min@23:45"}},
  };
  for (const Case& c : cases) {
    clock.SetWall(WednesdayAt(c.hour, c.minute));
    PatternMemory memory(clock);
    // Twelve samples give one complete ten-sample window, and the high-usage pattern's statistics
    // hold only those ten.
    for (int i = 0; i < 12; ++i) memory.LearnFromMetrics(Usage(c.cpu, c.memory, 0.0, c.gpu), 0);
    const auto patterns = memory.GetTemporalPatterns();
    EXPECT_EQ(Ids(patterns), c.ids) << c.hour << ":" << c.minute;
    for (std::size_t k = 0; k < patterns.size() && k < c.descriptions.size(); ++k) {
      EXPECT_EQ(patterns[k].description, c.descriptions[k]);
    }
    for (const auto& p : patterns) {
      // High-usage patterns carry no time fields, start at 0.6 and record CPU, GPU and memory but
      // not disk.
      if (p.pattern_id.rfind("high_", 0) == 0) {
        EXPECT_EQ(p.hour_of_day, -1);
        EXPECT_EQ(p.day_of_week, -1);
        EXPECT_EQ(p.confidence_score, 0.6);
        EXPECT_EQ(p.gpu.count, 10) << "created from the first ten-sample window";
        EXPECT_EQ(p.disk_io.count, 0) << "high-usage patterns fill CPU, GPU and memory";
      }
      // Quarter-hour patterns keep the hour but no weekday, start at 0.4 and have no GPU
      // statistics.
      if (p.pattern_id.rfind("min_", 0) == 0) {
        EXPECT_EQ(p.hour_of_day, c.hour);
        EXPECT_EQ(p.day_of_week, -1);
        EXPECT_EQ(p.confidence_score, 0.4);
        EXPECT_EQ(p.gpu.count, 0);
      }
    }
  }
}

// Steady use at 20% CPU never forms an activity. With rising CPU, each later matching sample adds
// 0.05 to the first window's 0.35 until the cap: 1 + 3 + 30 = 34 samples, and 0.35 + 0.05 × 33 is
// held at 0.95.
TEST_F(PatternMemoryTest, ActivityPatternsGrowInConfidenceUpToTheCap) {
  clock.SetWall(WednesdayAt(14, 7));
  PatternMemory quiet(clock);
  for (int i = 0; i < 20; ++i) quiet.LearnFromMetrics(Usage(20.0, 40.0, 10.0), 0);
  EXPECT_TRUE(quiet.GetActivityPatterns().empty());

  PatternMemory busy(clock);
  // CPU climbs from 40 to 49 across the window, so the peak is 49 and the duration is the window's
  // 10 samples.
  for (int i = 0; i < 10; ++i) busy.LearnFromMetrics(Usage(40.0 + i, 30.0, 5.0), 0);
  auto activities = busy.GetActivityPatterns();
  ASSERT_EQ(activities.size(), 1u);
  EXPECT_EQ(activities[0].pattern_id, "activity_0");
  EXPECT_EQ(activities[0].activity_name, "UnknownActivity_0");
  EXPECT_EQ(activities[0].sample_count, 1);
  EXPECT_DOUBLE_EQ(activities[0].confidence_score, 0.35);
  EXPECT_EQ(activities[0].cpu_series.size(), 10u);
  EXPECT_EQ(activities[0].peak_cpu, 49.0);
  EXPECT_EQ(activities[0].typical_duration_seconds, 10);

  // The same shape again is observed into the same pattern.
  const double expected[] = {0.40, 0.45, 0.50};
  for (double confidence : expected) {
    busy.LearnFromMetrics(Usage(45.0, 30.0, 5.0), 0);
    activities = busy.GetActivityPatterns();
    ASSERT_EQ(activities.size(), 1u);
    EXPECT_NEAR(activities[0].confidence_score, confidence, 1e-12);
  }
  for (int i = 0; i < 30; ++i) busy.LearnFromMetrics(Usage(45.0, 30.0, 5.0), 0);
  activities = busy.GetActivityPatterns();
  ASSERT_EQ(activities.size(), 1u);
  EXPECT_EQ(activities[0].sample_count, 34);
  EXPECT_DOUBLE_EQ(activities[0].confidence_score, 0.95);
  // The total is every temporal pattern plus the single activity.
  EXPECT_EQ(busy.GetTotalPatternCount(), busy.GetTemporalPatterns().size() + 1);
}

TEST_F(PatternMemoryTest, MatchingPatternsAreUpdatedAndTheirConfidenceStopsAt095) {
  clock.SetWall(WednesdayAt(14, 7));
  PatternMemory memory(clock);
  for (int i = 0; i < 10; ++i) memory.LearnFromMetrics(Usage(27.5), 0);
  const std::int64_t same_hour = ToWallTicks(WednesdayAt(14, 40));
  const std::int64_t other_hour = ToWallTicks(WednesdayAt(15, 0));
  clock.SetWall(WednesdayAt(14, 50));
  // The 100 updates at 14:40 match the hourly pattern, but the 15:00 one does not. So occurrences
  // are 1 + 100 = 101 and CPU values are 10 + 100 = 110.
  for (int i = 0; i < 100; ++i) memory.UpdatePatterns(Usage(60.0), same_hour);
  memory.UpdatePatterns(Usage(60.0), other_hour);
  const auto patterns = memory.GetTemporalPatterns();
  ASSERT_EQ(patterns.size(), 1u);
  EXPECT_EQ(patterns[0].occurrence_count, 101);
  EXPECT_DOUBLE_EQ(patterns[0].confidence_score, 0.95);
  EXPECT_EQ(patterns[0].last_matched, ToWallTicks(WednesdayAt(14, 50))) << "stamped by the clock";
  EXPECT_EQ(patterns[0].cpu.count, 110);
  EXPECT_EQ(patterns[0].cpu.max, 60.0);
}

TEST_F(PatternMemoryTest, TimeFieldsMatchLocalTime) {
  TemporalPattern any;
  TemporalPattern pattern;
  pattern.hour_of_day = 14;
  pattern.day_of_week = 0;  // Sunday
  pattern.day_of_month = 5;
  pattern.month_of_year = 1;
  TemporalPattern wednesday;
  wednesday.day_of_week = 3;
  TemporalPattern december;
  december.month_of_year = 12;
  // Day 1 is the fixture's weekday, and day d lies d - 1 whole days later, so day 0 falls in the
  // preceding month.
  const auto ticks = [](int day, int hour) {
    return ToWallTicks(WednesdayAt(hour, 0) + std::chrono::hours(24 * (day - 1)));
  };
  struct Case {
    const TemporalPattern* pattern;
    std::int64_t at;
    bool matches;
  };
  // Each set field must match on its own. With day 1 a Wednesday, day 5 is the Sunday that fits
  // every field of pattern, while day 12 is also a Sunday but the wrong day of the month.
  const Case cases[] = {
      {&any, ticks(1, 3), true},           {&pattern, ticks(5, 14), true},
      {&pattern, ticks(5, 15), false},     {&pattern, ticks(12, 14), false},  // a Sunday, another day
      {&wednesday, ticks(1, 23), true},    {&wednesday, ticks(2, 0), false},
      {&december, ticks(1, 0), false},     {&december, ticks(0, 23), true},   // 2024-12-31
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PatternMemory::Matches(*c.pattern, c.at), c.matches) << c.at;
  }
}

// Pattern creation and Matches read local time, so TZ is set and applied with tzset. UTC is
// restored before any assertion, so a failing check cannot leave the zone changed.
TEST_F(PatternMemoryTest, LocalTimeFollowsTheTimeZone) {
  ::setenv("TZ", "Europe/Athens", 1);
  ::tzset();
  // 2025-01-01 12:07 UTC is 14:07 in Athens (UTC+2 in winter).
  clock.SetWall(WednesdayAt(12, 7));
  PatternMemory memory(clock);
  for (int i = 0; i < 10; ++i) memory.LearnFromMetrics(Usage(27.5), 0);
  const auto ids = Ids(memory.GetTemporalPatterns());
  TemporalPattern fourteen;
  fourteen.hour_of_day = 14;
  // Evaluated while the zone is still set, since Matches converts to local time when it is called.
  const bool at_twelve_utc = PatternMemory::Matches(fourteen, ToWallTicks(WednesdayAt(12, 30)));
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(ids, std::vector<std::string>{"hour_14_cpu_20"});
  EXPECT_TRUE(at_twelve_utc);
}

TEST_F(PatternMemoryTest, SimilarityOfAShapeToTheNewestSamples) {
  ActivityPattern pattern;
  pattern.cpu_series = {50.0, 50.0};
  pattern.memory_series = {20.0, 20.0};
  pattern.disk_series = {0.0, 0.0};
  const auto history = [](std::vector<StateMetrics> samples) {
    return std::deque<StateMetrics>(samples.begin(), samples.end());
  };
  ActivityPattern empty;
  ActivityPattern tolerant = pattern;
  tolerant.variation_tolerance = 0.5;
  ActivityPattern eleven;
  eleven.cpu_series.assign(11, 50.0);
  eleven.memory_series.assign(11, 20.0);
  eleven.disk_series.assign(11, 0.0);
  struct Case {
    const ActivityPattern* pattern;
    std::deque<StateMetrics> history;
    std::size_t window;
    double expected;
  };
  // An empty shape, or a history shorter than the shape, scores 0. Only as many of the newest
  // samples as the shape is long are compared, so the older idle sample in the third row does not
  // lower the score.
  const Case cases[] = {
      {&empty, history({Usage(50, 20)}), 10, 0.0},
      {&pattern, history({Usage(50, 20)}), 10, 0.0},  // fewer samples than the shape
      {&pattern, history({Usage(0, 0), Usage(50, 20), Usage(50, 20)}), 10, 1.0},
      // D = (0.3 + 0 + 0) / 3 = 0.1 ≤ 0.2: 0.9.
      {&pattern, history({Usage(80, 20), Usage(80, 20)}), 10, 0.9},
      // D = 0.4 > 0.2: 0.6; within a tolerance of 0.5 it is raised to 0.8.
      {&pattern, history({Usage(50, 20, 600), Usage(50, 20, 600)}), 10, 0.6},
      {&tolerant, history({Usage(50, 20, 600), Usage(50, 20, 600)}), 10, 0.8},
      // Far off: never below 0.
      {&pattern, history({Usage(50, 20, 5000), Usage(50, 20, 5000)}), 10, 0.0},
      // A shape longer than the update window of 10 never matches there.
      {&eleven, std::deque<StateMetrics>(12, Usage(50, 20)), 10, 0.0},
      {&eleven, std::deque<StateMetrics>(12, Usage(50, 20)), 12, 1.0},
  };
  int row = 0;
  for (const Case& c : cases) {
    // The rows have no names, so a failure message reports the row number.
    EXPECT_NEAR(PatternMemory::Similarity(*c.pattern, c.history, c.window), c.expected, 1e-12)
        << "row " << row++;
  }
}

// Values are fed to MetricRange one at a time. Its mean and stddev must agree with a two-pass
// computation over the whole list, and stddev uses the population divisor n.
TEST_F(PatternMemoryTest, RunningRangeAgreesWithADirectComputation) {
  const std::vector<double> values = {3.0, -1.5, 10.25, 7.0, 7.0, 0.0, 42.0, 5.5};
  MetricRange range;
  for (double v : values) range.Add(v);
  double sum = 0.0;
  for (double v : values) sum += v;
  const double mean = sum / static_cast<double>(values.size());
  double squares = 0.0;
  for (double v : values) squares += (v - mean) * (v - mean);
  EXPECT_EQ(range.count, 8);
  EXPECT_EQ(range.min, -1.5);
  EXPECT_EQ(range.max, 42.0);
  EXPECT_NEAR(range.mean, mean, 1e-12);
  EXPECT_NEAR(range.stddev, std::sqrt(squares / static_cast<double>(values.size())), 1e-12);
}

}  // namespace
}  // namespace Kestrune::CHE
