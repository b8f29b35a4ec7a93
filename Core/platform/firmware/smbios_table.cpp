/*
 * Reads the firmware's SMBIOS structure table and entry point from the host's sysfs, walks the
 * table into structures, and extracts typed records for the BIOS, baseboard, processor and
 * memory-device types. ReadSmbiosTable reads the table file first and then the optional entry
 * point, and hands the table bytes to Parse. The record methods scan whatever structures the walk
 * kept, so they still give the rows before a stop. Every field accessor returns nothing instead of
 * reading past a structure's formatted length, which lets a short structure yield a partial
 * record.
 */
#include "Core/platform/firmware/smbios_table.h"

#include <cerrno>

#include "Core/platform/base/file_system.h"
#include "Core/platform/base/utf8.h"

namespace kestrune::platform {
namespace {

// Real tables are a few KiB.
constexpr std::size_t kMaxTableBytes = 1u << 20;
// ParseEntryPoint needs at most 24 bytes of the entry point (the "_SM_" table length at 0x16), so
// this cap only bounds the read.
constexpr std::size_t kMaxEntryPointBytes = 256;

// Type byte, length byte and a two-byte handle.
constexpr std::size_t kHeaderSize = 4;
// Ends the walk as clean even when bytes follow it.
constexpr std::uint8_t kEndOfTable = 127;

// Entry-point layouts.
constexpr std::size_t kSmbios2MajorOffset = 6;
constexpr std::size_t kSmbios2MinorOffset = 7;
constexpr std::size_t kSmbios2TableLengthOffset = 0x16;
constexpr std::size_t kSmbios3MajorOffset = 7;
constexpr std::size_t kSmbios3MinorOffset = 8;
constexpr std::size_t kSmbios3RevisionOffset = 9;
constexpr std::size_t kSmbios3MaxSizeOffset = 0x0C;

// Reads from the highest byte down, so bytes 0x34 0x12 with width 2 give 0x1234. The caller must
// keep offset + width inside the data, and width at most 4.
std::uint32_t LittleEndian(std::string_view bytes, std::size_t offset, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = width; i-- > 0;) {
    value = (value << 8) | static_cast<std::uint8_t>(bytes[offset + i]);
  }
  return value;
}

// Same as above, for the formatted area that the SmbiosStructure accessors read.
std::uint32_t LittleEndian(const std::vector<std::uint8_t>& bytes, std::size_t offset,
                           std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = width; i-- > 0;) value = (value << 8) | bytes[offset + i];
  return value;
}

// Offsets of the type 17 fields.
namespace memory_device {
constexpr std::size_t kSize = 0x0C;
constexpr std::size_t kFormFactor = 0x0E;
constexpr std::size_t kDeviceLocator = 0x10;
constexpr std::size_t kBankLocator = 0x11;
constexpr std::size_t kMemoryType = 0x12;
constexpr std::size_t kSpeed = 0x15;
constexpr std::size_t kManufacturer = 0x17;
constexpr std::size_t kSerialNumber = 0x18;
constexpr std::size_t kPartNumber = 0x1A;
constexpr std::size_t kExtendedSize = 0x1C;
constexpr std::size_t kConfiguredSpeed = 0x20;
constexpr std::size_t kMaxVoltage = 0x24;
constexpr std::size_t kConfiguredVoltage = 0x26;
constexpr std::size_t kExtendedSpeed = 0x54;
constexpr std::size_t kExtendedConfiguredSpeed = 0x58;
}  // namespace memory_device

// 0x7FFF sends the size to the Extended Size dword. Bit 15 set means the low 15 bits count KiB
// rather than MiB.
constexpr std::uint16_t kSizeUnknown = 0xFFFF;
constexpr std::uint16_t kSizeExtended = 0x7FFF;
constexpr std::uint16_t kSizeInKiB = 0x8000;

}  // namespace

std::optional<std::uint8_t> SmbiosStructure::Byte(std::size_t at) const {
  if (at >= formatted.size()) return std::nullopt;
  return formatted[at];
}

std::optional<std::uint16_t> SmbiosStructure::Word(std::size_t at) const {
  // Written as two comparisons so that `at + 2` is never formed and cannot overflow size_t.
  if (at > formatted.size() || formatted.size() - at < 2) return std::nullopt;
  return static_cast<std::uint16_t>(LittleEndian(formatted, at, 2));
}

std::optional<std::uint32_t> SmbiosStructure::DWord(std::size_t at) const {
  if (at > formatted.size() || formatted.size() - at < 4) return std::nullopt;
  return LittleEndian(formatted, at, 4);
}

std::optional<std::string> SmbiosStructure::String(std::size_t at) const {
  const auto number = Byte(at);
  // String numbers are 1-based and 0 means no string, so number n picks strings[n - 1].
  if (!number || *number == 0 || *number > strings.size()) return std::nullopt;
  return strings[*number - 1];
}

