/*
 * Checks ProcStatReader and BusyPercent. ProcStatReader turns /proc/stat text into a snapshot that
 * holds an optional total line and per-CPU times looked up by CPU number. BusyPercent compares two
 * such sets of times. The text comes from fixture host trees through Read, straight from a string
 * through Parse, or from one file rewritten between two Reads of the same reader.
 */
#include "Core/platform/cpu/proc_stat.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace kestrune::platform {
namespace {

using kestrune::testing::FixturePath;
using kestrune::testing::TempDir;
using kestrune::testing::WriteFile;

TEST(ProcStatTest, ReadsTotalAndEveryCpuLine) {
  const auto snapshot = ProcStatReader(HostRoot(FixturePath("host/intel-smt"))).Read();
  ASSERT_TRUE(snapshot.has_value());
  ASSERT_TRUE(snapshot->total.has_value());
  EXPECT_EQ(snapshot->total->user, 52000u);
  // Busy adds six counters and leaves idle and iowait out. Total adds those two back, which are
  // 900000 and 3000 in the fixture.
  EXPECT_EQ(snapshot->total->Busy(), 52000u + 1200 + 21000 + 0 + 800 + 0);
  EXPECT_EQ(snapshot->total->Total(), snapshot->total->Busy() + 900000 + 3000);
  ASSERT_EQ(snapshot->cpus.size(), 8u);
  EXPECT_EQ(snapshot->cpus.at(7).idle, 114500u);
}

TEST(ProcStatTest, SkipsMalformedLinesAndAcceptsShortOldFormats) {
  const auto snapshot = ProcStatReader::Parse(
      "cpu 10 0 5 100\n"          // old kernels: four fields
      "cpu1 1 2 3 4 5 6 7 8 9 10\n"
      "cpux 1 2 3 4\n"
      "cpu2 1 2\n"
      "cpu-3 1 2 3 4\n"
      "intr 1 2 3\n");
  ASSERT_TRUE(snapshot.has_value());
  // Missing fields count as zero, so 10 + 0 + 5 + 100 = 115. Of the other cpu lines only cpu1 is
  // kept: a suffix that is not a plain number, or too few fields, drops the line.
  EXPECT_EQ(snapshot->total->Total(), 115u);
  EXPECT_EQ(snapshot->cpus.size(), 1u);
  // Steal is the eighth field, so cpu1 gives 8.
  EXPECT_EQ(snapshot->cpus.at(1).steal, 8u);
  // Text with no cpu line at all gives no snapshot.
  EXPECT_FALSE(ProcStatReader::Parse("intr 1 2\nctxt 3\n").has_value());
  EXPECT_FALSE(ProcStatReader(HostRoot("/nonexistent-root")).Read().has_value());
}

TEST(ProcStatTest, BusyPercentOverTwoCollectionsOfARewrittenFile) {
  TempDir root("stat");
  const ProcStatReader reader(HostRoot(root.path()));
  WriteFile(root / "proc/stat", "cpu  100 0 100 800 0 0 0 0\ncpu0 100 0 100 800 0 0 0 0\n");
  const auto first = reader.Read();
  // +30 user, +10 system, +5 irq, +5 steal, +40 idle, +10 iowait: 50 of 100.
  WriteFile(root / "proc/stat", "cpu  130 0 110 840 10 5 0 5\ncpu0 100 0 100 800 0 0 0 0\n");
  const auto second = reader.Read();
  ASSERT_TRUE(first && second);
  // The totals go from 200 busy of 1000 to 250 busy of 1100. That is 50 more busy ticks over 100
  // more ticks, which gives 50.0.
  EXPECT_DOUBLE_EQ(*BusyPercent(*first->total, *second->total), 50.0);
  // No tick between the two collections: nothing, so callers repeat their last value.
  EXPECT_FALSE(BusyPercent(first->cpus.at(0), second->cpus.at(0)).has_value());
  // Counters that went backwards (a CPU that came back online) give nothing either.
  EXPECT_FALSE(BusyPercent(*second->total, *first->total).has_value());
  CpuTimes all_busy_before, all_busy_after;
  all_busy_after.user = 10;
  // Default CpuTimes are all zero, so 10 user ticks are 10 busy of 10 total.
  EXPECT_DOUBLE_EQ(*BusyPercent(all_busy_before, all_busy_after), 100.0);
}

}  // namespace
}  // namespace kestrune::platform
