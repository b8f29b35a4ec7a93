/*
 * Checks the system-wide counters (memory, process totals, DPC time, context switches) that the
 * query feeds from proc/stat, vmstat, meminfo and loadavg in a temporary root. The query reads
 * time from a fake clock the test advances by hand. Level counters have a value after one
 * collection. Rate counters divide the change in a kernel count by the clock time between the last
 * two collections, and have no value when the time, the ticks or the count did not move forward.
 */
#include "Core/platform/counters/system_perf_counters.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "Core/platform/counters/perf_counter_query.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;
using testing::FakeClock;
using testing::TempDir;
using testing::WriteFile;

// The fixture owns the temporary root and the clock, and Open hands the host the clock's address.
// Clock advances made by a test are therefore what the query measures between collections.
class SystemPerfCountersTest : public ::testing::Test {
 protected:
  SystemPerfCountersTest() {
    WriteFile(root_ / "proc/stat", "cpu  100 0 50 800 0 10 5 0 0 0\nctxt 1000\n");
    WriteFile(root_ / "proc/vmstat", "pgfault 1000\npgmajfault 10\npswpout 0\n");
    // Committed_AS is in kB, so 1048576 kB reads as 1073741824 bytes. The file has no CommitLimit
    // line.
    WriteFile(root_ / "proc/meminfo", "MemTotal: 8000000 kB\nCommitted_AS: 1048576 kB\n");
    // The total after the slash in "1/99" is read as the thread count, 99.
    WriteFile(root_ / "proc/loadavg", "0.10 0.20 0.30 1/99 777\n");
  }
  std::unique_ptr<PerfCounterQuery> Open() {
    return PerfCounterQuery::Open(PerfCounterHost{HostRoot(root_.path()), &clock_});
  }

  TempDir root_;
  FakeClock clock_;
};

TEST_F(SystemPerfCountersTest, PathsAndInstances) {
  auto query = Open();
  ASSERT_TRUE(query);
  struct Case {
    const char* path;
    bool added;
  };
  // Memory takes no instance. Process and Processor DPC time accept only _Total.
  const Case cases[] = {
      {"\\Memory\\Committed Bytes", true},
      {"\\memory\\committed bytes", true},  // names ignore letter case
      {"\\Memory(_Total)\\Committed Bytes", false},
      {"\\Process(_Total)\\Thread Count", true},
      {"\\Process\\Thread Count", false},
      {"\\Process(firefox)\\Thread Count", false},
      {"\\Processor(_Total)\\% DPC Time", true},
      {"\\Processor(3)\\% DPC Time", false},
      {"\\System\\System Calls/sec", false},  // no source on this system
      {"\\Memory\\Commit Limit", false},      // key missing from meminfo
      {"\\Process(_Total)\\Handle Count", false},  // file-nr missing
  };
  for (const Case& c : cases) {
    EXPECT_EQ(query->AddEnglishCounter(c.path) != nullptr, c.added) << c.path;
  }
}

TEST_F(SystemPerfCountersTest, LevelsNeedOneCollectionRatesTwo) {
  auto query = Open();
  const auto committed = query->AddEnglishCounter("\\Memory\\Committed Bytes");
  const auto faults = query->AddEnglishCounter("\\Memory\\Page Faults/sec");
  const auto dpc = query->AddEnglishCounter("\\Processor(_Total)\\% DPC Time");
  EXPECT_EQ(PerfCounterQuery::ReadDouble(committed), std::nullopt);

  ASSERT_TRUE(query->Collect());
  EXPECT_EQ(PerfCounterQuery::ReadDouble(committed), 1073741824.0);
  EXPECT_EQ(PerfCounterQuery::ReadDouble(faults), std::nullopt);
  EXPECT_EQ(PerfCounterQuery::ReadDouble(dpc), std::nullopt);

  // No time and no tick between the collections: still unavailable.
  ASSERT_TRUE(query->Collect());
  EXPECT_EQ(PerfCounterQuery::ReadDouble(faults), std::nullopt);
  EXPECT_EQ(PerfCounterQuery::ReadDouble(dpc), std::nullopt);

  WriteFile(root_ / "proc/vmstat", "pgfault 1300\npgmajfault 10\npswpout 0\n");
  WriteFile(root_ / "proc/stat", "cpu  150 0 60 835 0 10 10 0 0 0\nctxt 1000\n");
  clock_.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(query->Collect());
  // pgfault rises 1300 - 1000 = 300 over 2 seconds, giving 150 per second.
  EXPECT_EQ(PerfCounterQuery::ReadDouble(faults), 150.0);
  // The first seven cpu fields rise by 50+0+10+35+0+0+5 = 100 ticks. The seventh field rises 5,
  // from 5 to 10, giving 5 percent.
  EXPECT_EQ(PerfCounterQuery::ReadDouble(dpc), 5.0);  // 5 of 100 ticks
}

TEST_F(SystemPerfCountersTest, ContextSwitchesSurviveAHugeInterruptLine) {
  // A large machine's "intr" line runs to hundreds of kilobytes; the ctxt
  // line after it must still be read.
  std::string intr = "intr 1";
  while (intr.size() < 600 * 1024) intr += " 12345";
  // Only the ctxt count differs between the two samples. The cpu line and the long intr line stay
  // the same.
  const auto stat = [&](int ctxt) {
    return "cpu  100 0 50 800 0 10 5 0 0 0\n" + intr + "\nctxt " + std::to_string(ctxt) + "\n";
  };
  WriteFile(root_ / "proc/stat", stat(1000));
  auto query = Open();
  const auto switches = query->AddEnglishCounter("\\System\\Context Switches/sec");
  ASSERT_NE(switches, nullptr);
  ASSERT_TRUE(query->Collect());
  WriteFile(root_ / "proc/stat", stat(5000));
  clock_.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(query->Collect());
  // ctxt rises 5000 - 1000 = 4000 over 2 seconds, giving 2000 per second.
  EXPECT_EQ(PerfCounterQuery::ReadDouble(switches), 2000.0);
}

TEST_F(SystemPerfCountersTest, CounterThatWentBackwardsIsUnavailable) {
  auto query = Open();
  const auto faults = query->AddEnglishCounter("\\Memory\\Page Faults/sec");
  ASSERT_TRUE(query->Collect());
  // pgfault drops from 1000 to 10, so the rate must have no value rather than a negative one.
  WriteFile(root_ / "proc/vmstat", "pgfault 10\npgmajfault 10\npswpout 0\n");
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(query->Collect());
  EXPECT_EQ(PerfCounterQuery::ReadDouble(faults), std::nullopt);
}

TEST_F(SystemPerfCountersTest, UnreadableFileFailsTheCollectionAndKeepsValues) {
  auto query = Open();
  const auto threads = query->AddEnglishCounter("\\Process(_Total)\\Thread Count");
  ASSERT_TRUE(query->Collect());
  fs::remove(root_ / "proc/loadavg");
  // A missing source file fails the whole collection.
  EXPECT_FALSE(query->Collect());
  // The thread count from the earlier successful collection is still readable.
  EXPECT_EQ(PerfCounterQuery::ReadDouble(threads), 99.0);
}

}  // namespace
}  // namespace kestrune::platform
