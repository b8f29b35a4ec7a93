/*
 * Answers the physical-drive probe from sysfs. Disk numbers are indexes into the whole-disk list
 * held by disks_. Descriptor texts are trimmed, and any that come out empty are left unset. The
 * serial is read from a different file depending on the kind of device, and the bus code is
 * inferred from the disk name and its resolved sysfs path. Identifier and NVMe identify requests
 * always answer nothing. Drive letters come from the volume table, with each volume's device
 * mapped to a disk number through disks_.DiskNumberFor.
 */
#include "Core/platform/storage/linux_drive_query_source.h"

#include "Core/platform/storage/block_device.h"
#include "Core/platform/base/file_system.h"
#include "Core/platform/files/sysfs.h"

namespace kestrune::platform {
namespace {

constexpr std::size_t kMaxVpdBytes = 4096;
constexpr std::size_t kVpdHeaderBytes = 4;
constexpr std::size_t kVpdLengthByte = 3;

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string Trimmed(const std::optional<std::string>& text) {
  return text ? std::string(TrimSpace(*text)) : std::string();
}

}  // namespace

LinuxDriveQuerySource::LinuxDriveQuerySource(VolumeTable& volumes, HostRoot root)
    : volumes_(volumes), root_(root), disks_(root) {}

std::string LinuxDriveQuerySource::SerialOf(const std::string& name) const {
  const std::string block = "/sys/block/" + name;
  // NVMe disks read the controller's device/serial file; disks named "vd*" read the block device's
  // own serial file.
  if (StartsWith(name, "nvme")) return Trimmed(ReadAttribute(root_.Path(block + "/device/serial")));
  if (StartsWith(name, "vd")) return Trimmed(ReadAttribute(root_.Path(block + "/serial")));
  // The unit serial number page: its length in byte 3, the text after the
  // 4-byte header.
  const std::optional<std::string> page = ReadTextFile(root_.Path(block + "/device/vpd_pg80"), kMaxVpdBytes);
  if (!page || page->size() < kVpdHeaderBytes) return {};
  // Only byte 3 is taken as the length. substr clamps at the end, so a page shorter than header
  // plus length yields just the bytes present; a length of 8 takes the next 8 bytes.
  const std::size_t length = static_cast<unsigned char>((*page)[kVpdLengthByte]);
  return std::string(TrimSpace(std::string_view(*page).substr(kVpdHeaderBytes, length)));
}

std::uint32_t LinuxDriveQuerySource::BusTypeOf(const BlockDevice& disk) const {
  if (StartsWith(disk.name, "nvme")) return kBusTypeNvme;
  const std::optional<std::string> path = ResolveHostPath(root_, "/sys/block/" + disk.name);
  // A disk whose resolved path contains "/usb" counts as USB; every other non-NVMe disk is
  // reported as SATA.
  if (path && path->find("/usb") != std::string::npos) return kBusTypeUsb;
  return kBusTypeSata;
}

std::optional<DriveQuerySource::DeviceDescriptor> LinuxDriveQuerySource::DeviceDescriptorOf(std::int32_t disk) {
  // Numbers outside the list, negative ones included, get no descriptor.
  if (disk < 0 || static_cast<std::size_t>(disk) >= disks_.disks().size()) return std::nullopt;
  const BlockDevice& device = disks_.disks()[static_cast<std::size_t>(disk)];
  const std::string block = "/sys/block/" + device.name;
  const bool nvme = StartsWith(device.name, "nvme");
  DeviceDescriptor descriptor;
  descriptor.device_path = "/dev/" + device.name;
  const std::string model = Trimmed(ReadAttribute(root_.Path(block + "/device/model")));
  std::string vendor = nvme ? std::string() : Trimmed(ReadAttribute(root_.Path(block + "/device/vendor")));
  // The vendor is cleared for "ATA", or when there is no model, following the same rule as
  // ComposeDriveModel.
  if (vendor == "ATA" || model.empty()) vendor.clear();
  if (!vendor.empty()) descriptor.vendor = vendor;
  if (!model.empty()) descriptor.product = model;
  // NVMe disks keep their revision in firmware_rev; other disks keep it in rev.
  const std::string revision = Trimmed(ReadAttribute(root_.Path(block + (nvme ? "/device/firmware_rev" : "/device/rev"))));
  if (!revision.empty()) descriptor.revision = revision;
  const std::string serial = SerialOf(device.name);
  if (!serial.empty()) descriptor.serial = serial;
  descriptor.bus_type = BusTypeOf(device);
  return descriptor;
}

std::optional<std::vector<std::uint8_t>> LinuxDriveQuerySource::DeviceIdentifiersOf(std::int32_t) {
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> LinuxDriveQuerySource::NvmeIdentifyOf(std::int32_t) { return std::nullopt; }

std::optional<std::uint32_t> LinuxDriveQuerySource::AdapterBusTypeOf(std::int32_t disk) {
  if (disk < 0 || static_cast<std::size_t>(disk) >= disks_.disks().size()) return std::nullopt;
  return BusTypeOf(disks_.disks()[static_cast<std::size_t>(disk)]);
}

std::optional<bool> LinuxDriveQuerySource::SeekPenaltyOf(std::int32_t disk) {
  // An empty name means disks_ knows no disk by this number.
  const std::string name = disks_.NameOf(disk);
  if (name.empty()) return std::nullopt;
  const std::optional<std::int64_t> rotational =
      ReadIntegerAttribute(root_.Path("/sys/block/" + name + "/queue/rotational"));
  if (!rotational) return std::nullopt;
  // Any non-zero rotational value means the disk rotates, and so has a seek penalty.
  return *rotational != 0;
}

std::map<std::string, std::int32_t> LinuxDriveQuerySource::DriveLetterDisks() {
  std::map<std::string, std::int32_t> letters;
  for (const Volume& volume : volumes_.Volumes()) {
    const std::int32_t number = disks_.DiskNumberFor(volume.device);
    // A negative number means the volume is not on a known disk, so it gets no entry. A later
    // volume with the same drive text overwrites an earlier one.
    if (number >= 0) letters[volume.DriveText()] = number;
  }
  return letters;
}

std::vector<std::pair<std::string, std::string>> LinuxDriveQuerySource::DiskDriveRows() {
  std::vector<std::pair<std::string, std::string>> rows;
  // Rows follow the order of disks_, so row i is disk number i. The model is the one Scan stored
  // in BlockDevice.
  for (const BlockDevice& disk : disks_.disks()) rows.emplace_back(disk.model, SerialOf(disk.name));
  return rows;
}

}  // namespace kestrune::platform
