/*
 * Checks the block device reader against the nvme-storage fixture tree and its helpers on direct
 * input. A scan lists the whole disks in the order shown, each with its model text and sysfs
 * device path. The model lookup by name agrees with the scan, and per-disk stat counters are read
 * by device name. The second test feeds the model composer and the stat-line parser directly,
 * covering padding, empty parts and short lines.
 */
#include "Core/platform/storage/block_device.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace kestrune::platform {
namespace {

using kestrune::testing::FixturePath;

TEST(BlockDeviceTest, ListsWholeDisksWithTheirModelAndCounters) {
  const HostRoot root(FixturePath("host/nvme-storage"));
  const BlockDeviceReader reader(root);
  const auto disks = reader.Scan();
  std::vector<std::string> names;
  for (const auto& disk : disks) names.push_back(disk.name);
  EXPECT_EQ(names, (std::vector<std::string>{"nvme0n1", "sda", "sdb", "vda"}));
  EXPECT_EQ(disks[0].model, "Samsung SSD 970 EVO Plus 1TB");
  EXPECT_EQ(disks[0].device_path, "/sys/devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0");
  EXPECT_EQ(disks[1].model, "WDC WD40EFRX-68N");   // vendor "ATA" is left out
  EXPECT_EQ(disks[2].model, "SanDisk Ultra Fit");  // other vendors go in front
  EXPECT_EQ(disks[3].model, "");                   // virtio: no model text
  // The lookup by name gives the same text the scan stored, and an unknown name gives empty text
  // rather than a failure.
  EXPECT_EQ(LinuxDriveModel("sda", root), disks[1].model);
  EXPECT_EQ(LinuxDriveModel("missing", root), "");

  const auto stat = reader.ReadStat("nvme0n1");
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->read_sectors, 9437184u);
  EXPECT_EQ(stat->write_sectors, 20971520u);
  EXPECT_EQ(stat->io_ticks_ms, 120000u);
  // A device with no stat file gives no value at all, not zeroed counters.
  EXPECT_FALSE(reader.ReadStat("missing").has_value());
}

TEST(BlockDeviceTest, ComposesModelsAndParsesStatLines) {
  // Both parts are trimmed and the ATA vendor is dropped, so only the trimmed model remains.
  EXPECT_EQ(ComposeDriveModel("ATA     ", "ST2000DM008-2FR1 "), "ST2000DM008-2FR1");
  EXPECT_EQ(ComposeDriveModel("", "X"), "X");
  // A model that trims to nothing gives empty text, even though the vendor is present.
  EXPECT_EQ(ComposeDriveModel("WDC", "  "), "");
  EXPECT_EQ(ComposeDriveModel(" Kingston ", "DataTraveler"), "Kingston DataTraveler");
  // Old kernels write 11 fields, newer ones 15 or 17; fewer than 10 is no stat.
  EXPECT_EQ(BlockDeviceReader::ParseStat("1 2 3 4 5 6 7 8 9 10 11")->io_ticks_ms, 10u);
  // With 17 fields the seventh is still write_sectors, so trailing fields never shift the earlier
  // positions.
  EXPECT_EQ(BlockDeviceReader::ParseStat("1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17")->write_sectors, 7u);
  // Nine fields fall one short of the ten needed, so the line gives no stat.
  EXPECT_FALSE(BlockDeviceReader::ParseStat("1 2 3 4 5 6 7 8 9").has_value());
  EXPECT_FALSE(BlockDeviceReader::ParseStat("").has_value());
}

}  // namespace
}  // namespace kestrune::platform
