#include "Core/platform/firmware/pci_ids.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;
using kestrune::testing::FixturePath;
using kestrune::testing::TempDir;

TEST(PciIdsTest, LooksUpVendorAndDeviceNames) {
  const PciIdsReader reader(HostRoot(FixturePath("host/amdgpu")));
  const auto navi = reader.Lookup(0x1002, 0x73df);
  EXPECT_EQ(navi.vendor, "Advanced Micro Devices, Inc. [AMD/ATI]");
  EXPECT_EQ(navi.device, "Navi 22 [Radeon RX 6700/6700 XT/6750 XT / 6800M/6850M XT]");
  // A subsystem line ("\t\t1002 0e36") is not a device; an id under another
  // vendor is not this vendor's.
  EXPECT_FALSE(reader.Lookup(0x1002, 0x0e36).device.has_value());
  EXPECT_FALSE(reader.Lookup(0x1002, 0x4692).device.has_value());
  EXPECT_EQ(reader.Lookup(0x8086, 0x4692).device, "Alder Lake-S GT1 [UHD Graphics 730]");
  const auto unknown = reader.Lookup(0x10de, 0x2484);
  EXPECT_FALSE(unknown.vendor.has_value());
  EXPECT_FALSE(unknown.device.has_value());
  // No database at all: empty names, the callers' fall-backs apply.
  EXPECT_FALSE(PciIdsReader(HostRoot(FixturePath("host/proc-only"))).Lookup(0x1002, 0x73df).vendor.has_value());

  EXPECT_EQ(PciIdsReader::Find("C 03  Display controller\n\t00  VGA compatible controller\n", 0x0003, 0x0000).vendor,
            std::nullopt);
  EXPECT_EQ(PciIdsReader::Find("10de  NVIDIA Corporation\r\n\t2484  GA104 [GeForce RTX 3070]\r\n", 0x10de, 0x2484)
                .device,
            "GA104 [GeForce RTX 3070]");
}

// The cached lookup answers as the reader does, per root, and keeps its
// answer once the database is gone.
TEST(PciIdsTest, CachedLookupKeepsNamesPerRoot) {
  TempDir tmp;
  fs::create_directories(tmp / "usr/share/misc");
  fs::copy_file(FixturePath("host/amdgpu/usr/share/misc/pci.ids"), tmp / "usr/share/misc/pci.ids");
  const HostRoot root(tmp.path());
  EXPECT_EQ(CachedPciIdsLookup(root, 0x1002, 0x73df).device,
            PciIdsReader(root).Lookup(0x1002, 0x73df).device);
  fs::remove(tmp / "usr/share/misc/pci.ids");
  EXPECT_EQ(CachedPciIdsLookup(root, 0x1002, 0x73df).vendor, "Advanced Micro Devices, Inc. [AMD/ATI]");
  EXPECT_FALSE(CachedPciIdsLookup(root, 0x8086, 0x4692).device.has_value());  // first asked without a database
  EXPECT_FALSE(CachedPciIdsLookup(HostRoot(FixturePath("host/proc-only")), 0x1002, 0x73df).vendor.has_value());
}

TEST(PciIdsTest, TheInstalledDatabaseNamesCommonGpus) {
  if (!std::filesystem::exists("/usr/share/misc/pci.ids") && !std::filesystem::exists("/usr/share/hwdata/pci.ids")) {
    GTEST_SKIP() << "the pci.ids package is not installed";
  }
  EXPECT_EQ(PciIdsReader().Lookup(0x10de, 0x2484).device, "GA104 [GeForce RTX 3070]");
}

}  // namespace
}  // namespace kestrune::platform
