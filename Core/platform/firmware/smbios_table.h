#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/platform/files/host_root.h"

namespace kestrune::platform {

// The firmware's SMBIOS entry point: which anchor it has and the version it
// declares.
struct SmbiosEntryPoint {
  enum class Kind { kSmbios2, kSmbios3 };  // "_SM_" or "_SM3_"
  Kind kind = Kind::kSmbios2;
  int major = 0;
  int minor = 0;
  int revision = 0;                // "_SM3_" only (the docrev byte)
  std::uint32_t table_size = 0;    // "_SM_": table length; "_SM3_": maximum size
};

// One structure of the table: its header, formatted area and strings.
struct SmbiosStructure {
  std::uint8_t type = 0;
  std::uint16_t handle = 0;
  std::size_t offset = 0;                // of the header, in the table
  std::vector<std::uint8_t> formatted;  // header included; size = the length byte
  std::vector<std::string> strings;     // valid UTF-8, as stored (not trimmed)

  // Fields of the formatted area at `offset` (from the header's start);
  // nothing when the field lies beyond the formatted length.
  std::optional<std::uint8_t> Byte(std::size_t offset) const;
  std::optional<std::uint16_t> Word(std::size_t offset) const;
  std::optional<std::uint32_t> DWord(std::size_t offset) const;
  // The string whose 1-based number is the byte at `offset`; nothing for
  // number 0, a number past the set, or a field beyond the formatted length.
  std::optional<std::string> String(std::size_t offset) const;
};

// Type 0.
struct SmbiosBiosRecord {
  std::optional<std::string> vendor;
  std::optional<std::string> version;
  std::optional<std::string> release_date;
  // 0x14 and 0x15; absent when 0xFF (not given) or when the structure is
  // too short to hold both.
  std::optional<std::uint8_t> major_release;
  std::optional<std::uint8_t> minor_release;
};

// Type 2.
struct SmbiosBaseboardRecord {
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::optional<std::string> version;
  std::optional<std::string> serial_number;
  std::optional<std::string> asset_tag;
};

// Type 4.
struct SmbiosProcessorRecord {
  std::optional<std::string> socket_designation;
  std::optional<std::string> manufacturer;
  std::optional<std::string> version;
  std::optional<std::uint8_t> core_count;
  std::optional<std::uint8_t> thread_count;
  std::optional<std::uint8_t> status;  // 0x18; bit 6: socket populated

  bool populated() const { return status && (*status & 0x40) != 0; }
};

// Type 17 (one slot; Size 0 means an empty slot).
struct SmbiosMemoryDeviceRecord {
  std::optional<std::uint16_t> size;               // 0x0C, raw word
  std::optional<std::uint8_t> form_factor;         // 0x0E, SMBIOS code
  std::optional<std::string> device_locator;       // 0x10
  std::optional<std::string> bank_locator;         // 0x11
  std::optional<std::uint8_t> memory_type;         // 0x12, SMBIOS code
  std::optional<std::uint16_t> speed;              // 0x15, MT/s
  std::optional<std::string> manufacturer;         // 0x17
  std::optional<std::string> serial_number;        // 0x18
  std::optional<std::string> part_number;          // 0x1A
  std::optional<std::uint32_t> extended_size;      // 0x1C, MiB in bits 0-30
  std::optional<std::uint16_t> configured_speed;   // 0x20
  std::optional<std::uint16_t> max_voltage;        // 0x24, mV
  std::optional<std::uint16_t> configured_voltage;  // 0x26, mV
  std::optional<std::uint32_t> extended_speed;             // 0x54
  std::optional<std::uint32_t> extended_configured_speed;  // 0x58

  // The module size in bytes from the Size word and, for 0x7FFF, the
  // Extended Size: nothing for an unknown size (0xFFFF, or 0x7FFF without
  // the extension); 0 for an empty slot.
  std::optional<std::uint64_t> SizeBytes() const;
};

// The firmware's structure table, parsed with every read bounds-checked.
// Malformed input ends the walk at the first bad structure; the structures
// before it are kept.
//
// Threading: immutable after construction; safe to share.
class SmbiosTable {
 public:
  SmbiosTable() = default;

  // "_SM_" (version at 6 and 7, table length at 0x16) or "_SM3_" (version at
  // 7, 8 and 9, maximum size at 0x0C). Nothing for another anchor or a
  // short file.
  static std::optional<SmbiosEntryPoint> ParseEntryPoint(std::string_view bytes);

  // Walks the structures: each is a 4-byte header, its formatted area and a
  // string set ending in a double NUL. Stops at type 127 or the end of the
  // data (clean), or at a length below 4 or an area running past the end.
  static SmbiosTable Parse(std::string_view bytes);

  const std::vector<SmbiosStructure>& structures() const { return structures_; }
  // Offset of the structure where the walk stopped (the data size when it
  // ran to the end).
  std::size_t stop_offset() const { return stop_offset_; }
  // Type 127 or the end of the data at a structure boundary.
  bool clean() const { return clean_; }

  std::vector<SmbiosBiosRecord> BiosRecords() const;
  std::vector<SmbiosBaseboardRecord> BaseboardRecords() const;
  std::vector<SmbiosProcessorRecord> ProcessorRecords() const;
  std::vector<SmbiosMemoryDeviceRecord> MemoryDeviceRecords() const;

  // The socket designation of the first populated processor, else of the
  // first processor; nothing without a type 4 structure.
  std::optional<std::string> SocketDesignation() const;

 private:
  std::vector<SmbiosStructure> structures_;
  std::size_t stop_offset_ = 0;
  bool clean_ = true;
};

// What reading the firmware's table files gave.
struct SmbiosTableRead {
  // 0 when read; the errno of the DMI file's read otherwise (ENOENT when the
  // machine has no SMBIOS table, EACCES for a non-root run, EISDIR, EIO...).
  int error_number = 0;
  std::optional<SmbiosEntryPoint> entry_point;  // nothing without a readable, valid one
  SmbiosTable table;
};

// <sys>/firmware/dmi/tables/DMI (the structure table, at most 1 MiB) and the
// optional <sys>/firmware/dmi/tables/smbios_entry_point under a host root.
SmbiosTableRead ReadSmbiosTable(const HostRoot& root);

}  // namespace kestrune::platform
