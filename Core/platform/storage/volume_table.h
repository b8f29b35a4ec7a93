#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/platform/files/host_root.h"

namespace kestrune::platform {

// Drive types as the storage code knows them.
inline constexpr int kDriveRemovable = 2;
inline constexpr int kDriveFixed = 3;
inline constexpr int kDriveCdRom = 5;

// One volume: a block device with at least one mount, under its letter.
struct Volume {
  char letter = 0;          // 'C'..'Z'
  std::string mount_path;   // "/" if mounted there, else its shortest mount path
  std::string device;       // kernel name: "nvme0n1p2", "dm-0", "vda"
  std::string dev_number;   // "major:minor" of its sysfs dev file
  int drive_type = kDriveFixed;

  std::string DriveText() const { return std::string(1, letter) + ":"; }
};

struct VolumeSpace {
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;  // free for all users (reserved blocks included)
};

// statvfs of a mount path, or nothing when it fails.
using FreeSpaceFunction = std::function<std::optional<VolumeSpace>(const std::filesystem::path& mount)>;
std::optional<VolumeSpace> StatvfsFreeSpace(const std::filesystem::path& mount);

// Drive letters for this machine's mounted block devices, read from
// <proc>/self/mountinfo. Bind mounts and btrfs subvolumes of one device
// collapse into one volume; loop, RAM and zram devices and mounts at /boot,
// /efi or below /boot get none. The first read gives "/" C: and the rest
// D:, E:, ... in mount-path byte order; a letter then stays with its
// device (keyed by the sysfs major:minor) for the life of the table, a
// device that disappears keeps its letter reserved, and a new one takes the
// lowest free letter. A device beyond Z: gets none and is not listed.
//
// Threading: safe for concurrent use; one mutex guards the letter map.
class VolumeTable {
 public:
  explicit VolumeTable(HostRoot root = HostRoot(), FreeSpaceFunction free_space = StatvfsFreeSpace);

  // Every lettered volume, CD-ROMs included, in letter order (re-reads
  // the mount table).
  std::vector<Volume> AllVolumes();

  // The fixed (3) and removable (2) volumes, in letter order.
  std::vector<Volume> Volumes();

  // The volume under a drive text ("C", "C:", "C:\"), CD-ROMs included.
  std::optional<Volume> Find(std::string_view drive);

  // Size and free space of a volume's mount path.
  std::optional<VolumeSpace> FreeSpace(const Volume& volume) const;

  const HostRoot& root() const { return root_; }

 private:
  HostRoot root_;
  FreeSpaceFunction free_space_;
  std::mutex mutex_;
  std::map<std::string, char> letters_;  // dev number -> letter, never shrinks
};

// The process-wide table over HostRoot::FromEnvironment(), shared by the
// storage build and the SMART rows so both give a drive the same letter.
VolumeTable& SystemVolumeTable();

// Decodes mountinfo's octal escapes (\040 blank, \011 tab, \012 line
// feed, \134 backslash).
std::string DecodeMountPath(std::string_view text);

}  // namespace kestrune::platform
