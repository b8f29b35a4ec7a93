/*
 * Lists the whole disks under /sys/block and reads their I/O counters and model text. Scan skips
 * loop, RAM and zram disks. It fills each entry with the resolved "device" link and the result of
 * LinuxDriveModel, which trims vendor and model and joins them through ComposeDriveModel. ReadStat
 * reads a disk's stat file from /sys/block, and ReadDeviceStat reads any device's stat file from
 * /sys/class/block. Both hand the text to ParseStat, which picks counters by field position.
 */
#include "Core/platform/storage/block_device.h"


#include "Core/platform/files/sysfs.h"

namespace kestrune::platform {
namespace {

// These are prefix matches, so "loop0" and "zram1" are both skipped.
constexpr std::string_view kSkippedPrefixes[] = {"loop", "ram", "zram"};
constexpr std::string_view kNvmePrefix = "nvme";
constexpr std::string_view kAtaVendor = "ATA";

// Field positions of <sys>/block/<disk>/stat (Documentation/block/stat).
enum StatField : std::size_t {
  kReadIos = 0, kReadMerges, kReadSectors, kReadTicks,
  kWriteIos, kWriteMerges, kWriteSectors, kWriteTicks,
  kInFlight, kIoTicks, kTimeInQueue,
};
// Fields up to io_ticks (10 fields) are required; time_in_queue is read when present but never
// used.
constexpr std::size_t kMinStatFields = kIoTicks + 1;

bool Skipped(std::string_view disk) {
  for (const auto prefix : kSkippedPrefixes) {
    if (disk.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

}  // namespace

std::string ComposeDriveModel(std::string_view vendor, std::string_view model) {
  model = TrimSpace(model);
  vendor = TrimSpace(vendor);
  // With no model text the result is empty, even when a vendor exists.
  if (model.empty()) return {};
  // Vendor "ATA" with model "M1" gives "M1"; vendor "VEND" with model "M1" gives "VEND M1".
  if (vendor.empty() || vendor == kAtaVendor) return std::string(model);
  return std::string(vendor) + " " + std::string(model);
}

std::string LinuxDriveModel(std::string_view disk, const HostRoot& root) {
  const std::string device = "/sys/block/" + std::string(disk) + "/device/";
  const std::string model = ReadAttribute(root.Path(device + "model")).value_or("");
  // NVMe disks skip the vendor file and use the model alone.
  if (disk.substr(0, kNvmePrefix.size()) == kNvmePrefix) return ComposeDriveModel("", model);
  return ComposeDriveModel(ReadAttribute(root.Path(device + "vendor")).value_or(""), model);
}

BlockDeviceReader::BlockDeviceReader(HostRoot root) : root_(std::move(root)) {}

std::vector<BlockDevice> BlockDeviceReader::Scan() const {
  std::vector<BlockDevice> disks;
  for (const std::string& name : ListFolder(root_.Path("/sys/block"))) {
    if (Skipped(name)) continue;
    BlockDevice disk;
    disk.name = name;
    // A link that cannot be resolved leaves the path empty.
    disk.device_path = ResolveHostPath(root_, "/sys/block/" + name + "/device").value_or("");
    disk.model = LinuxDriveModel(name, root_);
    disks.push_back(std::move(disk));
  }
  return disks;
}

std::optional<BlockStat> BlockDeviceReader::ReadStat(std::string_view disk) const {
  const auto text = ReadAttribute(root_.Path("/sys/block/" + std::string(disk) + "/stat"));
  if (!text) return std::nullopt;
  return ParseStat(*text);
}

std::optional<BlockStat> BlockDeviceReader::ReadDeviceStat(std::string_view name) const {
  // The name becomes a path component, so slashes, "." and ".." are refused.
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") return std::nullopt;
  const auto text = ReadAttribute(root_.Path("/sys/class/block/" + std::string(name) + "/stat"));
  if (!text) return std::nullopt;
  return ParseStat(*text);
}

std::optional<BlockStat> BlockDeviceReader::ParseStat(std::string_view text) {
  // At most 11 fields are read, up to time_in_queue.
  const std::vector<std::uint64_t> fields = ParseNumberFields(text, kTimeInQueue + 1);
  if (fields.size() < kMinStatFields) return std::nullopt;
  BlockStat stat;
  stat.read_sectors = fields[kReadSectors];
  stat.write_sectors = fields[kWriteSectors];
  stat.io_ticks_ms = fields[kIoTicks];
  stat.read_ios = fields[kReadIos];
  stat.write_ios = fields[kWriteIos];
  stat.read_ticks_ms = fields[kReadTicks];
  stat.write_ticks_ms = fields[kWriteTicks];
  stat.in_flight = fields[kInFlight];
  return stat;
}

}  // namespace kestrune::platform
