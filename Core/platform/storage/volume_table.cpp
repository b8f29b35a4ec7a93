/*
 * Builds drive-lettered volumes from the mount table. ReadMounts parses mountinfo into device and
 * mount-path pairs. AllVolumes folds these into one volume per device, adds each device's sysfs
 * dev number and drive type, then hands out letters from a map that persists across calls under a
 * mutex. Volumes and Find both go through AllVolumes, so each call re-reads the mounts while
 * letters stay put. Free space goes through an injected function; the process-wide table wires it
 * to statvfs below its host root.
 */
#include "Core/platform/storage/volume_table.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "Core/platform/base/file_system.h"
#include "Core/platform/files/sysfs.h"
#include "Core/platform/base/text_fields.h"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;

// Upper bound on the mountinfo text passed to ReadTextFile.
constexpr std::size_t kMaxMountInfoBytes = 4u * 1024u * 1024u;
// Letters run from C to Z, so at most 24 devices ever get one.
constexpr char kFirstLetter = 'C';
constexpr char kLastLetter = 'Z';

// mountinfo fields before " - ".
constexpr std::size_t kMajorMinorField = 2;
// Zero-based fields: 0 mount ID, 1 parent ID, 2 major:minor, 3 root, 4 mount point.
constexpr std::size_t kMountPointField = 4;

struct Mount {
  std::string device;
  std::string mount_path;
};

bool HasPrefix(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Loop, RAM-disk and zram devices are matched by kernel-name prefix and never become volumes.
bool SkippedDevice(std::string_view name) {
  return HasPrefix(name, "loop") || HasPrefix(name, "ram") || HasPrefix(name, "zram");
}

// "M:m", both decimal: anything else would be looked up as a path below
// /sys/dev/block.
bool IsMajorMinor(std::string_view field) {
  // Both sides of the colon must parse as unsigned numbers: "259:2" passes, while "8" and "8:"
  // fail.
  const std::size_t colon = field.find(':');
  return colon != std::string_view::npos && ParseUnsigned(field.substr(0, colon)) &&
         ParseUnsigned(field.substr(colon + 1));
}

// Matching "/boot/" rather than the bare "/boot" prefix keeps a path such as "/bootstrap".
bool SystemPartitionMount(std::string_view path) {
  return path == "/boot" || path == "/efi" || HasPrefix(path, "/boot/");
}

bool IsBlockDevice(const HostRoot& root, const std::string& name) {
  std::error_code error;
  return !name.empty() && fs::exists(root.Path("/sys/class/block/" + name), error);
}

// The kernel name of the block device behind a mount, or empty.
std::string MountDevice(const HostRoot& root, const std::string& source, std::string_view major_minor) {
  // A /dev/ source is tried first, by the last name of its resolved path; if that is no block
  // device, or the source is not under /dev/, the mount's major:minor link under /sys/dev/block
  // decides.
  if (HasPrefix(source, "/dev/")) {
    const std::optional<std::string> resolved = ResolveHostPath(root, source);
    const std::string name(HostPathName(resolved ? *resolved : source));
    if (IsBlockDevice(root, name)) return name;
  }
  if (const auto resolved = ResolveHostPath(root, "/sys/dev/block/" + std::string(major_minor))) {
    const std::string name(HostPathName(*resolved));
    if (IsBlockDevice(root, name)) return name;
  }
  return {};
}

std::vector<Mount> ReadMounts(const HostRoot& root) {
  std::vector<Mount> mounts;
  const std::optional<std::string> text = ReadTextFile(root.Path("/proc/self/mountinfo"), kMaxMountInfoBytes);
  if (!text) return mounts;
  for (std::string_view line : SplitLines(*text)) {
    const std::size_t separator = line.find(" - ");
    if (separator == std::string_view::npos) continue;
    const std::vector<std::string_view> left = SplitFields(line.substr(0, separator));
    const std::vector<std::string_view> right = SplitFields(line.substr(separator + 3));
    // The left side needs at least five fields, through the mount point; the right side needs the
    // filesystem type and the source, which is right[1].
    if (left.size() <= kMountPointField || right.size() < 2) continue;  // malformed
    if (!IsMajorMinor(left[kMajorMinorField])) continue;
    Mount mount;
    mount.mount_path = DecodeMountPath(left[kMountPointField]);
    // The kernel prints absolute paths without NUL bytes; anything else
    // (a NUL would cut the path short in statvfs) is no mount point.
    if (mount.mount_path.empty() || mount.mount_path.front() != '/' ||
        mount.mount_path.find('\0') != std::string::npos) {
      continue;
    }
    // Boot and EFI mounts are dropped before the device lookup, so they cost no sysfs reads.
    if (SystemPartitionMount(mount.mount_path)) continue;
    // The mount source is escaped the same way as the mount path, so it is decoded before lookup.
    mount.device = MountDevice(root, DecodeMountPath(right[1]), left[kMajorMinorField]);
    if (mount.device.empty() || SkippedDevice(mount.device)) continue;
    mounts.push_back(std::move(mount));
  }
  return mounts;
}

// Root first, then byte order of the mount path.
bool VolumeOrder(const Volume& a, const Volume& b) {
  // "/" sorts before every other path; the rest compare as plain bytes, so "/data" precedes
  // "/home".
  if ((a.mount_path == "/") != (b.mount_path == "/")) return a.mount_path == "/";
  return a.mount_path < b.mount_path;
}

// The sysfs folder of a block device, resolved.
std::optional<std::string> BlockFolder(const HostRoot& root, const std::string& name) {
  return ResolveHostPath(root, "/sys/class/block/" + name);
}

// Returns kDriveCdRom for sr* names, and kDriveRemovable when the disk's removable attribute reads
// 1. Otherwise it returns kDriveFixed, including when the sysfs folder or the attribute is
// missing.
int DriveType(const HostRoot& root, const std::string& name) {
  if (HasPrefix(name, "sr")) return kDriveCdRom;
  std::optional<std::string> folder = BlockFolder(root, name);
  if (!folder) return kDriveFixed;
  std::error_code error;
  if (fs::exists(root.Path(*folder + "/partition"), error)) {
    // The removable attribute belongs to the whole disk, not the partition, so the lookup steps up
    // one folder.
    folder = fs::path(*folder).parent_path().string();  // the disk above the partition
  }
  const std::optional<std::int64_t> removable = ReadIntegerAttribute(root.Path(*folder + "/removable"));
  return removable && *removable == 1 ? kDriveRemovable : kDriveFixed;
}

}  // namespace

