#include "Core/platform/storage/volume_table.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "Core/platform/storage/physical_disks.h"
#include "tests/fakes/host_tree_copy.h"

namespace kestrune::platform {
namespace {

std::map<std::string, std::string> LettersToPaths(const std::vector<Volume>& volumes) {
  std::map<std::string, std::string> letters;
  for (const Volume& volume : volumes) letters[volume.DriveText()] = volume.mount_path;
  return letters;
}

VolumeTable FixtureTable(const HostRoot& root) {
  return VolumeTable(root, [](const std::filesystem::path&) { return std::optional<VolumeSpace>(); });
}

TEST(VolumeTableTest, GivesRootCAndOneLetterPerDevice) {
  const testing::HostTreeCopy host("storage-desktop");
  VolumeTable table = FixtureTable(host.Root());
  const std::vector<Volume> all = table.AllVolumes();

  // The bind mount (/srv/data/x at /mnt/x), the second btrfs subvolume,
  // /boot/efi, loop0 and zram0 get no letter; the malformed line is skipped.
  EXPECT_EQ(LettersToPaths(all), (std::map<std::string, std::string>{
                                     {"C:", "/"},
                                     {"D:", "/data/a"},
                                     {"E:", "/home"},
                                     {"F:", "/media/u/DVD"},
                                     {"G:", "/media/u/MY STICK"},  // \040 decoded
                                     {"H:", "/mnt/x"},
                                     {"I:", "/srv/raid"},
                                 }));
  std::map<std::string, std::pair<std::string, int>> devices;
  for (const Volume& volume : all) devices[volume.DriveText()] = {volume.device, volume.drive_type};
  EXPECT_EQ(devices["C:"], std::make_pair(std::string("nvme0n1p2"), kDriveFixed));
  EXPECT_EQ(devices["D:"], std::make_pair(std::string("sdc2"), kDriveFixed));
  EXPECT_EQ(devices["E:"], std::make_pair(std::string("dm-1"), kDriveFixed));
  EXPECT_EQ(devices["F:"], std::make_pair(std::string("sr0"), kDriveCdRom));
  EXPECT_EQ(devices["G:"], std::make_pair(std::string("sdb1"), kDriveRemovable));
  EXPECT_EQ(devices["H:"], std::make_pair(std::string("sda1"), kDriveFixed));

  // The listed volumes leave the optical drive out.
  const std::vector<Volume> listed = table.Volumes();
  EXPECT_EQ(listed.size(), all.size() - 1);
  for (const Volume& volume : listed) EXPECT_NE(volume.letter, 'F');

  ASSERT_TRUE(table.Find("g:\\"));
  EXPECT_EQ(table.Find("G")->dev_number, "8:17");
  EXPECT_FALSE(table.Find("Z:"));
}

TEST(VolumeTableTest, LettersStayWithTheirDevicesAcrossReads) {
  const testing::HostTreeCopy host("storage-desktop");
  VolumeTable table = FixtureTable(host.Root());
  ASSERT_EQ(table.AllVolumes().size(), 7u);

  // /home (E:) goes away and a new device appears: E: stays reserved for
  // dm-1, and the newcomer takes the lowest free letter, J:.
  const std::string mountinfo = testing::ReadFile(host.Root().Path("/proc/self/mountinfo"));
  std::string rewritten;
  for (std::size_t at = 0; at < mountinfo.size();) {
    const std::size_t end = mountinfo.find('\n', at);
    const std::string line = mountinfo.substr(at, end - at);
    at = end == std::string::npos ? mountinfo.size() : end + 1;
    if (line.find(" /home ") == std::string::npos) rewritten += line + "\n";
  }
  rewritten += "50 26 8:34 / /aaa rw - ext4 /dev/sdc2 rw\n";  // same device as D: (btrfs)
  rewritten += "51 26 8:33 / /early rw - ext4 /dev/sdc1 rw\n";  // a new device
  host.Write("/proc/self/mountinfo", rewritten);

  const auto letters = LettersToPaths(table.AllVolumes());
  EXPECT_EQ(letters.count("E:"), 0u);
  EXPECT_EQ(letters.at("D:"), "/aaa");  // same device, its shortest path now
  EXPECT_EQ(letters.at("J:"), "/early");
  EXPECT_EQ(letters.at("C:"), "/");

  // Once /home returns it is E: again.
  host.Write("/proc/self/mountinfo", mountinfo);
  EXPECT_EQ(LettersToPaths(table.AllVolumes()).at("E:"), "/home");
}

// Each malformed line is skipped on its own: the lines after it still
// count, and nothing it names becomes a volume.
TEST(VolumeTableTest, SkipsMalformedMountinfoLines) {
  const testing::HostTreeCopy host("storage-desktop");
  VolumeTable reference = FixtureTable(host.Root());
  const auto expected = LettersToPaths(reference.AllVolumes());
  const std::string mountinfo = testing::ReadFile(host.Root().Path("/proc/self/mountinfo"));
  const std::string malformed[] = {
      "",
      "41 26 8:33 / /x rw shared:20",                          // no " - "
      "41 26 8:33 - ext4 /dev/sdc1 rw",                        // fields missing before it
      "41 26 8:33 / /y rw - ext4",                             // no source after it
      "41 26 ../../class/block/sdc1 / /z rw - ext4 none rw",      // not M:m
      "41 26 8: / /z rw - ext4 none rw",
      "41 26 8:33 / relative rw - ext4 /dev/sdc1 rw",          // not absolute
      "41 26 8:33 / /a\\000b rw - ext4 /dev/sdc1 rw",          // a NUL once decoded
      "41 26 8:33 / /zz rw - ext4 /dev/" + std::string(5000, 'x') + " rw",  // no such node: by M:m
      std::string(70000, ' '),
  };
  for (const std::string& line : malformed) {
    SCOPED_TRACE(line.substr(0, 60));
    host.Write("/proc/self/mountinfo", line + "\n" + mountinfo);
    VolumeTable table = FixtureTable(host.Root());
    auto letters = LettersToPaths(table.AllVolumes());
    if (line.find("/zz ") != std::string::npos) {
      // Well-formed after all: the source names no node, so M:m gives sdc1.
      EXPECT_EQ(letters.size(), expected.size() + 1);
      EXPECT_EQ(letters.at("J:"), "/zz");
      letters.erase("J:");
    }
    EXPECT_EQ(letters, expected);
  }
}

TEST(VolumeTableTest, DecodesMountinfoEscapes) {
  EXPECT_EQ(DecodeMountPath("/media/u/MY\\040STICK"), "/media/u/MY STICK");
  EXPECT_EQ(DecodeMountPath("a\\011b\\012c\\134d"), "a\tb\nc\\d");
  EXPECT_EQ(DecodeMountPath("trailing\\04"), "trailing\\04");
  EXPECT_EQ(DecodeMountPath("\\999"), "\\999");
}

TEST(VolumeTableTest, FreeSpaceGoesThroughTheInjectedFunction) {
  const testing::HostTreeCopy host("storage-desktop");
  std::string asked;
  VolumeTable table(host.Root(), [&asked](const std::filesystem::path& mount) {
    asked = mount.string();
    return std::optional<VolumeSpace>(VolumeSpace{100, 25});
  });
  const std::optional<Volume> c = table.Find("C:");
  ASSERT_TRUE(c);
  EXPECT_EQ(table.FreeSpace(*c)->free_bytes, 25u);
  EXPECT_EQ(asked, "/");

  const std::optional<VolumeSpace> real = StatvfsFreeSpace("/");
  ASSERT_TRUE(real);
  EXPECT_GE(real->total_bytes, real->free_bytes);
  EXPECT_FALSE(StatvfsFreeSpace("/no/such/mount"));
}

TEST(PhysicalDisksTest, NumbersDisksAndMapsVolumes) {
  const testing::HostTreeCopy host("storage-desktop");
  const PhysicalDisks disks(host.Root());
  std::vector<std::string> names;
  for (const BlockDevice& disk : disks.disks()) names.push_back(disk.name);
  // dm-*, md0 (no device link), sr0, loop0 and zram0 are no physical disks.
  EXPECT_EQ(names, (std::vector<std::string>{"nvme0n1", "sda", "sdb", "sdc"}));

  const struct {
    const char* device;
    int number;
  } cases[] = {
      {"nvme0n1p2", 0}, {"nvme0n1", 0}, {"sda1", 1}, {"sdb1", 2}, {"sdc2", 3},
      {"dm-1", 0},   // LVM on dm-crypt on nvme0n1p3
      {"md0", -1},   // RAID1 over sda2 and sdc1
      {"sr0", -1}, {"absent", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(disks.DiskNumberFor(c.device), c.number) << c.device;
  EXPECT_EQ(disks.NameOf(3), "sdc");
  EXPECT_EQ(disks.NameOf(4), "");
}

// A virtual machine as CI runs on: one virtio disk with ext4 on the whole
// disk at "/", squashfs snaps on loop devices, an ext4 on zram, and the
// tmpfs, proc, sysfs and cgroup mounts. Only "/" is a volume.
TEST(VolumeTableTest, VirtualMachineHasOnlyItsRootDisk) {
  const testing::HostTreeCopy host("ci-vm");
  VolumeTable table = FixtureTable(host.Root());
  const std::vector<Volume> volumes = table.AllVolumes();
  ASSERT_EQ(volumes.size(), 1u);
  EXPECT_EQ(volumes[0].DriveText(), "C:");
  EXPECT_EQ(volumes[0].device, "vda");
  EXPECT_EQ(volumes[0].dev_number, "254:0");
  EXPECT_EQ(volumes[0].drive_type, kDriveFixed);

  const PhysicalDisks disks(host.Root());
  ASSERT_EQ(disks.disks().size(), 1u);
  EXPECT_EQ(disks.NameOf(0), "vda");
  EXPECT_EQ(disks.DiskNumberFor("vda"), 0);  // a whole disk maps to itself
}

// Eleven disks, numbered with every digit run compared as a number.
TEST(PhysicalDisksTest, ElevenDisksInNaturalOrder) {
  const testing::HostTreeCopy host("eleven-disks");
  const PhysicalDisks disks(host.Root());
  std::vector<std::string> names;
  for (const BlockDevice& disk : disks.disks()) names.push_back(disk.name);
  EXPECT_EQ(names, (std::vector<std::string>{"nvme0n1", "nvme1n1", "nvme2n1", "nvme10n1", "sda", "sdb", "sdc",
                                             "sdd", "sde", "sdf", "sdg"}));
  EXPECT_EQ(disks.DiskNumberFor("nvme10n1p1"), 3);
  EXPECT_EQ(disks.DiskNumberFor("sdg1"), 10);

  VolumeTable table = FixtureTable(host.Root());
  EXPECT_EQ(LettersToPaths(table.AllVolumes()),
            (std::map<std::string, std::string>{{"C:", "/"},
                                                {"D:", "/data/nvme1"},
                                                {"E:", "/data/nvme10"},
                                                {"F:", "/data/nvme2"},
                                                {"G:", "/data/sda"},
                                                {"H:", "/data/sdb"},
                                                {"I:", "/data/sdc"},
                                                {"J:", "/data/sdd"},
                                                {"K:", "/data/sde"},
                                                {"L:", "/data/sdf"},
                                                {"M:", "/data/sdg"}}));
}

}  // namespace
}  // namespace kestrune::platform
