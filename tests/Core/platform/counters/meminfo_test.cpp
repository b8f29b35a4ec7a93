/*
 * Checks the meminfo reader against fixture trees and fake host copies. Parse turns "Key: number
 * [kB]" lines into values. MemoryLoadPercent and ReadMemoryLoad derive the used share from
 * MemTotal and MemAvailable. ReadMemoryStatus adds page-file figures built from SwapTotal,
 * CommitLimit, Committed_AS and the overcommit mode. Each case writes /proc files under a root and
 * reads through a reader built on that root, so no test touches the real host.
 */
#include "Core/platform/counters/meminfo.h"

#include <gtest/gtest.h>

#include "tests/fakes/host_tree_copy.h"
#include "tests/support/temp_dir.h"

namespace kestrune::platform {
namespace {

using kestrune::testing::FixturePath;

TEST(MemInfoTest, MemoryLoadFromTotalAndAvailable) {
  // In the intel-smt fixture, used memory is 16219884 - 12164913 = 4054971 kB, which is exactly a
  // quarter of the total, so the expected load is 25.
  const auto info = MemInfoReader(HostRoot(FixturePath("host/intel-smt"))).Read();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Value("MemTotal"), 16219884u);
  EXPECT_NEAR(*MemoryLoadPercent(*info), (16219884.0 - 12164913.0) / 16219884.0 * 100.0, 1e-9);

