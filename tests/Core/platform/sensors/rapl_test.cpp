/*
 * Tests RaplReader on fixture roots, and RaplPowerWatts, which turns two energy readings in
 * microjoules, a counter range and an interval in seconds into watts.
 */
#include "Core/platform/sensors/rapl.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace kestrune::platform {
namespace {

using kestrune::testing::FixturePath;

TEST(RaplTest, PowerOverTwoReadingsAllowsOneWrap) {
  const auto zone = RaplReader(HostRoot(FixturePath("host/intel-smt"))).ReadZone("intel-rapl:0");
  ASSERT_TRUE(zone.has_value());
  EXPECT_EQ(zone->name, "package-0");
  EXPECT_EQ(zone->energy_uj, 262140000000u);
  EXPECT_EQ(zone->max_energy_range_uj, 262143328850u);
  EXPECT_FALSE(RaplReader(HostRoot(FixturePath("host/amd-k10temp"))).ReadZone("intel-rapl:0").has_value());

  // (31,000,000 - 1,000,000) µJ over 2 s gives 15 W.
  EXPECT_DOUBLE_EQ(*RaplPowerWatts(1'000'000, 31'000'000, 100'000'000, 2.0), 15.0);
  // A drop counts as one wrap: 100,000,000 - 95,000,000 + 5,000,000 = 10,000,000 µJ in 1 s gives
  // 10 W. Without a known range, or with a zero interval, there is no value.
  EXPECT_DOUBLE_EQ(*RaplPowerWatts(95'000'000, 5'000'000, 100'000'000, 1.0), 10.0);  // wrapped
  EXPECT_FALSE(RaplPowerWatts(95'000'000, 5'000'000, std::nullopt, 1.0).has_value());
  EXPECT_FALSE(RaplPowerWatts(1, 2, 100, 0.0).has_value());
  EXPECT_FALSE(RaplPowerWatts(0, 500, 100, 1.0).has_value());  // more than one range: not trustworthy
}

}  // namespace
}  // namespace kestrune::platform
