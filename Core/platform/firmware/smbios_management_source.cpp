/*
 * Presents the SMBIOS table and the DMI texts as management-data classes. Connect reads the table
 * once into read_ and maps its errno to a code. Query runs Connect first and then builds rows: the
 * baseboard and BIOS from the DMI files, the processor socket from the table, and one row for each
 * populated memory device. The date and form-factor converters are also used elsewhere.
 */
#include "Core/platform/firmware/smbios_management_source.h"

#include <cerrno>
#include <cctype>
#include <string>
#include <tuple>
#include <utility>

#include "Core/platform/firmware/dmi.h"

namespace kestrune::platform {
namespace {

// This value in a speed word means the real speed is in the extended field.
constexpr std::uint16_t kSpeedInExtendedField = 0xFFFF;

ManagementValue Text(const std::optional<std::string>& text) {
  if (!text) return {};
  return *text;
}

// Present 16-bit numbers are widened to unsigned 32-bit values.
ManagementValue Number(const std::optional<std::uint16_t>& value) {
  if (!value) return {};
  return static_cast<std::uint32_t>(*value);
}

// A speed word, or the extended field when the word says "see there".
ManagementValue Speed(const std::optional<std::uint16_t>& word,
                      const std::optional<std::uint32_t>& extended) {
  // A word of 3200 gives 3200. A word of 0xFFFF with an extended value of 8400 gives 8400. A word
  // of 0xFFFF without an extended value gives NULL.
  if (!word) return {};
  if (*word == kSpeedInExtendedField) {
    if (!extended) return {};
    return *extended;
  }
  return static_cast<std::uint32_t>(*word);
}

ManagementRow PhysicalMemoryRow(const SmbiosMemoryDeviceRecord& r) {
  ManagementRow row;
  row.emplace_back("Manufacturer", Text(r.manufacturer));
  row.emplace_back("PartNumber", Text(r.part_number));
  row.emplace_back("SerialNumber", Text(r.serial_number));
  row.emplace_back("BankLabel", Text(r.bank_locator));
  const auto bytes = r.SizeBytes();
  // The 64-bit size goes in as decimal text; for example 16 GiB becomes "17179869184".
  row.emplace_back("Capacity", bytes ? ManagementValue(std::to_string(*bytes)) : ManagementValue());
  row.emplace_back("Speed", Speed(r.speed, r.extended_speed));
  row.emplace_back("ConfiguredClockSpeed", Speed(r.configured_speed, r.extended_configured_speed));
  row.emplace_back("MaxVoltage", Number(r.max_voltage));
  row.emplace_back("ConfiguredVoltage", Number(r.configured_voltage));
  // The management interface's own type code is not kept in SMBIOS; 0 makes
  // readers resolve the type through the SMBIOS code.
  row.emplace_back("MemoryType", std::uint32_t{0});
  // The raw SMBIOS type byte is passed on as an unsigned 32-bit value.
  row.emplace_back("SMBIOSMemoryType",
                   r.memory_type ? ManagementValue(std::uint32_t{*r.memory_type}) : ManagementValue());
  row.emplace_back("FormFactor", r.form_factor
                                     ? ManagementValue(WmiFormFactorFromSmbios(*r.form_factor))
                                     : ManagementValue());
  return row;
}

bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

ManagementValue EntryPointNumber(const std::optional<SmbiosEntryPoint>& entry, bool major) {
  if (!entry) return {};
  // The entry-point version bytes are delivered as signed 32-bit numbers.
  return static_cast<std::int32_t>(major ? entry->major : entry->minor);
}

}  // namespace

// "06/15/2021" becomes "20210615000000.000000+000". A one-digit month or day, a non-digit
// character, or a year that is not 2 or 4 digits gives nothing.
std::optional<std::string> CimDateFromDmiDate(std::string_view date) {
  const auto first = date.find('/');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = date.find('/', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view month = date.substr(0, first);
  const std::string_view day = date.substr(first + 1, second - first - 1);
  const std::string_view year = date.substr(second + 1);
  if (month.size() != 2 || day.size() != 2 || !AllDigits(month) || !AllDigits(day) ||
      !AllDigits(year)) {
    return std::nullopt;
  }
  std::string full_year;
  if (year.size() == 4) {
    full_year = year;
  } else if (year.size() == 2) {
    // Two equal-length digit strings compare like numbers, so "85" becomes 1985 and "21" becomes
    // 2021.
    full_year = (year >= "80" ? "19" : "20") + std::string(year);
  } else {
    return std::nullopt;
  }
  return full_year + std::string(month) + std::string(day) + "000000.000000+000";
}

std::uint32_t WmiFormFactorFromSmbios(std::uint8_t smbios_form_factor) {
  switch (smbios_form_factor) {
    case 1: return 1;   // Other
    case 2: return 0;   // Unknown
    case 3: return 7;   // SIMM
    case 4: return 2;   // SIP
    case 5: return 1;   // Chip: soldered, no code of its own
    case 6: return 3;   // DIP
    case 7: return 4;   // ZIP
    case 8: return 6;   // Proprietary card
    case 9: return 8;   // DIMM
    case 10: return 9;  // TSOP
    case 11: return 1;  // Row of chips: soldered
    case 12: return 11;  // RIMM
    case 13: return 12;  // SODIMM
    case 14: return 13;  // SRIMM
    case 15: return 8;   // FB-DIMM is a DIMM
    case 16: return 1;   // Die: soldered
    // Codes above 16, and 0, map to 0 (unknown).
    default: return 0;
  }
}

SmbiosManagementSource::SmbiosManagementSource(HostRoot root) : root_(std::move(root)) {}

std::uint32_t SmbiosManagementSource::Connect() {
  // The first read is kept whether it succeeded or not. ENOENT counts as connected, with whatever
  // the read left in the table.
  if (!read_) read_ = ReadSmbiosTable(root_);
  switch (read_->error_number) {
    case 0:
    case ENOENT:
      return 0;
    case EACCES:
    case EPERM:
      return kManagementAccessDenied;
    default:
      return kManagementFailure;
  }
}

ManagementQueryResult SmbiosManagementSource::Query(std::string_view class_name) {
  ManagementQueryResult result;
  // Every query goes through Connect, so callers need not connect first, and a failed read fails
  // every class.
  if (const std::uint32_t code = Connect(); code != 0) {
    result.code = code;
    return result;
  }
  const SmbiosTable& table = read_->table;
  if (class_name == "Win32_BaseBoard" || class_name == "Win32_BIOS") {
    const DmiFirmware dmi = DmiReader(root_).ReadFirmware();
    // Without the DMI folder these classes succeed with no rows.
    if (!dmi.present) return result;
    ManagementRow row;
    if (class_name == "Win32_BaseBoard") {
      row.emplace_back("Manufacturer", Text(dmi.board_vendor));
      row.emplace_back("Product", Text(dmi.board_name));
      row.emplace_back("Version", Text(dmi.board_version));
      row.emplace_back("SerialNumber", Text(dmi.board_serial));
      // SMBIOS has no part number for boards. Built in place: moving an
      // empty value in makes GCC 12 at -O2 warn (maybe-uninitialized) about
      // the alternatives it does not hold.
      row.emplace_back(std::piecewise_construct, std::forward_as_tuple("PartNumber"),
                       std::forward_as_tuple());
    } else {
      row.emplace_back("SMBIOSBIOSVersion", Text(dmi.bios_version));
      // An unparseable date gives a NULL ReleaseDate.
      const auto date = dmi.bios_date ? CimDateFromDmiDate(*dmi.bios_date) : std::nullopt;
      row.emplace_back("ReleaseDate", Text(date));
      row.emplace_back("SMBIOSMajorVersion", EntryPointNumber(read_->entry_point, true));
      row.emplace_back("SMBIOSMinorVersion", EntryPointNumber(read_->entry_point, false));
    }
    result.rows.push_back(std::move(row));
    return result;
  }
  if (class_name == "Win32_Processor") {
    // Exactly one processor row is returned, with NULL when the table names no socket.
    result.rows.push_back({{"SocketDesignation", Text(table.SocketDesignation())}});
    return result;
  }
  if (class_name != "Win32_PhysicalMemory") {
    result.code = kManagementInvalidClass;
    return result;
  }
  for (const auto& record : table.MemoryDeviceRecords()) {
    // A size of 0 marks an empty slot, which gives no row.
    if (record.size == std::uint16_t{0}) continue;  // an empty slot
    result.rows.push_back(PhysicalMemoryRow(record));
  }
  // The rows read before a malformed structure are still returned. The stop records that
  // structure's offset and how many structures of every type were kept.
  if (!table.clean()) {
    result.malformed = ManagementTableStop{table.stop_offset(), table.structures().size()};
  }
  return result;
}

}  // namespace kestrune::platform
