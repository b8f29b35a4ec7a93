/*
 * Builds drive identities and per-letter drive records from queries on a DriveQuerySource.
 * ReadDriveIdentity walks disk numbers 0 to 9 and takes model, serial and firmware from each
 * descriptor. For NVMe disks whose serial contains '_', it looks for a better serial in the
 * device-identifier answer, then the NVMe identify answer, then the disk-drive rows.
 * EnumeratePhysicalDrives joins those identities to the letter-to-disk map and adds bus and SSD
 * facts. The byte parsers check the answer's size before each read they make.
 */
#include "LHMService/smart/physical_drive_probe.h"

#include <algorithm>
#include <cctype>
#include <cstddef>

namespace kestrune::hardware {
namespace {

constexpr std::int32_t kProbedDisks = 10;

// Device-identifier answer layout.
constexpr std::size_t kIdentifierCountOffset = 8;
// Within the answer, the identifier count is at 8 and the first identifier at 12. Within each
// identifier, its size is at +8, the step to the next one at +10 and its text at +20. Sizes
// outside 21 to 275 are skipped.
constexpr std::size_t kFirstIdentifierOffset = 12;
constexpr std::size_t kIdentifierSizeOffset = 8;
constexpr std::size_t kIdentifierNextOffset = 10;
constexpr std::size_t kIdentifierTextOffset = 20;
constexpr std::size_t kMinIdentifierSize = 21;
constexpr std::size_t kMaxIdentifierSize = 275;

// NVMe identify answer layout.
constexpr std::size_t kIdentifyHeaderBytes = 48;
// The serial starts 4 bytes into the identify data that follows the 48-byte header. It is 20 bytes
// wide, or 16 when an upper-case letter marks a shorter layout.
constexpr std::size_t kIdentifySerialOffset = 52;
constexpr std::size_t kIdentifySerialBytes = 20;
constexpr std::size_t kIdentifyShortSerialBytes = 16;

// Little-endian, with no bounds check of its own; the caller guarantees that at+3 is in range. For
// example, bytes 30 00 00 00 give 48.
std::uint32_t Read32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(bytes[at + i]) << (8 * i);
  return value;
}

std::uint16_t Read16(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

// Cuts leading blanks, tabs and line breaks, then the trailing ones. An all-blank text gives an
// empty string.
std::string TrimBoth(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return TrimTrailing(text.substr(first));
}

// "AB12_34_56" passes: 10 characters, a letter and two '_'. "12345678" fails because it has no
// letter, and "A_B_C_DE" fails because it has three '_'.
bool AcceptableSerial(const std::string& text) {
  if (text.size() < 8 || text.size() > 20) return false;
  int underscores = 0;
  bool letter = false;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      letter = true;
    } else if (c == '_') {
      ++underscores;
    } else if (!std::isdigit(u) && c != ' ' && c != '-') {
      return false;
    }
  }
  return letter && underscores < 3;
}

// Tests for ASCII upper case only.
bool Upper(std::uint8_t byte) { return byte >= 'A' && byte <= 'Z'; }

// A text field up to its NUL or the end of the bytes.
std::string TextAt(const std::vector<std::uint8_t>& bytes, std::size_t at, std::size_t length) {
  // The end is clamped to the answer's size, so a field cut short by the buffer is still read up
  // to the last byte.
  const std::size_t end = std::min(bytes.size(), at + length);
  std::string text;
  for (std::size_t i = at; i < end && bytes[i] != 0; ++i) text.push_back(static_cast<char>(bytes[i]));
  return text;
}

}  // namespace

std::string TrimTrailing(std::string_view text) {
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  return last == std::string_view::npos ? std::string() : std::string(text.substr(0, last + 1));
}

std::string ComposeDescriptorModel(const std::optional<std::string>& vendor,
                                   const std::optional<std::string>& product) {
  // The vendor is kept as given, then one space and the product, then trailing blanks are cut.
  // Vendor "V " alone gives "V"; product "P" alone gives "P".
  std::string model = vendor.value_or("");
  if (product) {
    if (!model.empty()) model += ' ';
    model += *product;
  }
  return TrimTrailing(model);
}

std::optional<std::string> SerialFromDeviceIdentifiers(const std::vector<std::uint8_t>& answer) {
  if (answer.size() < kFirstIdentifierOffset) return std::nullopt;
  const std::uint32_t count = Read32(answer, kIdentifierCountOffset);
  std::optional<std::string> accepted;
  std::size_t at = kFirstIdentifierOffset;
  // The count bounds the loop even when a step is small.
  for (std::uint32_t i = 0; i < count; ++i) {
    // The size and step fields, +8 to +11, must lie inside the answer.
    if (at + kIdentifierNextOffset + 2 > answer.size()) break;
    const std::size_t size = Read16(answer, at + kIdentifierSizeOffset);
    const std::size_t next = Read16(answer, at + kIdentifierNextOffset);
    // The whole identifier must lie inside the answer before its text is read.
    if (at + size > answer.size()) break;
    if (size >= kMinIdentifierSize && size <= kMaxIdentifierSize) {
      const std::string candidate =
          TrimTrailing(TextAt(answer, at + kIdentifierTextOffset, size - kIdentifierTextOffset));
      // Each later acceptable text replaces an earlier one, so the last one wins.
      if (AcceptableSerial(candidate)) accepted = candidate;
    }
    // A zero step ends the walk, which keeps the same identifier from being read again.
    if (next == 0) break;
    at += next;
  }
  return accepted;
}

