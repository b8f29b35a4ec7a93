#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/platform/storage/drive_query_source.h"

namespace kestrune::hardware {

// One physical drive as the identity probe sees it. A plain value.
struct DriveIdentity {
  std::string device_path;  // "/dev/<name>"; nothing reads it
  std::string model;
  std::string serial_number;
  std::string firmware;
  std::int32_t disk_number = 0;
};

// The physical drive behind one drive letter. A plain value.
struct PhysicalDriveInfo {
  std::string model;
  std::string bus_type;  // "NVMe", "USB", "SATA"; empty when the drive could not be asked
  bool is_nvme = false;
  std::string serial_number;
  std::string firmware;
  bool is_ssd = false;
};

// The probes of the storage inventory, over a DriveQuerySource. Nothing is
// cached between calls and nothing is logged.
//
// Threading: one storage build at a time (the source is not shared).
class PhysicalDriveProbe {
 public:
  explicit PhysicalDriveProbe(platform::DriveQuerySource& source);

  // Drive letter text -> its drive, for the letters whose disk has an
  // identity. Disks 10 and above are never probed.
  std::map<std::string, PhysicalDriveInfo> EnumeratePhysicalDrives();
  std::vector<DriveIdentity> ReadDriveIdentity();
  std::map<std::string, std::int32_t> MapDriveLettersToDisks();
  // The serial of the disk whose model equals `model` exactly; empty for none.
  std::string QueryDiskDriveWmi(const std::string& model);

 private:
  platform::DriveQuerySource& source_;
};

// The descriptor's model: the vendor text as it is, a space when there is
// one, the product text, then trailing blanks, tabs and line breaks cut.
std::string ComposeDescriptorModel(const std::optional<std::string>& vendor,
                                   const std::optional<std::string>& product);

// The last acceptable serial text in a device-identifier answer, or
// nothing: 8 to 20 letters, digits, blanks, '-' or '_', at least one
// letter and fewer than three '_'. Never reads past the bytes given.
std::optional<std::string> SerialFromDeviceIdentifiers(const std::vector<std::uint8_t>& answer);

// The serial of an NVMe identify-controller answer (48-byte header, then
// the identify data), or nothing when the answer is not valid.
std::optional<std::string> SerialFromNvmeIdentify(const std::vector<std::uint8_t>& answer);

// Cuts trailing blanks, tabs, line feeds and carriage returns.
std::string TrimTrailing(std::string_view text);

}  // namespace kestrune::hardware
