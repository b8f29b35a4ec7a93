#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Core/platform/storage/block_device.h"
#include "Core/platform/files/host_root.h"

namespace kestrune::platform {

// The machine's physical disks, numbered from 0 in natural name order
// (nvme0n1, nvme1n1, nvme2n1, nvme10n1, sda, sdb, vda): every whole disk
// of BlockDeviceReader::Scan() with a device link, except optical drives
// (sr*). dm-* and md* devices have no device link and are no disks.
//
// Threading: immutable after construction; safe to share. Built fresh for
// each probe, so it never holds a stale list.
class PhysicalDisks {
 public:
  explicit PhysicalDisks(HostRoot root = HostRoot());

  const std::vector<BlockDevice>& disks() const { return disks_; }

  // The number of the one physical disk behind a block device (a
  // partition maps to its disk, a whole disk to itself, a device with
  // slaves (dm-crypt, LVM, md) to the union of its slaves); -1 for none
  // or several.
  std::int32_t DiskNumberFor(const std::string& device) const;

  // The kernel name of disk `number`, or empty.
  std::string NameOf(std::int32_t number) const;

 private:
  void CollectDisks(const std::string& device, std::vector<std::string>& found, int depth) const;

  HostRoot root_;
  std::vector<BlockDevice> disks_;
};

}  // namespace kestrune::platform