// A backslash followed by three octal digits becomes one byte. For "\040" the digits 0, 4, 0 give
// 0*64 + 4*8 + 0 = 32, a blank. Every other character is copied unchanged.
std::string DecodeMountPath(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string_view digits = text.substr(i + 1, 3);
      if (digits.size() == 3 && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        decoded.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    decoded.push_back(text[i]);
  }
  return decoded;
}

std::optional<VolumeSpace> StatvfsFreeSpace(const fs::path& mount) {
  struct statvfs info {};
  if (::statvfs(mount.c_str(), &info) != 0) return std::nullopt;
  VolumeSpace space;
  // f_blocks and f_bfree count units of f_frsize bytes, and the widening happens before the
  // multiply. For example, 1000 blocks of 4096 bytes give 4096000.
  space.total_bytes = static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize;
  space.free_bytes = static_cast<std::uint64_t>(info.f_bfree) * info.f_frsize;
  return space;
}

VolumeTable::VolumeTable(HostRoot root, FreeSpaceFunction free_space)
    : root_(std::move(root)), free_space_(std::move(free_space)) {}

std::vector<Volume> VolumeTable::AllVolumes() {
  // One volume per device: "/" wins, else the shortest path, then bytes.
  std::map<std::string, Volume> by_device;
  for (Mount& mount : ReadMounts(root_)) {
    // try_emplace creates a device's entry only once. Its first mount fills the volume, and later
    // mounts only compete for the path.
    auto [it, added] = by_device.try_emplace(mount.device);
    Volume& volume = it->second;
    if (added) {
      volume.device = mount.device;
      volume.mount_path = mount.mount_path;
      continue;
    }
    // For example, "/srv" beats "/mnt/a" because it is shorter, and "/" beats both.
    const auto better = [](const std::string& a, const std::string& b) {
      if ((a == "/") != (b == "/")) return a == "/";
      if (a.size() != b.size()) return a.size() < b.size();
      return a < b;
    };
    if (better(mount.mount_path, volume.mount_path)) volume.mount_path = mount.mount_path;
  }

  std::vector<Volume> volumes;
  for (auto& [device, volume] : by_device) {
    const std::optional<std::string> dev = ReadAttribute(root_.Path("/sys/class/block/" + device + "/dev"));
    // An unreadable dev file falls back to the kernel name as the letter key, so such a device
    // still keeps one letter.
    volume.dev_number = dev ? std::string(TrimSpace(*dev)) : device;
    volume.drive_type = DriveType(root_, device);
    volumes.push_back(std::move(volume));
  }
  // Sorting before lettering is what gives "/" C: and the rest letters in mount-path order on the
  // first call.
  std::sort(volumes.begin(), volumes.end(), VolumeOrder);

  // The lock covers only the letter map; the mount and sysfs reads above run without it.
  std::lock_guard<std::mutex> lock(mutex_);
  std::set<char> taken;
  // Letters of devices no longer mounted remain in letters_, so they stay taken.
  for (const auto& [dev, letter] : letters_) taken.insert(letter);
  std::vector<Volume> lettered;
  for (Volume& volume : volumes) {
    auto known = letters_.find(volume.dev_number);
    if (known == letters_.end()) {
      char letter = kFirstLetter;
      while (letter <= kLastLetter && taken.count(letter) != 0) ++letter;
      // When C through Z are all taken, the new device is left out of the result and gets no map
      // entry.
      if (letter > kLastLetter) continue;  // no letter left
      taken.insert(letter);
      known = letters_.emplace(volume.dev_number, letter).first;
    }
    volume.letter = known->second;
    lettered.push_back(std::move(volume));
  }
  // Devices keep their earlier letters, so path order and letter order can differ; this sort
  // restores letter order.
  std::sort(lettered.begin(), lettered.end(), [](const Volume& a, const Volume& b) { return a.letter < b.letter; });
  return lettered;
}

