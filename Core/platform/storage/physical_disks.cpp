/*
 * Numbers the physical disks found by a sysfs block scan and maps any block device to the one disk
 * beneath it. The constructor fixes the disk list once. CollectDisks follows slaves folders down
 * to whole disks, and DiskNumberFor turns a single result into an index into that list.
 */
#include "Core/platform/storage/physical_disks.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "Core/platform/files/sysfs.h"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;

// Stacks deeper than this (dm on dm on md ...) are not real.
constexpr int kMaxStackDepth = 16;

}  // namespace

PhysicalDisks::PhysicalDisks(HostRoot root) : root_(std::move(root)) {
  for (BlockDevice& device : BlockDeviceReader(root_).Scan()) {
    // Devices without a device link and sr* optical drives are dropped, so numbers count only the
    // remaining disks in scan order.
    if (device.device_path.empty() || device.name.rfind("sr", 0) == 0) continue;
    disks_.push_back(std::move(device));
  }
}

void PhysicalDisks::CollectDisks(const std::string& device, std::vector<std::string>& found, int depth) const {
  // Caps the recursion, so a cyclic or absurdly deep slaves chain ends instead of recursing
  // without bound.
  if (depth > kMaxStackDepth) return;
  const std::optional<std::string> folder = ResolveHostPath(root_, "/sys/class/block/" + device);
  if (!folder) return;
  const std::vector<std::string> slaves = ListFolder(root_.Path(*folder + "/slaves"));
  // A device with slaves contributes only its leaves, never itself; dm-0 over sda2 and sdb2 yields
  // sda and sdb.
  if (!slaves.empty()) {
    for (const std::string& slave : slaves) CollectDisks(slave, found, depth + 1);
    return;
  }
  std::error_code error;
  std::string disk = device;
  if (fs::exists(root_.Path(*folder + "/partition"), error)) {
    // A partition's resolved folder sits inside its disk's folder, so the parent folder's name is
    // the disk: .../sda/sda2 gives sda.
    disk = fs::path(*folder).parent_path().filename().string();
  }
  if (std::find(found.begin(), found.end(), disk) == found.end()) found.push_back(disk);
}

std::int32_t PhysicalDisks::DiskNumberFor(const std::string& device) const {
  std::vector<std::string> found;
  CollectDisks(device, found, 0);
  // A device that reaches no disk, or spans several, gives -1.
  if (found.size() != 1) return -1;
  for (std::size_t i = 0; i < disks_.size(); ++i) {
    if (disks_[i].name == found.front()) return static_cast<std::int32_t>(i);
  }
  return -1;
}

std::string PhysicalDisks::NameOf(std::int32_t number) const {
  if (number < 0 || static_cast<std::size_t>(number) >= disks_.size()) return {};
  return disks_[static_cast<std::size_t>(number)].name;
}

}  // namespace kestrune::platform
