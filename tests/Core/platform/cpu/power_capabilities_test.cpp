#include "Core/platform/cpu/power_capabilities.h"

#include <gtest/gtest.h>

#include "tests/fakes/host_tree_copy.h"

namespace kestrune::platform {
namespace {

// Throttling is the first online CPU's cpufreq folder; the minimum throttle
// is its lowest clock over its highest, in whole percent.
TEST(PowerCapabilitiesTest, ThrottleFromCpufreq) {
  struct Case {
    const char* name;
    const char* online;    // nullptr: keep the tree's
    const char* min_khz;   // nullptr: no file
    const char* max_khz;
    bool throttle;
    int min_throttle;
  };
  const Case cases[] = {
      {"min and max", nullptr, "800000", "4700000", true, 17},
      {"no clock files", nullptr, nullptr, nullptr, true, 0},
      {"maximum 0", nullptr, "800000", "0", true, 0},
      {"garbage maximum", nullptr, "800000", "fast", true, 0},
      {"minimum above maximum", nullptr, "5000000", "4700000", true, 100},
      {"huge minimum", nullptr, "9223372036854775807", "9223372036854775807", true, 100},
      {"first online CPU has no cpufreq", "8-9\n", "800000", "4700000", false, 0},
  };
  for (const auto& c : cases) {
    kestrune::testing::HostTreeCopy tree("intel-smt");
    if (c.online) tree.Write("/sys/devices/system/cpu/online", c.online);
    if (c.min_khz) tree.Write("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_min_freq", c.min_khz);
    if (c.max_khz) tree.Write("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", c.max_khz);
    const auto caps = PowerCapabilitiesReader(tree.Root()).Read();
    ASSERT_TRUE(caps.has_value()) << c.name;
    EXPECT_EQ(caps->processor_throttle, c.throttle) << c.name;
    EXPECT_EQ(caps->processor_min_throttle, c.min_throttle) << c.name;
  }

  // No cpufreq at all, and no CPU folder at all.
  kestrune::testing::HostTreeCopy tree("intel-smt");
  tree.Remove("/sys/devices/system/cpu/cpu0/cpufreq");
  const auto without = PowerCapabilitiesReader(tree.Root()).Read();
  ASSERT_TRUE(without.has_value());
  EXPECT_FALSE(without->processor_throttle);
  kestrune::testing::HostTreeCopy proc_only("proc-only");
  EXPECT_FALSE(PowerCapabilitiesReader(proc_only.Root()).Read().has_value());
}

}  // namespace
}  // namespace kestrune::platform