std::vector<Volume> VolumeTable::Volumes() {
  std::vector<Volume> volumes = AllVolumes();
  // CD-ROM volumes are removed, leaving only fixed and removable drive types.
  volumes.erase(std::remove_if(volumes.begin(), volumes.end(),
                               [](const Volume& v) { return v.drive_type != kDriveFixed && v.drive_type != kDriveRemovable; }),
                volumes.end());
  return volumes;
}

std::optional<Volume> VolumeTable::Find(std::string_view drive) {
  if (drive.empty()) return std::nullopt;
  // Only the first character counts, case-folded, so "c", "C:" and "C:\" all find C. The lookup
  // calls AllVolumes, which may letter newly mounted devices as it goes.
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(drive.front())));
  for (Volume& volume : AllVolumes()) {
    if (volume.letter == letter) return volume;
  }
  return std::nullopt;
}

std::optional<VolumeSpace> VolumeTable::FreeSpace(const Volume& volume) const {
  // Without a free-space function, the result is nothing.
  return free_space_ ? free_space_(volume.mount_path) : std::nullopt;
}

VolumeTable& SystemVolumeTable() {
  // Never destroyed: the SMART worker may still read it during exit.
  static VolumeTable* table = [] {
    const HostRoot root = HostRoot::FromEnvironment();
    // The lambda captures the root by value and runs statvfs on the mount path as seen below that
    // root.
    return new VolumeTable(root, [root](const fs::path& mount) { return StatvfsFreeSpace(root.Path(mount.string())); });
  }();
  return *table;
}

}  // namespace kestrune::platform
