/*
 * Checks parsing of meminfo text from a fixture and from a string. Values keep the file's units,
 * malformed and negative lines are dropped, and a memory load needs both MemTotal and MemAvailable
 * and a nonzero total.
 */
#include "Core/platform/meminfo.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace kestrune::platform {
namespace {

using kestrune::testing::FixturePath;

TEST(MemInfoTest, MemoryLoadFromTotalAndAvailable) {
  const auto info = MemInfoReader(HostRoot(FixturePath("host/intel-smt"))).Read();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Value("MemTotal"), 16219884u);
  // (16219884 - 12164913) / 16219884 is exactly 0.25, so the fixture's load is 25 %.
  EXPECT_NEAR(*MemoryLoadPercent(*info), (16219884.0 - 12164913.0) / 16219884.0 * 100.0, 1e-9);

  const MemInfo parsed = MemInfoReader::Parse("MemTotal: 1000 kB\nHugePages_Total:       4\nbad line\nX: -1 kB\n");
  EXPECT_EQ(parsed.Value("HugePages_Total"), 4u);
  EXPECT_FALSE(parsed.Value("X").has_value());
  EXPECT_FALSE(MemoryLoadPercent(parsed).has_value());  // no MemAvailable
  EXPECT_FALSE(MemoryLoadPercent(MemInfoReader::Parse("MemTotal: 0 kB\nMemAvailable: 0 kB\n")).has_value());
}

}  // namespace
}  // namespace kestrune::platform
