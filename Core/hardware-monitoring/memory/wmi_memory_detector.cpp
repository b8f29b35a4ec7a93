/*
 * Lists the memory modules from a management data source and reduces them to a MemoryInfo summary.
 * Initialize connects once; DetectMemoryModules queries the physical-memory rows, reconnects and
 * retries once when the source reports a disconnection, and turns each row into a MemoryModuleInfo
 * through the typed property readers. FillMemoryInfo sums the capacities, takes the type, speed,
 * manufacturer and form factor from the first module, and counts distinct bank labels. A capacity
 * given as text that does not parse throws out of FillMemoryInfo.
 */
#include "Core/hardware-monitoring/memory/wmi_memory_detector.h"

#include <charconv>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include "Core/platform/base/utf8.h"
#include "Core/shared-utils/logger.h"

namespace kestrune::hardware {
namespace {

constexpr const char* kPhysicalMemoryClass = "Win32_PhysicalMemory";

// Lowercase hex without leading zeros, for the log messages; the callers add the 0x prefix.
std::string Hex(std::uint32_t code) {
  char text[16];
  std::snprintf(text, sizeof(text), "%x", code);
  return text;
}

void LogError(const std::string& message) {
  Logger::Instance().Log(LogCategory::sensors, LogLevel::ERROR, message);
}

// The integer kinds as the management interface widens them: 16-bit signed
// values sign-extend, unsigned ones zero-extend.
template <typename Wide>
std::optional<Wide> Integer(const platform::ManagementValue& value, bool accept_64) {
  // The 64-bit kinds are accepted only when accept_64 is set; strings and every other alternative
  // give nullopt. Example: an int16 of -1 read as uint32 becomes 0xFFFFFFFF.
  return std::visit(
      [&](const auto& v) -> std::optional<Wide> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::int16_t> || std::is_same_v<T, std::uint16_t> ||
                      std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::uint32_t>) {
          return static_cast<Wide>(v);
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          if (accept_64) return static_cast<Wide>(v);
          return std::nullopt;
        } else {
          return std::nullopt;
        }
      },
      value);
}

// Unknown, the empty string and any run made only of '0' characters all count as no serial.
// Example: 00000000 is blank, 0000001A is not.
bool IsBlankSerial(const std::string& serial) {
  if (serial == "Unknown" || serial.empty()) return true;
  for (const char c : serial) {
    if (c != '0') return false;
  }
  return true;
}

// Example: 1.2 with 2 decimals gives 1.20, and 8.0 with 0 decimals gives 8.
std::string FormatFixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.*f", decimals, value);
  return text;
}

}  // namespace

WMIMemoryDetector::WMIMemoryDetector(std::shared_ptr<platform::ManagementDataSource> source)
    : source_(std::move(source)) {}

// Once connected, further calls return true at once; a null source or a nonzero code from Connect
// leaves initialized_ false, so the next call tries again.
bool WMIMemoryDetector::Initialize() {
  if (initialized_) return true;
  // The COM set-up steps of the system's management interface have no
  // counterpart here; connecting is the only step that can fail.
  if (!source_) return false;
  if (const std::uint32_t code = source_->Connect(); code != 0) {
    LogError("Could not connect to WMI namespace. Error code = 0x" + Hex(code));
    return false;
  }
  initialized_ = true;
  return true;
}

// Only forgets the connection flag; the next Initialize calls Connect on the same source again.
void WMIMemoryDetector::Cleanup() { initialized_ = false; }

std::string WMIMemoryDetector::ReadStringProperty(const platform::ManagementRow& row,
                                                  std::string_view name) {
  // A missing or non-string value and a value made only of whitespace both give Unknown; otherwise
  // the text goes through ToValidUtf8 and is trimmed, so "  DIMM 1 " gives "DIMM 1".
  const auto value = platform::FindProperty(row, name);
  const auto* text = std::get_if<std::string>(&value);
  if (text == nullptr) return "Unknown";
  const std::string valid = platform::ToValidUtf8(*text);
  const auto first = valid.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "Unknown";
  const auto last = valid.find_last_not_of(" \t\r\n");
  return valid.substr(first, last - first + 1);
}

std::uint32_t WMIMemoryDetector::ReadUInt32Property(const platform::ManagementRow& row,
                                                    std::string_view name) {
  // 64-bit values, strings and missing properties read as 0, so 0 also stands for unknown.
  return Integer<std::uint32_t>(platform::FindProperty(row, name), false).value_or(0);
}

std::uint16_t WMIMemoryDetector::ReadCodeProperty(const platform::ManagementRow& row,
                                                  std::string_view name) {
  // Keeps the low 16 bits: 0x1001A becomes 0x001A.
  return static_cast<std::uint16_t>(ReadUInt32Property(row, name) & 0xFFFFu);
}

std::uint64_t WMIMemoryDetector::ReadUInt64Property(const platform::ManagementRow& row,
                                                    std::string_view name) {
  const auto value = platform::FindProperty(row, name);
  if (const auto* text = std::get_if<std::string>(&value)) {
    // Delivered as decimal text; anything else is the standard conversion
    // error, which the monitor's construction catches.
    std::uint64_t number = 0;
    // Only the leading digits are used; text that starts with a non-digit, including a space or
    // '+', throws invalid_argument, and a value above the 64-bit range throws out_of_range.
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), number);
    if (ec == std::errc::result_out_of_range) throw std::out_of_range("Capacity out of range: " + *text);
    if (ec != std::errc() || end == text->data()) throw std::invalid_argument("Capacity is not a number: " + *text);
    return number;
  }
  // 32-bit signed values sign-extend; 16-bit kinds are not accepted here.
  if (std::holds_alternative<std::int16_t>(value) || std::holds_alternative<std::uint16_t>(value)) return 0;
  return Integer<std::uint64_t>(value, true).value_or(0);
}

