#include "Core/platform/firmware/machine_info.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace kestrune::platform {
namespace {

using kestrune::testing::FixturePath;

TEST(MachineInfoTest, PrimaryEthernetMacFromFixtureTrees) {
  const struct {
    const char* tree;
    const char* expected;
  } cases[] = {
      // Only the loopback interface: no wired adapter.
      {"host/machine-info-lo-only", ""},
      // Wi-Fi has the lower index but is not Ethernet; the address is
      // written in lower case.
      {"host/machine-info-eth-wlan", "00:1b:21:0a:0b:0c"},
      // A zero address and a phy80211 link are skipped; the lower index
      // wins over the name order.
      {"host/machine-info-two-eth", "70:85:c2:12:34:56"},
      // No /sys at all.
      {"host/does-not-exist", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tree);
    auto info = MakeLinuxMachineInfo(HostRoot(FixturePath(c.tree)));
    EXPECT_EQ(info->PrimaryEthernetMac(), c.expected);
  }
}

TEST(MachineInfoTest, OperatingSystemFromOsRelease) {
  auto debian = MakeLinuxMachineInfo(HostRoot(FixturePath("host/machine-info-eth-wlan")));
  auto release = debian->OperatingSystem();
  ASSERT_TRUE(release.has_value());
  EXPECT_EQ(release->name, "Debian GNU/Linux");
  EXPECT_EQ(release->version_id, "12");

  // Unquoted value with an escaped blank; comments are skipped.
  auto fedora = MakeLinuxMachineInfo(HostRoot(FixturePath("host/machine-info-two-eth")));
  release = fedora->OperatingSystem();
  ASSERT_TRUE(release.has_value());
  EXPECT_EQ(release->name, "Fedora Linux");
  EXPECT_EQ(release->version_id, "40");

  auto none = MakeLinuxMachineInfo(HostRoot(FixturePath("host/machine-info-lo-only")));
  EXPECT_FALSE(none->OperatingSystem().has_value());
}

TEST(MachineInfoTest, LiveSourcesAnswer) {
  const MachineInfo& info = SystemMachineInfo();
  EXPECT_FALSE(info.CpuVendor().empty() && info.CpuBrand().empty());
  const auto name = info.ComputerName();
  ASSERT_TRUE(name.has_value());
  EXPECT_FALSE(name->empty());
  const auto user = info.UserName();
  ASSERT_TRUE(user.has_value());
  EXPECT_FALSE(user->empty());
  EXPECT_FALSE(info.KernelRelease().empty());
}

}  // namespace
}  // namespace kestrune::platform
