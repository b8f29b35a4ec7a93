/*
 * Serves named firmware values. The text values come from the DMI files, which are read afresh on
 * each call. The two release numbers come from the first BIOS record of the SMBIOS table, which is
 * read once and kept in table_. When that read reported an error, they come from the DMI "M.m"
 * bios_release text instead. Strings are stored with a trailing NUL and numbers as four
 * little-endian bytes.
 */
#include "Core/platform/firmware/bios_values.h"

#include "Core/platform/base/text_fields.h"

namespace kestrune::platform {
namespace {

// The appended NUL matches registry string storage, so an empty text still gives one byte.
std::optional<BiosValue> StringValue(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  BiosValue value{kBiosValueString, *text};
  value.bytes.push_back('\0');
  return value;
}

BiosValue DwordValue(std::uint32_t number) {
  BiosValue value{kBiosValueDword, {}};
  // The least significant byte goes first: 0x01020304 becomes the bytes 04 03 02 01.
  for (int shift = 0; shift < 32; shift += 8) {
    value.bytes.push_back(static_cast<char>((number >> shift) & 0xFF));
  }
  return value;
}

}  // namespace

FirmwareBiosValueSource::FirmwareBiosValueSource(HostRoot root) : root_(std::move(root)) {}

std::optional<std::uint32_t> FirmwareBiosValueSource::ReleaseNumber(bool major) {
  // The table is read on first use only. A failed read is kept too, so later calls go straight to
  // the DMI fall-back and never read the table again.
  if (!table_) table_ = ReadSmbiosTable(root_);
  if (table_->error_number == 0) {
    const auto records = table_->table.BiosRecords();
    if (records.empty()) return std::nullopt;
    // Only the first BIOS record counts, and a record without the wanted byte makes the value
    // absent.
    const auto& byte = major ? records.front().major_release : records.front().minor_release;
    if (!byte) return std::nullopt;
    return *byte;
  }
  // No table, or one this run may not read: the kernel's own copy.
  const auto release = DmiReader(root_).ReadFirmware().bios_release;
  if (!release) return std::nullopt;
  // "5.17" splits at the first dot into "5" for the major number and "17" for the minor one. A
  // text without a dot gives neither number.
  const auto dot = release->find('.');
  if (dot == std::string::npos) return std::nullopt;
  const auto number = ParseUnsigned(major ? std::string_view(*release).substr(0, dot)
                                          : std::string_view(*release).substr(dot + 1));
  // A number above 0xFFFFFFFF would not fit the DWORD, so it is treated as absent.
  if (!number || *number > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(*number);
}

std::optional<BiosValue> FirmwareBiosValueSource::Read(std::string_view name) {
  if (name == "BiosMajorRelease" || name == "BiosMinorRelease") {
    const auto number = ReleaseNumber(name == "BiosMajorRelease");
    if (!number) return std::nullopt;
    return DwordValue(*number);
  }
  // Every non-release name reads all of the DMI attributes, even though only one is returned.
  const DmiFirmware dmi = DmiReader(root_).ReadFirmware();
  if (name == "BaseBoardManufacturer") return StringValue(dmi.board_vendor);
  if (name == "BaseBoardProduct") return StringValue(dmi.board_name);
  if (name == "BaseBoardVersion") return StringValue(dmi.board_version);
  if (name == "BIOSVersion" || name == "SMBIOSBIOSVersion") return StringValue(dmi.bios_version);
  if (name == "BIOSReleaseDate") return StringValue(dmi.bios_date);
  return std::nullopt;
}

}  // namespace kestrune::platform