  // A count with no unit, like HugePages_Total, keeps its number. A line with no colon is skipped.
  // A negative number leaves its key without a value rather than wrapping to a huge unsigned one.
  const MemInfo parsed = MemInfoReader::Parse("MemTotal: 1000 kB\nHugePages_Total:       4\nbad line\nX: -1 kB\n");
  EXPECT_EQ(parsed.Value("HugePages_Total"), 4u);
  EXPECT_FALSE(parsed.Value("X").has_value());
  EXPECT_FALSE(MemoryLoadPercent(parsed).has_value());  // no MemAvailable
  // A zero total gives no load instead of a division by zero.
  EXPECT_FALSE(MemoryLoadPercent(MemInfoReader::Parse("MemTotal: 0 kB\nMemAvailable: 0 kB\n")).has_value());
}

// The memory status in kB: the page file is RAM plus swap (the commit
// limit the system would enforce), the kernel's CommitLimit only in strict
// overcommit mode; its free part never goes below 0.
TEST(MemInfoTest, MemoryStatusMapsThePageFile) {
  struct Case {
    const char* name;
    const char* meminfo;
    const char* overcommit;  // nullptr: no file
    std::optional<MemoryStatus> expected;
  };
  const std::string base = "MemTotal: 16000000 kB\nMemAvailable: 12000000 kB\n";
  // Trace of the first case: the page file is 16000000 + 2000000 = 18000000, and its free part is
  // 18000000 - 5000000 committed = 13000000. With no overcommit file, the second case still uses
  // RAM plus swap, so 7000000 is free. Strict mode "2" switches to CommitLimit 10000000, and
  // 10000000 - 11000000 is clamped to 0. With no swap or commit lines, both page-file figures fall
  // back to MemTotal.
  const Case cases[] = {
      {"heuristic mode", "SwapTotal: 2000000 kB\nCommitLimit: 10000000 kB\nCommitted_AS: 5000000 kB\n",
       "0\n", MemoryStatus{16000000, 12000000, 18000000, 13000000}},
      {"committed above the kernel's limit", "SwapTotal: 2000000 kB\nCommitLimit: 10000000 kB\nCommitted_AS: 11000000 kB\n",
       nullptr, MemoryStatus{16000000, 12000000, 18000000, 7000000}},
      {"strict mode", "SwapTotal: 2000000 kB\nCommitLimit: 10000000 kB\nCommitted_AS: 11000000 kB\n",
       "2\n", MemoryStatus{16000000, 12000000, 10000000, 0}},
      {"no swap line, no commit figures", "", "1\n", MemoryStatus{16000000, 12000000, 16000000, 16000000}},
  };
  for (const auto& c : cases) {
    kestrune::testing::HostTreeCopy tree;
    // The base lines are prepended so every case has both physical figures, and only the swap and
    // commit lines vary.
    tree.Write("/proc/meminfo", base + c.meminfo);
    // Leaving the file out must behave like a non-strict mode, as the second case expects.
    if (c.overcommit) tree.Write("/proc/sys/vm/overcommit_memory", c.overcommit);
    const auto status = MemInfoReader(tree.Root()).ReadMemoryStatus();
    ASSERT_TRUE(status.has_value()) << c.name;
    EXPECT_EQ(status->total_physical_kb, c.expected->total_physical_kb) << c.name;
    EXPECT_EQ(status->available_physical_kb, c.expected->available_physical_kb) << c.name;
    EXPECT_EQ(status->total_page_file_kb, c.expected->total_page_file_kb) << c.name;
    EXPECT_EQ(status->available_page_file_kb, c.expected->available_page_file_kb) << c.name;
  }

  // Fails without the file or without either physical figure.
  kestrune::testing::HostTreeCopy tree;
  // No /proc/meminfo at all.
  EXPECT_FALSE(MemInfoReader(tree.Root()).ReadMemoryStatus().has_value());
  tree.Write("/proc/meminfo", "MemTotal: 1000 kB\nSwapTotal: 0 kB\n");
  // MemAvailable is missing.
  EXPECT_FALSE(MemInfoReader(tree.Root()).ReadMemoryStatus().has_value());
  tree.Write("/proc/meminfo", "MemAvailable: 1000 kB\n");
  // MemTotal is missing.
  EXPECT_FALSE(MemInfoReader(tree.Root()).ReadMemoryStatus().has_value());
}

// The load the impact figures use: whole percent, halves up; nothing when
// the load has no value.
TEST(MemInfoTest, MemoryLoadIsRoundedHalfUp) {
  struct Case {
    const char* meminfo;  // nullptr: no file
    std::optional<double> load;
  };
  // Load is (total - available) / total, rounded to a whole percent with halves going up. For
  // example, 3200000 of 8000000 used gives 40. A load of 1/8 = 12.5 and one of 125/1000 both give
  // 13, while 124/1000 = 12.4 gives 12. No value comes back when the file is missing, either
  // figure is missing, the total is 0, or available exceeds total.
  const Case cases[] = {
      {"MemTotal: 8000000 kB\nMemAvailable: 4800000 kB\n", 40.0},
      {"MemTotal: 8000000 kB\nMemAvailable: 3600000 kB\n", 55.0},
      {"MemTotal: 8000000 kB\nMemAvailable: 2000000 kB\n", 75.0},
      {"MemTotal: 8 kB\nMemAvailable: 7 kB\n", 13.0},        // 12.5
      {"MemTotal: 1000 kB\nMemAvailable: 875 kB\n", 13.0},   // 12.5
      {"MemTotal: 1000 kB\nMemAvailable: 876 kB\n", 12.0},   // 12.4
      {"MemTotal: 1000 kB\nMemAvailable: 1000 kB\n", 0.0},
      {"MemTotal: 1000 kB\nMemAvailable: 0 kB\n", 100.0},
      {nullptr, std::nullopt},
      {"MemAvailable: 1000 kB\n", std::nullopt},
      {"MemTotal: 1000 kB\n", std::nullopt},
      {"MemTotal: 0 kB\nMemAvailable: 0 kB\n", std::nullopt},
      {"MemTotal: 1000 kB\nMemAvailable: 1001 kB\n", std::nullopt},
  };
  for (const Case& c : cases) {
    kestrune::testing::HostTreeCopy tree;
    if (c.meminfo) tree.Write("/proc/meminfo", c.meminfo);
    // ReadMemoryLoad is a free function taking the host root directly, with no reader object.
    EXPECT_EQ(ReadMemoryLoad(tree.Root()), c.load) << (c.meminfo ? c.meminfo : "no file");
  }
}

}  // namespace
}  // namespace kestrune::platform
