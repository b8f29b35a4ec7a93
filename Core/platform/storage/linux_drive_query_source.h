#pragma once

#include "Core/platform/storage/drive_query_source.h"
#include "Core/platform/files/host_root.h"
#include "Core/platform/storage/physical_disks.h"
#include "Core/platform/storage/volume_table.h"

namespace kestrune::platform {

// DriveQuerySource from sysfs: vendor and product as LinuxDriveModel
// reads them (an "ATA" vendor, or one without a model, left empty), the
// revision from device/rev (NVMe: firmware_rev), the serial by disk kind
// (NVMe device/serial, virtio serial, otherwise the unit serial of
// device/vpd_pg80), the bus code 17 for nvme*, 7 on a USB path, 11
// otherwise, and the seek penalty from queue/rotational. Device
// identifiers and NVMe identify have no Linux source and fail.
//
// Threading: one storage build at a time; the volume table is shared.
class LinuxDriveQuerySource final : public DriveQuerySource {
 public:
  LinuxDriveQuerySource(VolumeTable& volumes, HostRoot root);

  std::optional<DeviceDescriptor> DeviceDescriptorOf(std::int32_t disk) override;
  std::optional<std::vector<std::uint8_t>> DeviceIdentifiersOf(std::int32_t disk) override;
  std::optional<std::vector<std::uint8_t>> NvmeIdentifyOf(std::int32_t disk) override;
  std::optional<std::uint32_t> AdapterBusTypeOf(std::int32_t disk) override;
  std::optional<bool> SeekPenaltyOf(std::int32_t disk) override;
  std::map<std::string, std::int32_t> DriveLetterDisks() override;
  std::vector<std::pair<std::string, std::string>> DiskDriveRows() override;

  // The serial text of a disk, as above; empty when none.
  std::string SerialOf(const std::string& name) const;

 private:
  std::uint32_t BusTypeOf(const BlockDevice& disk) const;

  VolumeTable& volumes_;
  HostRoot root_;
  PhysicalDisks disks_;
};

}  // namespace kestrune::platform