// Worked values: 0x4000 gives 16384 MiB = 16 GiB; 0x8200 has bit 15 set, giving 0x200 = 512 KiB =
// 524288 bytes; 0x7FFF with Extended Size 0x8000 gives 32768 MiB. The top bit of the extension is
// masked off.
std::optional<std::uint64_t> SmbiosMemoryDeviceRecord::SizeBytes() const {
  if (!size || *size == kSizeUnknown) return std::nullopt;
  if (*size == kSizeExtended) {
    if (!extended_size) return std::nullopt;
    return static_cast<std::uint64_t>(*extended_size & 0x7FFFFFFFu) << 20;
  }
  if (*size & kSizeInKiB) return static_cast<std::uint64_t>(*size & 0x7FFFu) << 10;
  return static_cast<std::uint64_t>(*size) << 20;
}

std::optional<SmbiosEntryPoint> SmbiosTable::ParseEntryPoint(std::string_view bytes) {
  SmbiosEntryPoint entry;
  if (bytes.substr(0, 5) == "_SM3_") {
    // The 4-byte maximum size at 0x0C needs 16 bytes.
    if (bytes.size() < kSmbios3MaxSizeOffset + 4) return std::nullopt;
    entry.kind = SmbiosEntryPoint::Kind::kSmbios3;
    entry.major = static_cast<std::uint8_t>(bytes[kSmbios3MajorOffset]);
    entry.minor = static_cast<std::uint8_t>(bytes[kSmbios3MinorOffset]);
    entry.revision = static_cast<std::uint8_t>(bytes[kSmbios3RevisionOffset]);
    entry.table_size = LittleEndian(bytes, kSmbios3MaxSizeOffset, 4);
    return entry;
  }
  if (bytes.substr(0, 4) == "_SM_") {
    // The 2-byte table length at 0x16 needs 24 bytes. revision stays 0 for this kind.
    if (bytes.size() < kSmbios2TableLengthOffset + 2) return std::nullopt;
    entry.kind = SmbiosEntryPoint::Kind::kSmbios2;
    entry.major = static_cast<std::uint8_t>(bytes[kSmbios2MajorOffset]);
    entry.minor = static_cast<std::uint8_t>(bytes[kSmbios2MinorOffset]);
    entry.table_size = LittleEndian(bytes, kSmbios2TableLengthOffset, 2);
    return entry;
  }
  return std::nullopt;
}

SmbiosTable SmbiosTable::Parse(std::string_view bytes) {
  SmbiosTable table;
  std::size_t pos = 0;
  const std::size_t size = bytes.size();
  for (;;) {
    // Set before each structure, so after a break it points at the header that failed. After a
    // clean end it is the data size or the offset of the type 127 header.
    table.stop_offset_ = pos;
    const std::size_t remaining = size - pos;
    if (remaining == 0) {
      table.clean_ = true;
      return table;
    }
    // A header cut short by the end of the data is not a clean end.
    if (remaining < kHeaderSize) break;
    const auto type = static_cast<std::uint8_t>(bytes[pos]);
    const std::size_t length = static_cast<std::uint8_t>(bytes[pos + 1]);
    if (type == kEndOfTable) {
      table.clean_ = true;
      return table;
    }
    // A length below 4 cannot hold the header, and one past the remaining bytes would run the
    // formatted area off the end.
    if (length < kHeaderSize || length > remaining) break;
    // The string set: strings ending in NUL, then one more NUL; a structure
    // without strings is followed by two NULs.
    const std::size_t strings_begin = pos + length;
    std::size_t end = strings_begin;
    bool terminated = false;
    // The scan needs two bytes. With the string set "A\0B\0\0", end stops at the NUL after B: set
    // is "A\0B", the strings are "A" and "B", and pos moves past both NULs.
    while (size - end >= 2) {
      if (bytes[end] == '\0' && bytes[end + 1] == '\0') {
        terminated = true;
        break;
      }
      ++end;
    }
    // Without a double NUL before the end, this structure is dropped and the walk stops here.
    if (!terminated) break;
    SmbiosStructure structure;
    structure.type = type;
    structure.handle = static_cast<std::uint16_t>(LittleEndian(bytes, pos + 2, 2));
    structure.offset = pos;
    structure.formatted.assign(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                               bytes.begin() + static_cast<std::ptrdiff_t>(strings_begin));
    if (end > strings_begin) {
      std::string_view set = bytes.substr(strings_begin, end - strings_begin);
      // The last piece has no NUL after it, so find gives npos and the rest of the set is taken
      // whole.
      while (!set.empty()) {
        const auto nul = set.find('\0');
        structure.strings.push_back(ToValidUtf8(set.substr(0, nul)));
        set.remove_prefix(nul == std::string_view::npos ? set.size() : nul + 1);
      }
    }
    table.structures_.push_back(std::move(structure));
    // Skips the double NUL to the next header.
    pos = end + 2;
  }
  // Reached only through a break.
  table.clean_ = false;
  return table;
}

