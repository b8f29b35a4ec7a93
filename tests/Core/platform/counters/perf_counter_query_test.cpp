/*
 * Checks the counter query, which accepts Windows-style counter paths and serves them from
 * /proc/stat, cpufreq and cpuinfo under a host root. Use follows a fixed order: Open on a host,
 * add counters by path to get handles, call Collect, then read each handle with ReadDouble.
 * Processor time is a share of the ticks between the last two collections, so it needs at least
 * two. Frequency is sampled during each Collect, so it needs one. Processor instances are
 * positions in core order, not kernel CPU numbers.
 */
#include "Core/platform/counters/perf_counter_query.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/fakes/host_tree_copy.h"

namespace kestrune::platform {
namespace {

// Builds a host from the fake tree's root alone, with no clock.
PerfCounterHost HostOf(const testing::HostTreeCopy& tree) { return PerfCounterHost{tree.Root()}; }

// Forwards to the fake's /proc/stat writer. The results below show that the first tick field
// counts busy time and the second idle time.
std::string StatText(testing::CpuTicks total, const std::map<int, testing::CpuTicks>& cpus) {
  return testing::ProcStatText(total, cpus);
}

TEST(PerfCounterPathTest, SplitsObjectInstanceAndCounter) {
  struct Case {
    const char* path;
    bool valid;
    const char* object;
    const char* instance;  // nullptr: no instance
    const char* counter;
  };
  // A valid path is a leading backslash, an object, an optional parenthesised instance, one
  // backslash and a non-empty counter. A machine prefix, an unclosed instance, an empty counter, a
  // missing counter or an extra segment are all rejected. Parentheses nested inside the instance
  // stay part of it.
  const Case cases[] = {
      {"\\Processor(_Total)\\% Processor Time", true, "Processor", "_Total", "% Processor Time"},
      {"\\Processor Information(0,6)\\Processor Frequency", true, "Processor Information", "0,6",
       "Processor Frequency"},
      {"\\Memory\\Available MBytes", true, "Memory", nullptr, "Available MBytes"},
      {"\\Process(a (1))\\Handle Count", true, "Process", "a (1)", "Handle Count"},
      {"Processor(_Total)\\% Processor Time", false, "", nullptr, ""},
      {"\\\\host\\Processor(0)\\% Processor Time", false, "", nullptr, ""},
      {"\\Processor(0\\% Processor Time", false, "", nullptr, ""},
      {"\\Processor(0)\\", false, "", nullptr, ""},
      {"\\Memory", false, "", nullptr, ""},
      {"\\Memory\\a\\b", false, "", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto parsed = PerfCounterPath::Parse(c.path);
    ASSERT_EQ(parsed.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(parsed->object, c.object);
    EXPECT_EQ(parsed->counter, c.counter);
    if (c.instance == nullptr) {
      EXPECT_FALSE(parsed->instance.has_value());
    } else {
      // value_or turns a missing instance into a readable mismatch instead of a throw.
      EXPECT_EQ(parsed->instance.value_or("<none>"), c.instance);
    }
  }
}

// The "minimal" tree has no /proc/stat, so Open returns null and reports ENOENT through the status
// argument.
TEST(PerfCounterQueryTest, OpensOnlyWhenProcStatIsReadable) {
  testing::HostTreeCopy host("minimal");
  int status = 0;
  EXPECT_EQ(PerfCounterQuery::Open(HostOf(host), status), nullptr);
  EXPECT_EQ(status, ENOENT);

  host.Write("/proc/stat", StatText({1, 1}, {{0, {1, 1}}}));
  // Once the file exists, Open succeeds and resets the status to 0.
  EXPECT_NE(PerfCounterQuery::Open(HostOf(host), status), nullptr);
  EXPECT_EQ(status, 0);
}

// Names match without regard to letter case. Processor takes _Total or a position from 0 to 7 on
// this 8-CPU tree, and rejects 8, negatives, non-numbers and a missing instance. Processor
// Information takes "group,position", where the group is 0 or _Total. Processor Frequency exists
// only under Processor Information.
TEST(PerfCounterQueryTest, AcceptsOnlyCatalogPathsWithExistingInstances) {
  testing::HostTreeCopy host("intel-smt");  // 8 online CPUs
  auto query = PerfCounterQuery::Open(HostOf(host));
  ASSERT_NE(query, nullptr);
  const struct {
    const char* path;
    bool added;
  } cases[] = {
      {"\\Processor(_Total)\\% Processor Time", true},
      {"\\processor(_total)\\% processor time", true},
      {"\\Processor(0)\\% Processor Time", true},
      {"\\Processor(7)\\% Processor Time", true},
      {"\\Processor(8)\\% Processor Time", false},
      {"\\Processor(-1)\\% Processor Time", false},
      {"\\Processor(x)\\% Processor Time", false},
      {"\\Processor\\% Processor Time", false},
      {"\\Processor Information(0,7)\\Processor Frequency", true},
      {"\\Processor Information(_Total,7)\\Processor Frequency", true},
      {"\\Processor Information(0,8)\\Processor Frequency", false},
      {"\\Processor Information(1,0)\\Processor Frequency", false},
      {"\\Processor(0)\\Processor Frequency", false},
      {"\\Memory\\No Such Counter", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(query->AddEnglishCounter(c.path) != nullptr, c.added);
    // AddCounter must accept exactly the same paths as AddEnglishCounter.
    EXPECT_EQ(query->AddCounter(c.path) != nullptr, c.added);
  }
}

TEST(PerfCounterQueryTest, ProcessorTimeComparesTheLastTwoCollectionsInWindowsOrder) {
  testing::HostTreeCopy host("intel-smt");  // cpu0-3 are the first threads, cpu4-7 their siblings
  // Only cpu0, cpu4 and cpu1 appear, which are positions 0, 1 and 2, all starting at zero ticks.
  host.Write("/proc/stat", StatText({0, 0}, {{0, {0, 0}}, {4, {0, 0}}, {1, {0, 0}}}));
  auto query = PerfCounterQuery::Open(HostOf(host));
  ASSERT_NE(query, nullptr);
  const auto total = query->AddEnglishCounter("\\Processor(_Total)\\% Processor Time");
  const auto position0 = query->AddEnglishCounter("\\Processor(0)\\% Processor Time");
  const auto position1 = query->AddEnglishCounter("\\Processor(1)\\% Processor Time");
  const auto position2 = query->AddEnglishCounter("\\Processor(2)\\% Processor Time");
  ASSERT_TRUE(total && position0 && position1 && position2);

  EXPECT_EQ(PerfCounterQuery::ReadDouble(total), std::nullopt) << "before any collection";
  ASSERT_TRUE(query->Collect());
  // One sample gives no interval to compare, so there is still no value.
  EXPECT_EQ(PerfCounterQuery::ReadDouble(total), std::nullopt) << "one collection is no interval";

  host.Write("/proc/stat", StatText({30, 70}, {{0, {10, 90}}, {4, {80, 20}}, {1, {50, 50}}}));
  ASSERT_TRUE(query->Collect());
  // The total goes from {0,0} to {30,70}, so 30 busy of 100 ticks is 30. In the same way cpu0
  // gives 10 of 100 and cpu4 gives 80 of 100.
  EXPECT_DOUBLE_EQ(PerfCounterQuery::ReadDouble(total).value_or(-1), 30.0);
  EXPECT_DOUBLE_EQ(PerfCounterQuery::ReadDouble(position0).value_or(-1), 10.0);  // cpu0
  EXPECT_DOUBLE_EQ(PerfCounterQuery::ReadDouble(position1).value_or(-1), 80.0);  // cpu4
  EXPECT_DOUBLE_EQ(PerfCounterQuery::ReadDouble(position2).value_or(-1), 50.0);  // cpu1

  // A collection within the same tick keeps the last value instead of 0.
  ASSERT_TRUE(query->Collect());
  EXPECT_DOUBLE_EQ(PerfCounterQuery::ReadDouble(total).value_or(-1), 30.0);
  EXPECT_DOUBLE_EQ(PerfCounterQuery::ReadDouble(position1).value_or(-1), 80.0);

  host.Write("/proc/stat", StatText({130, 70}, {{0, {110, 90}}, {4, {80, 120}}, {1, {50, 50}}}));
  ASSERT_TRUE(query->Collect());
  // The total adds 100 busy ticks and 0 idle ticks, which is 100. cpu0 also gains only busy ticks,
  // giving 100. cpu4 gains only idle ticks, giving 0.
  EXPECT_DOUBLE_EQ(PerfCounterQuery::ReadDouble(total).value_or(-1), 100.0);
  EXPECT_DOUBLE_EQ(PerfCounterQuery::ReadDouble(position0).value_or(-1), 100.0);
  EXPECT_DOUBLE_EQ(PerfCounterQuery::ReadDouble(position1).value_or(-1), 0.0);
  // cpu1's ticks did not change at all, so its previous 50 is kept.
  EXPECT_DOUBLE_EQ(PerfCounterQuery::ReadDouble(position2).value_or(-1), 50.0) << "idle tick kept";

  // A null handle gives no value instead of failing.
  EXPECT_EQ(PerfCounterQuery::ReadDouble(nullptr), std::nullopt);
}

TEST(PerfCounterQueryTest, CollectFailsWhenProcStatDisappears) {
  testing::HostTreeCopy host("intel-smt");
  auto query = PerfCounterQuery::Open(HostOf(host));
  ASSERT_NE(query, nullptr);
  ASSERT_NE(query->AddEnglishCounter("\\Processor(_Total)\\% Processor Time"), nullptr);
  EXPECT_TRUE(query->Collect());
  // The next Collect must report the missing file as a failure.
  host.Remove("/proc/stat");
  EXPECT_FALSE(query->Collect());
}

TEST(PerfCounterQueryTest, FrequencyComesFromCpufreqElseCpuinfo) {
  testing::HostTreeCopy host("intel-smt");
  auto query = PerfCounterQuery::Open(HostOf(host));
  ASSERT_NE(query, nullptr);
  // Position 1 is cpu4, position 6 is cpu3 (sorted by core, then cpu).
  const auto position1 = query->AddEnglishCounter("\\Processor Information(0,1)\\Processor Frequency");
  // _Total is accepted as the group part of the instance.
  const auto position6 =
      query->AddEnglishCounter("\\Processor Information(_Total,6)\\Processor Frequency");
  ASSERT_TRUE(position1 && position6);
  // Frequency is sampled inside Collect, so a counter that has just been added has no value.
  EXPECT_EQ(PerfCounterQuery::ReadDouble(position1), std::nullopt) << "read at collection time";

  ASSERT_TRUE(query->Collect());
  EXPECT_DOUBLE_EQ(PerfCounterQuery::ReadDouble(position1).value_or(-1), 3340.0);
  EXPECT_DOUBLE_EQ(PerfCounterQuery::ReadDouble(position6).value_or(-1), 3330.0);

  host.Remove("/sys/devices/system/cpu/cpu4/cpufreq");
  ASSERT_TRUE(query->Collect());
  // Removing cpu4's cpufreq folder makes position 1 use the "cpu MHz" value from cpuinfo. Position
  // 6 (cpu3) still reads from cpufreq.
  EXPECT_DOUBLE_EQ(PerfCounterQuery::ReadDouble(position1).value_or(-1), 1200.0);  // cpuinfo
  EXPECT_DOUBLE_EQ(PerfCounterQuery::ReadDouble(position6).value_or(-1), 3330.0);
}

}  // namespace
}  // namespace kestrune::platform
