/*
 * Checks that a DRM reader over a fixture host tree finds graphics cards through their device
 * links, with their PCI address, IDs, boot VGA flag and driver. ReadValues then adds each card's
 * live counters. Values a card's fixture lacks come back empty, not as zero. The second test maps
 * PCIe link speed text to rates and rates to generations.
 */
#include "Core/platform/gpu/drm_card.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace kestrune::platform {
namespace {

using kestrune::testing::FixturePath;

TEST(DrmCardTest, FindsCardsThroughTheirDeviceLinks) {
  const DrmReader reader(HostRoot(FixturePath("host/amdgpu")));
  auto cards = reader.Scan();
  ASSERT_EQ(cards.size(), 2u);  // connectors and render nodes are no cards
  EXPECT_EQ(cards[0].id, "card0");
  EXPECT_EQ(cards[0].pci_address, "0000:00:02.0");
  EXPECT_FALSE(cards[0].boot_vga);
  DrmCard& amd = cards[1];
  EXPECT_EQ(amd.device_path, "/sys/devices/pci0000:00/0000:00:03.1/0000:0b:00.0/0000:0c:00.0/0000:0d:00.0");
  EXPECT_EQ(amd.pci_address, "0000:0d:00.0");
  EXPECT_EQ(amd.vendor_id, 0x1002u);
  EXPECT_EQ(amd.device_id, 0x73dfu);
  EXPECT_TRUE(amd.boot_vga);
  EXPECT_EQ(amd.driver, "amdgpu");
  EXPECT_EQ(cards[0].driver, "");  // no driver link
  // ReadValues fills the counters of a card that Scan returned, here 7 % busy and a x16 link at 16
  // GT/s.
  reader.ReadValues(amd);
  EXPECT_EQ(amd.gpu_busy_percent, 7);
  EXPECT_EQ(amd.vram_total_bytes, 12868124672);
  EXPECT_EQ(amd.link_width, 16);
  EXPECT_DOUBLE_EQ(*amd.link_speed_gts, 16.0);
  EXPECT_FALSE(amd.gt_act_freq_mhz.has_value());

  auto intel = DrmReader(HostRoot(FixturePath("host/intel-smt"))).Scan();
  ASSERT_EQ(intel.size(), 1u);
  DrmReader(HostRoot(FixturePath("host/intel-smt"))).ReadValues(intel[0]);
  EXPECT_DOUBLE_EQ(*intel[0].gt_act_freq_mhz, 1100.0);
  EXPECT_FALSE(intel[0].gpu_busy_percent.has_value());
}

TEST(DrmCardTest, MapsLinkSpeedsToGenerations) {
  // Only a GT/s unit yields a rate: the number before it is taken and any text after the unit is
  // ignored, while another unit or no number gives none.
  EXPECT_DOUBLE_EQ(*ParsePcieLinkSpeed("2.5 GT/s PCIe"), 2.5);
  EXPECT_DOUBLE_EQ(*ParsePcieLinkSpeed("8 GT/s"), 8.0);
  EXPECT_FALSE(ParsePcieLinkSpeed("Unknown").has_value());
  EXPECT_FALSE(ParsePcieLinkSpeed("16.0 MB/s").has_value());
  const std::pair<double, int> generations[] = {{2.5, 1}, {5.0, 2}, {8.0, 3}, {16.0, 4}, {32.0, 5}, {64.0, 6}};
  // Each generation doubles the rate, from 2.5 GT/s for the first to 64 for the sixth; a rate
  // between two steps, such as 10, has no generation.
  for (const auto& [rate, generation] : generations) EXPECT_EQ(PcieGeneration(rate), generation) << rate;
  EXPECT_FALSE(PcieGeneration(10.0).has_value());
}

}  // namespace
}  // namespace kestrune::platform
