/*
 * Checks the helpers for reading a sysfs tree under a HostRoot. ResolveHostPath follows symbolic
 * links as the kernel would, while keeping every step inside the root. The parsers turn attribute
 * text into numbers. ListFolder and NaturalLess order names with their digit runs compared by
 * value. The inputs come from fixture trees and from links made in a TempDir.
 */
#include "Core/platform/files/sysfs.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;
using kestrune::testing::FixturePath;
using kestrune::testing::TempDir;
using kestrune::testing::WriteFile;

TEST(SysfsTest, ResolvesRelativeLinksLikeTheKernelDoes) {
  const HostRoot root(FixturePath("host/nvme-storage"));
  // Relative link targets count from the link's own folder. The block device link and the hwmon
  // link lead to the same device folder.
  EXPECT_EQ(ResolveHostPath(root, "/sys/block/nvme0n1/device"),
            "/sys/devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0");
  EXPECT_EQ(ResolveHostPath(root, "/sys/class/hwmon/hwmon2/device"),
            "/sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0");
  EXPECT_EQ(ResolveHostPath(root, "/sys/block/sda/device"), ResolveHostPath(root, "/sys/class/hwmon/hwmon2/device"));
  // Dot and dot-dot are applied as they are met, so /sys/./block/../block gets back to /sys/block
  // before following sda.
  EXPECT_EQ(ResolveHostPath(root, "/sys/./block/../block/sda/stat"),
            "/sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda/stat");
  EXPECT_FALSE(ResolveHostPath(root, "/sys/block/missing").has_value());
  // A missing entry anywhere along the path gives nothing.
  EXPECT_FALSE(ResolveHostPath(root, "/sys/block/vda/device/model").has_value());
}

TEST(SysfsTest, AbsoluteAndEscapingLinksStayInsideTheRoot) {
  TempDir root("sysfs");
  WriteFile(root / "sys/devices/x/name", "inside\n");
  fs::create_directories(root / "sys/class/a");
  // An absolute target counts from the host root, not from the real "/".
  fs::create_directory_symlink("/sys/devices/x", root / "sys/class/a/abs");
  // ".." beyond the root stops at the root.
  fs::create_directory_symlink("../../../../../../../sys/devices/x", root / "sys/class/a/up");
  // A link pointing at itself yields no path.
  fs::create_symlink("loop", root / "sys/class/a/loop");
  const HostRoot host(root.path());
  EXPECT_EQ(ResolveHostPath(host, "/sys/class/a/abs/name"), "/sys/devices/x/name");
  EXPECT_EQ(ResolveHostPath(host, "/sys/class/a/up/name"), "/sys/devices/x/name");
  EXPECT_FALSE(ResolveHostPath(host, "/sys/class/a/loop").has_value());
  // The root itself resolves to /.
  EXPECT_EQ(ResolveHostPath(host, "/"), "/");
}

TEST(SysfsTest, ParsesAttributeTexts) {
  // Spaces, tabs, CR and LF are removed from both ends.
  EXPECT_EQ(TrimSpace(" \t42\r\n"), "42");
  EXPECT_EQ(ParseInteger("-62000"), -62000);
  // Only plain decimal digits with an optional minus sign are accepted. The empty text, a trailing
  // space, a fraction, a hex prefix, words and a value too large for the result are all refused.
  for (const char* bad : {"", "12 ", "1.5", "0x10", "unknown", "99999999999999999999"}) {
    EXPECT_FALSE(ParseInteger(bad).has_value()) << bad;
  }
  EXPECT_DOUBLE_EQ(*ParseDecimal("2593.906"), 2593.906);
  // An exponent is refused.
  EXPECT_FALSE(ParseDecimal("1e5").has_value());

  TempDir root("sysfs");
  WriteFile(root / "vendor", "0x10de\n");
  WriteFile(root / "bad", "0xzz\n");
  // The 0x prefix and the trailing newline are accepted. Bad hex digits give nothing, and so does
  // a missing file for the integer reader.
  EXPECT_EQ(ReadHexAttribute(root / "vendor"), 0x10deu);
  EXPECT_FALSE(ReadHexAttribute(root / "bad").has_value());
  EXPECT_FALSE(ReadIntegerAttribute(root / "absent").has_value());
}

TEST(SysfsTest, ListsFoldersInNaturalOrder) {
  TempDir root("sysfs");
  // WriteFile makes plain files, and ListFolder lists them by name just the same.
  for (const char* name : {"hwmon10", "hwmon2", "card1", "hwmon0", "card0-DP-1"}) WriteFile(root / name, "");
  // hwmon2 sorts before hwmon10 because the digit runs compare as numbers. card0-DP-1 sorts before
  // card1 because 0 is less than 1.
  EXPECT_EQ(ListFolder(root.path()),
            (std::vector<std::string>{"card0-DP-1", "card1", "hwmon0", "hwmon2", "hwmon10"}));
  EXPECT_TRUE(ListFolder(root / "absent").empty());
  EXPECT_TRUE(NaturalLess("cpu9", "cpu10"));
  EXPECT_FALSE(NaturalLess("cpu10", "cpu9"));
  // Leading zeros do not count: 007 is 7, which is below 8.
  EXPECT_TRUE(NaturalLess("card007", "card8"));

  // Every digit run counts, not only a trailing one: the physical disk
  // numbers follow this order.
  const std::vector<std::string> disks = {"nvme0n1", "nvme1n1", "nvme2n1", "nvme10n1", "sda", "sdb", "vda"};
  for (std::size_t i = 0; i + 1 < disks.size(); ++i) {
    EXPECT_TRUE(NaturalLess(disks[i], disks[i + 1])) << disks[i] << " < " << disks[i + 1];
    EXPECT_FALSE(NaturalLess(disks[i + 1], disks[i])) << disks[i + 1] << " < " << disks[i];
  }
  EXPECT_TRUE(NaturalLess("nvme0n2", "nvme0n10"));
  // A prefix sorts first, and a name is not less than itself.
  EXPECT_TRUE(NaturalLess("sd", "sda"));
  EXPECT_FALSE(NaturalLess("sda", "sda"));
}

}  // namespace
}  // namespace kestrune::platform