std::optional<std::string> SerialFromNvmeIdentify(const std::vector<std::uint8_t>& answer) {
  // At least 72 bytes are required, which covers every serial window. The first dword must be
  // exactly 48 and the second at least 48.
  if (answer.size() < kIdentifySerialOffset + kIdentifySerialBytes || Read32(answer, 0) != kIdentifyHeaderBytes ||
      Read32(answer, 4) < kIdentifyHeaderBytes) {
    return std::nullopt;
  }
  std::size_t at = kIdentifySerialOffset;
  std::size_t length = kIdentifySerialBytes;
  // Upper case at 52 means 16 bytes from 52. Otherwise, upper case at 56 means 16 bytes from 56.
  // Otherwise, 20 bytes from 52 are taken.
  if (Upper(answer[at])) {
    length = kIdentifyShortSerialBytes;
  } else if (Upper(answer[at + 4])) {
    at += 4;
    length = kIdentifyShortSerialBytes;
  }
  return TrimBoth(std::string(answer.begin() + static_cast<std::ptrdiff_t>(at),
                              answer.begin() + static_cast<std::ptrdiff_t>(at + length)));
}

PhysicalDriveProbe::PhysicalDriveProbe(platform::DriveQuerySource& source) : source_(source) {}

std::vector<DriveIdentity> PhysicalDriveProbe::ReadDriveIdentity() {
  std::vector<DriveIdentity> identities;
  // Disks 0 to 9 only. A disk without a descriptor yields no identity, and so no drive letter can
  // reach it later.
  for (std::int32_t disk = 0; disk < kProbedDisks; ++disk) {
    const auto descriptor = source_.DeviceDescriptorOf(disk);
    if (!descriptor) continue;
    DriveIdentity identity;
    identity.disk_number = disk;
    identity.device_path = descriptor->device_path;
    identity.model = ComposeDescriptorModel(descriptor->vendor, descriptor->product);
    identity.serial_number = TrimTrailing(descriptor->serial.value_or(""));
    // Only NVMe disks whose descriptor serial contains '_' are looked up further. Other serials
    // stay as the descriptor gave them.
    if (descriptor->bus_type == platform::kBusTypeNvme && identity.serial_number.find('_') != std::string::npos) {
      if (const auto identifiers = source_.DeviceIdentifiersOf(disk)) {
        if (const auto serial = SerialFromDeviceIdentifiers(*identifiers)) identity.serial_number = *serial;
      }
      // A '.' also triggers the next lookups, even after the identifier answer supplied a serial
      // with fewer than three '_'.
      if (identity.serial_number.find_first_of("_.") != std::string::npos) {
        if (const auto identify = source_.NvmeIdentifyOf(disk)) {
          const auto serial = SerialFromNvmeIdentify(*identify);
          if (serial && !serial->empty() && serial->find('_') == std::string::npos) identity.serial_number = *serial;
        } else {
          const std::string serial = QueryDiskDriveWmi(identity.model);
          if (!serial.empty() && serial.find('_') == std::string::npos) identity.serial_number = serial;
        }
      }
    }
    identity.firmware = TrimTrailing(descriptor->revision.value_or(""));
    identities.push_back(std::move(identity));
  }
  return identities;
}

std::map<std::string, std::int32_t> PhysicalDriveProbe::MapDriveLettersToDisks() { return source_.DriveLetterDisks(); }

std::string PhysicalDriveProbe::QueryDiskDriveWmi(const std::string& model) {
  // Rows are scanned in order. A row whose model matches but whose serial is blank is passed over,
  // and the first non-blank serial is returned.
  for (const auto& [row_model, serial] : source_.DiskDriveRows()) {
    if (row_model == model) {
      const std::string answer = TrimTrailing(serial);
      if (!answer.empty()) return answer;
    }
  }
  return {};
}

std::map<std::string, PhysicalDriveInfo> PhysicalDriveProbe::EnumeratePhysicalDrives() {
  const std::vector<DriveIdentity> identities = ReadDriveIdentity();
  std::map<std::string, PhysicalDriveInfo> drives;
  for (const auto& [letter, number] : MapDriveLettersToDisks()) {
    const DriveIdentity* identity = nullptr;
    // The first identity with this disk number is used.
    for (const DriveIdentity& candidate : identities) {
      if (candidate.disk_number == number) {
        identity = &candidate;
        break;
      }
    }
    // Letters whose disk has no identity are left out, for example a letter on disk 10.
    if (identity == nullptr) continue;
    PhysicalDriveInfo info;
    info.model = identity->model;
    info.serial_number = identity->serial_number;
    info.firmware = identity->firmware;
    const std::optional<std::uint32_t> bus = source_.AdapterBusTypeOf(number);
    info.is_nvme = bus && *bus == platform::kBusTypeNvme;
    // An unknown bus or any bus other than NVMe and USB is reported as "SATA".
    info.bus_type = info.is_nvme ? "NVMe" : (bus && *bus == platform::kBusTypeUsb) ? "USB" : "SATA";
    if (const std::optional<bool> penalty = source_.SeekPenaltyOf(number)) {
      // A known seek penalty decides the SSD flag. Otherwise it is guessed from the model text or
      // the NVMe bus.
      info.is_ssd = !*penalty;
    } else {
      info.is_ssd = info.model.find("SSD") != std::string::npos ||
                    info.model.find("Solid State") != std::string::npos || info.is_nvme;
    }
    drives[letter] = std::move(info);
  }
  return drives;
}

}  // namespace kestrune::hardware