std::vector<SmbiosBiosRecord> SmbiosTable::BiosRecords() const {
  std::vector<SmbiosBiosRecord> records;
  for (const auto& s : structures_) {
    if (s.type != 0) continue;
    // Vendor, version and release date are strings at 0x04, 0x05 and 0x08.
    SmbiosBiosRecord r{s.String(0x04), s.String(0x05), s.String(0x08), std::nullopt, std::nullopt};
    constexpr std::uint8_t kNotGiven = 0xFF;
    // A length of 0x16 is needed to hold both 0x14 and 0x15; a shorter structure leaves both
    // release numbers absent.
    if (s.formatted.size() >= 0x16) {
      if (s.Byte(0x14) != kNotGiven) r.major_release = s.Byte(0x14);
      if (s.Byte(0x15) != kNotGiven) r.minor_release = s.Byte(0x15);
    }
    records.push_back(std::move(r));
  }
  return records;
}

std::vector<SmbiosBaseboardRecord> SmbiosTable::BaseboardRecords() const {
  std::vector<SmbiosBaseboardRecord> records;
  for (const auto& s : structures_) {
    if (s.type != 2) continue;
    // The string fields at 0x04 to 0x08, in the member order of SmbiosBaseboardRecord.
    records.push_back({s.String(0x04), s.String(0x05), s.String(0x06), s.String(0x07), s.String(0x08)});
  }
  return records;
}

std::vector<SmbiosProcessorRecord> SmbiosTable::ProcessorRecords() const {
  std::vector<SmbiosProcessorRecord> records;
  for (const auto& s : structures_) {
    if (s.type != 4) continue;
    // The initializer follows the member order: socket 0x04, manufacturer 0x07, version 0x10, core
    // count 0x23, thread count 0x25, status 0x18.
    records.push_back(
        {s.String(0x04), s.String(0x07), s.String(0x10), s.Byte(0x23), s.Byte(0x25), s.Byte(0x18)});
  }
  return records;
}

std::optional<std::string> SmbiosTable::SocketDesignation() const {
  const auto processors = ProcessorRecords();
  if (processors.empty()) return std::nullopt;
  for (const auto& processor : processors) {
    if (processor.populated()) return processor.socket_designation;
  }
  // With no populated socket, the first processor's value is used, which may itself be nothing.
  return processors.front().socket_designation;
}

// Each type 17 structure gives a record, empty slots included. Fields past a short structure's
// length stay empty, so a short structure has no extended size or speeds.
std::vector<SmbiosMemoryDeviceRecord> SmbiosTable::MemoryDeviceRecords() const {
  namespace md = memory_device;
  std::vector<SmbiosMemoryDeviceRecord> records;
  for (const auto& s : structures_) {
    if (s.type != 17) continue;
    SmbiosMemoryDeviceRecord r;
    r.size = s.Word(md::kSize);
    r.form_factor = s.Byte(md::kFormFactor);
    r.device_locator = s.String(md::kDeviceLocator);
    r.bank_locator = s.String(md::kBankLocator);
    r.memory_type = s.Byte(md::kMemoryType);
    r.speed = s.Word(md::kSpeed);
    r.manufacturer = s.String(md::kManufacturer);
    r.serial_number = s.String(md::kSerialNumber);
    r.part_number = s.String(md::kPartNumber);
    r.extended_size = s.DWord(md::kExtendedSize);
    r.configured_speed = s.Word(md::kConfiguredSpeed);
    r.max_voltage = s.Word(md::kMaxVoltage);
    r.configured_voltage = s.Word(md::kConfiguredVoltage);
    r.extended_speed = s.DWord(md::kExtendedSpeed);
    r.extended_configured_speed = s.DWord(md::kExtendedConfiguredSpeed);
    records.push_back(std::move(r));
  }
  return records;
}

SmbiosTableRead ReadSmbiosTable(const HostRoot& root) {
  SmbiosTableRead result;
  // On failure ReadTextFile leaves its errno in error_number.
  const auto table = ReadTextFile(root.Path("/sys/firmware/dmi/tables/DMI"), kMaxTableBytes,
                                  result.error_number);
  // The result then keeps its default table, which has no structures and counts as clean, and it
  // has no entry point.
  if (!table) return result;
  // The entry point is read only after the table. A missing or bad one leaves entry_point empty
  // and does not touch error_number.
  if (const auto entry =
          ReadTextFile(root.Path("/sys/firmware/dmi/tables/smbios_entry_point"), kMaxEntryPointBytes)) {
    result.entry_point = SmbiosTable::ParseEntryPoint(*entry);
  }
  result.table = SmbiosTable::Parse(*table);
  return result;
}

}  // namespace kestrune::platform
