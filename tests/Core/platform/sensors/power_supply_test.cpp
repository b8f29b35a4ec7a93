/*
 * Tests PowerSupplyReader, which scans sys/class/power_supply under a host root into one
 * PowerSupply per entry and reads only a known list of attribute files. Text gives an attribute's
 * raw text, and Integer gives its number when the text parses as one. ReadValues re-reads a single
 * supply in place.
 */
#include "Core/platform/sensors/power_supply.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace kestrune::platform {
namespace {

using kestrune::testing::FixturePath;
using kestrune::testing::TempDir;
using kestrune::testing::WriteFile;

TEST(PowerSupplyTest, ReadsTheKnownAttributesOfEverySupply) {
  const auto supplies = PowerSupplyReader(HostRoot(FixturePath("host/laptop-energy"))).Scan();
  ASSERT_EQ(supplies.size(), 2u);
  EXPECT_EQ(supplies[0].name, "AC");
  EXPECT_EQ(supplies[0].Text("type"), "Mains");
  const PowerSupply& battery = supplies[1];
  EXPECT_EQ(battery.name, "BAT0");
  EXPECT_EQ(battery.Text("model_name"), "DELL 5VKT485");
  EXPECT_EQ(battery.Integer("energy_full"), 45600000);
  EXPECT_EQ(battery.Integer("cycle_count"), 123);
  // Attributes outside the known list are not read at all.
  EXPECT_FALSE(battery.Text("technology").has_value());
  EXPECT_FALSE(battery.Text("scope").has_value());
}

TEST(PowerSupplyTest, ReReadsValuesAndKeepsNonNumericTextApart) {
  TempDir root("psu");
  WriteFile(root / "sys/class/power_supply/BAT1/type", "Battery\n");
  WriteFile(root / "sys/class/power_supply/BAT1/power_now", "unknown\n");
  WriteFile(root / "sys/class/power_supply/BAT1/capacity", "50\n");
  const PowerSupplyReader reader{HostRoot(root.path())};
  auto supplies = reader.Scan();
  ASSERT_EQ(supplies.size(), 1u);
  // Text that is not a number stays available as text, while Integer gives nothing for it and
  // nothing for an attribute that was never read.
  EXPECT_EQ(supplies[0].Text("power_now"), "unknown");
  EXPECT_FALSE(supplies[0].Integer("power_now").has_value());
  EXPECT_FALSE(supplies[0].Integer("absent").has_value());
  WriteFile(root / "sys/class/power_supply/BAT1/capacity", "49\n");
  ::unlink((root / "sys/class/power_supply/BAT1/power_now").c_str());
  // ReadValues picks up the changed capacity and drops power_now, whose file is gone.
  reader.ReadValues(supplies[0]);
  EXPECT_EQ(supplies[0].Integer("capacity"), 49);
  EXPECT_FALSE(supplies[0].Text("power_now").has_value());
}

}  // namespace
}  // namespace kestrune::platform
