#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrune::platform {

// Bus codes of a device descriptor and an adapter answer.
inline constexpr std::uint32_t kBusTypeUsb = 7;
inline constexpr std::uint32_t kBusTypeSata = 11;
inline constexpr std::uint32_t kBusTypeNvme = 17;

// The storage-device questions the physical-drive probe asks, one method
// per request, each answering nothing when the request fails. Physical
// disks are numbered as in PhysicalDisks.
//
// Threading: implementations are called from one storage build at a time.
class DriveQuerySource {
 public:
  // The texts and bus code of a disk's device descriptor (vendor and
  // product may be empty; texts are as the device gives them).
  struct DeviceDescriptor {
    std::string device_path;  // "/dev/<name>"
    std::optional<std::string> vendor;
    std::optional<std::string> product;
    std::optional<std::string> revision;
    std::optional<std::string> serial;
    std::uint32_t bus_type = 0;  // 17 NVMe, 7 USB, 11 SATA
  };

  virtual ~DriveQuerySource() = default;

  virtual std::optional<DeviceDescriptor> DeviceDescriptorOf(std::int32_t disk) = 0;
  // The raw device-identifier answer (entries of 4-byte header fields).
  virtual std::optional<std::vector<std::uint8_t>> DeviceIdentifiersOf(std::int32_t disk) = 0;
  // The raw NVMe identify-controller answer, 48-byte header included.
  virtual std::optional<std::vector<std::uint8_t>> NvmeIdentifyOf(std::int32_t disk) = 0;
  virtual std::optional<std::uint32_t> AdapterBusTypeOf(std::int32_t disk) = 0;
  // True when the disk incurs a seek penalty (it rotates).
  virtual std::optional<bool> SeekPenaltyOf(std::int32_t disk) = 0;
  // Drive letter text ("C:") -> disk number, for fixed and removable
  // volumes on exactly one disk.
  virtual std::map<std::string, std::int32_t> DriveLetterDisks() = 0;
  // One {model, serial} row per physical disk.
  virtual std::vector<std::pair<std::string, std::string>> DiskDriveRows() = 0;
};

}  // namespace kestrune::platform