std::string WMIMemoryDetector::FormatSpeed(std::uint32_t mhz) {
  // Example: 3200 gives "3200 MHz" and 0 gives "Unknown".
  return mhz == 0 ? "Unknown" : std::to_string(mhz) + " MHz";
}

std::vector<MemoryModuleInfo> WMIMemoryDetector::DetectMemoryModules() {
  std::vector<MemoryModuleInfo> modules;
  // Connects on demand, so this works without an earlier Initialize; an unreachable source yields
  // an empty list.
  if (!initialized_ && !Initialize()) return modules;

  auto result = source_->Query(kPhysicalMemoryClass);
  if (result.code != 0) {
    LogError(std::string("Query for ") + kPhysicalMemoryClass + " failed. Error code = 0x" + Hex(result.code));
    // Only kManagementDisconnected earns one reconnect and a second query; any other error code,
    // or a second failure, returns the empty list.
    if (result.code != platform::kManagementDisconnected) return modules;
    Cleanup();
    if (!Initialize()) return modules;
    result = source_->Query(kPhysicalMemoryClass);
    if (result.code != 0) {
      LogError("Retry query also failed. Error code = 0x" + Hex(result.code));
      return modules;
    }
  }
  // The malformed-table warning is logged once per detector; the rows the query did return are
  // still processed below.
  if (result.malformed && !malformed_logged_) {
    malformed_logged_ = true;
    Logger::Instance().Log(LogCategory::sensors, LogLevel::WARN,
                           "[SMBIOS] Table malformed at offset " + std::to_string(result.malformed->offset) +
                               "; " + std::to_string(result.malformed->structure_count) +
                               " structures read");
  }

  std::int32_t number = 0;
  for (const auto& row : result.rows) {
    MemoryModuleInfo module;
    // Module numbers count from 1 in row order.
    module.module_number = ++number;
    const std::string raw_manufacturer = ReadStringProperty(row, "Manufacturer");
    module.part_number = ReadStringProperty(row, "PartNumber");
    // The part number is read first because the manufacturer and, further down, the memory type
    // are resolved with it.
    module.manufacturer = ResolveMemoryManufacturer(raw_manufacturer, module.part_number);
    module.serial_number = ReadStringProperty(row, "SerialNumber");
    if (IsBlankSerial(module.serial_number)) module.serial_number = "N/A";
    module.bank_label = ReadStringProperty(row, "BankLabel");
    module.capacity_bytes = ReadUInt64Property(row, "Capacity");
    if (module.capacity_bytes != 0) {
      // Divides by 2^30 and rounds to a whole number: 8589934592 bytes gives "8 GB". A zero
      // capacity leaves the field at its default.
      module.capacity = FormatFixed(static_cast<double>(module.capacity_bytes) / (1024.0 * 1024.0 * 1024.0), 0) + " GB";
    }
    module.speed_mhz = ReadUInt32Property(row, "Speed");
    module.rated_speed = FormatSpeed(module.speed_mhz);
    const std::uint32_t configured = ReadUInt32Property(row, "ConfiguredClockSpeed");
    // A zero configured clock falls back to the rated speed, so the two speeds match when only
    // Speed is reported.
    module.configured_speed_mhz = configured != 0 ? configured : module.speed_mhz;
    module.configured_speed = FormatSpeed(module.configured_speed_mhz);
    module.memory_type = ResolveMemoryType(ReadCodeProperty(row, "MemoryType"),
                                           ReadCodeProperty(row, "SMBIOSMemoryType"), module.part_number);
    module.form_factor = FormFactorName(ReadCodeProperty(row, "FormFactor"));
    // Millivolts, with MaxVoltage as fallback: 1200 gives 1.2 V and the text "1.20V"; when both
    // are zero, voltage_volts is 0.0 and the text keeps its default.
    std::uint32_t millivolts = ReadUInt32Property(row, "ConfiguredVoltage");
    if (millivolts == 0) millivolts = ReadUInt32Property(row, "MaxVoltage");
    module.voltage_volts = millivolts / 1000.0;
    if (millivolts != 0) module.voltage = FormatFixed(module.voltage_volts, 2) + "V";
    modules.push_back(std::move(module));
  }
  return modules;
}

bool WMIMemoryDetector::FillMemoryInfo(MemoryInfo& info) {
  const auto modules = DetectMemoryModules();
  // An empty list, whether from a failed connection, a failed query or a query with no rows,
  // returns false and leaves `info` untouched.
  if (modules.empty()) return false;
  info.modules = modules;
  info.module_count = static_cast<std::int32_t>(modules.size());
  std::uint64_t total_bytes = 0;
  for (const auto& module : modules) total_bytes += module.capacity_bytes;
  // Shifting right by 20 turns bytes into MiB, dropping any remainder: two modules of 8589934592
  // bytes give 16384.
  info.total_mb = static_cast<std::int32_t>(total_bytes >> 20);
  // The module-wide manufacturer, type, form factor and speed come from the first row only.
  const auto& first = modules.front();
  info.memory_manufacturer = first.manufacturer;
  info.memory_type = first.memory_type;
  info.memory_form_factor = first.form_factor;
  info.memory_speed = first.rated_speed;
  std::set<std::string> banks;
  for (const auto& module : modules) {
    if (!module.bank_label.empty() && module.bank_label != "Unknown") banks.insert(module.bank_label);
  }
  // Counts distinct named banks, and with none named each module counts as its own bank. Example:
  // four modules labelled BANK 0, BANK 1, BANK 0 and BANK 1 give 2.
  info.bank_count = banks.empty() ? info.module_count : static_cast<std::int32_t>(banks.size());
  return true;
}

}  // namespace kestrune::hardware
