/*
 * Tests ThermalZoneReader. Scan lists thermal_zone entries with their index and type and skips
 * cooling devices, and ReadValues fills in one zone's millidegrees. The proc-only fixture yields
 * no zones.
 */
#include "Core/platform/sensors/thermal_zone.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace kestrune::platform {
namespace {

using kestrune::testing::FixturePath;

TEST(ThermalZoneTest, ListsZonesButNotCoolingDevices) {
  const ThermalZoneReader reader(HostRoot(FixturePath("host/desktop-nct6775")));
  auto zones = reader.Scan();
  ASSERT_EQ(zones.size(), 3u);
  EXPECT_EQ(zones[1].id, "thermal_zone1");
  EXPECT_EQ(zones[1].index, 1);
  EXPECT_EQ(zones[1].type, "acpitz");
  EXPECT_EQ(zones[2].type, "pch_cannonlake");
  reader.ReadValues(zones[1]);
  EXPECT_DOUBLE_EQ(*zones[1].millidegrees, 29800.0);
  EXPECT_TRUE(ThermalZoneReader(HostRoot(FixturePath("host/proc-only"))).Scan().empty());
}

}  // namespace
}  // namespace kestrune::platform
