/*
 * Checks the per-CPU clock reader and the cpuinfo parser it falls back on. For each requested CPU,
 * the reader takes cpufreq's scaling_cur_freq in kHz, divided by 1000, when that parses. Otherwise
 * it takes the "cpu MHz" of the matching processor block in cpuinfo. A CPU with neither source has
 * no value.
 */
#include "Core/platform/cpu/cpu_clock.h"

#include <gtest/gtest.h>

#include "Core/platform/cpu/cpu_info.h"
#include "tests/support/temp_dir.h"

namespace kestrune::platform {
namespace {

using kestrune::testing::FixturePath;
using kestrune::testing::TempDir;
using kestrune::testing::WriteFile;

TEST(CpuClockTest, PrefersCpufreqAndFallsBackToCpuinfoPerCpu) {
  TempDir root("clock");
  // 3412000 kHz gives 3412 MHz, and this beats cpuinfo's 999 for cpu0.
  WriteFile(root / "sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", "3412000\n");
  // An unparsable cpufreq value falls back to cpuinfo's 2200.5.
  WriteFile(root / "sys/devices/system/cpu/cpu1/cpufreq/scaling_cur_freq", "garbage\n");
  WriteFile(root / "proc/cpuinfo",
            "processor\t: 0\ncpu MHz\t\t: 999.000\n\n"
            "processor\t: 1\ncpu MHz\t\t: 2200.500\n\n"
            "processor\t: 2\nmodel name\t: x\n\n");
  const CpuClockReader reader{HostRoot(root.path())};
  // The result has one entry per requested CPU, in request order. cpu2 has a block with no MHz
  // line, and cpu3 has nothing at all.
  const auto clocks = reader.ReadMhz(std::vector<int>{0, 1, 2, 3});
  ASSERT_EQ(clocks.size(), 4u);
  EXPECT_DOUBLE_EQ(*clocks[0], 3412.0);
  EXPECT_DOUBLE_EQ(*clocks[1], 2200.5);
  EXPECT_FALSE(clocks[2].has_value());
  EXPECT_FALSE(clocks[3].has_value());
  EXPECT_DOUBLE_EQ(*reader.ReadMhz(0), 3412.0);
}

TEST(CpuClockTest, FixtureTreesUseTheirOwnSource) {
  EXPECT_DOUBLE_EQ(*CpuClockReader(HostRoot(FixturePath("host/intel-smt"))).ReadMhz(5), 3350.0);
  EXPECT_DOUBLE_EQ(*CpuClockReader(HostRoot(FixturePath("host/proc-only"))).ReadMhz(1), 2593.906);
}

TEST(CpuInfoTest, TakesFirstModelNameAndMhzPerProcessor) {
  // Only the first model name is kept. A MHz value that does not parse is dropped. A non-numeric
  // processor line leaves its MHz line out, so only processors 0 and 1 end up in the map.
  const CpuInfoText info = CpuInfoReader::Parse(
      "processor\t: 0\nmodel name\t: First CPU\ncpu MHz\t\t: 1000.0\n\n"
      "processor\t: 1\nmodel name\t: Second\ncpu MHz\t\t: abc\n\n"
      "cpu MHz\t\t: 5.0\n"  // no processor line in force is still processor 1
      "processor\t: x\ncpu MHz\t\t: 7.0\n");
  EXPECT_EQ(info.model_name, "First CPU");
  EXPECT_EQ(info.mhz.size(), 2u);
  EXPECT_DOUBLE_EQ(info.mhz.at(0), 1000.0);
  EXPECT_DOUBLE_EQ(info.mhz.at(1), 5.0);
  const auto fixture = CpuInfoReader(HostRoot(FixturePath("host/intel-smt"))).Read();
  ASSERT_TRUE(fixture.has_value());
  EXPECT_EQ(fixture->model_name, "12th Gen Intel(R) Core(TM) i3-12100");
}

}  // namespace
}  // namespace kestrune::platform
