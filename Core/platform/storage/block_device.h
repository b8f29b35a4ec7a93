#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/platform/files/host_root.h"

namespace kestrune::platform {

// The counters of a block device's stat file the service uses.
struct BlockStat {
  std::uint64_t read_sectors = 0;   // 512-byte units, whatever the disk's sector size
  std::uint64_t write_sectors = 0;
  std::uint64_t io_ticks_ms = 0;    // time with I/O in flight
  std::uint64_t read_ios = 0;       // completed reads
  std::uint64_t write_ios = 0;      // completed writes
  std::uint64_t read_ticks_ms = 0;  // time spent reading
  std::uint64_t write_ticks_ms = 0;
  std::uint64_t in_flight = 0;      // requests in flight now
};

// One whole disk.
struct BlockDevice {
  std::string name;         // "sda", "nvme0n1"
  std::string device_path;  // resolved host path of its "device" link; empty when none
  std::string model;        // LinuxDriveModel(name); empty when the disk has no model text
};

// The model text of a disk as the storage probe and the companion both name
// it: <sys>/block/<disk>/device/model trimmed, with device/vendor trimmed in
// front unless that vendor is "ATA" or empty. NVMe namespaces take the
// controller's device/model alone. Empty when there is no model text
// (virtio disks, for example). The companion's readings reach a volume only
// when their hardware name contains this text, so both sides must use this
// one function.
std::string LinuxDriveModel(std::string_view disk, const HostRoot& root = HostRoot());

// The joining rule of LinuxDriveModel over already-read texts.
std::string ComposeDriveModel(std::string_view vendor, std::string_view model);

// Lists whole disks from <sys>/block under a host root and reads their
// counters. Loop, RAM and compressed-RAM disks (loop*, ram*, zram*) are
// skipped.
//
// Threading: immutable; safe to share.
class BlockDeviceReader {
 public:
  explicit BlockDeviceReader(HostRoot root = HostRoot());

  // Whole disks in natural order, with device link and model.
  std::vector<BlockDevice> Scan() const;

  std::optional<BlockStat> ReadStat(std::string_view disk) const;

  // The stat of any block device, partitions and device-mapper devices
  // included (<sys>/class/block/<name>/stat); nothing when the file cannot
  // be read or is short.
  std::optional<BlockStat> ReadDeviceStat(std::string_view name) const;

  // The fields of a block stat line; nothing with fewer than 10 fields.
  static std::optional<BlockStat> ParseStat(std::string_view text);

 private:
  HostRoot root_;
};

}  // namespace kestrune::platform
