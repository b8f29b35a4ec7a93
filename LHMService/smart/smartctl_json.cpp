/*
 * Turns the text of one smartctl run into a SmartDriveInfo. ClassifySmartctlOutput decides first
 * whether the output is usable: it parses it, wraps non-JSON text, and rejects a document whose
 * own exit status sets either of its two low bits. ParseSmartctlJson then walks the document in a
 * fixed order in which later sections overwrite earlier ones, so for example "power_on_time" beats
 * attribute 9, and vendor write-amplification figures beat computed ones. Member and Path treat
 * absent or null members as missing but raise jsoncpp's LogicError when a member is read from any
 * other non-object, and nothing here catches it, so a malformed document throws out of
 * ParseSmartctlJson.
 */
#include "LHMService/smart/smartctl_json.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include <json/reader.h>

namespace kestrune::hardware {
namespace {

// A member of an object, or null when absent. Reading a member of anything
// but an object or null is the mapping's type error.
const Json::Value* Member(const Json::Value& value, const char* key) {
  // Null counts as absent, so a chain of lookups through a missing or null member ends quietly in
  // Path.
  if (value.isNull()) {
    return nullptr;
  }
  // For example, reading "table" from an array or a number throws; callers that must skip
  // non-object rows, such as ParseTemperatureHistory, test isObject first.
  if (!value.isObject()) {
    Json::throwLogicError(std::string("smartctl JSON: member \"") + key +
                          "\" read from a value that is not an object");
  }
  return value.find(key, key + std::strlen(key));
}

// A nested member ("a"."b"."c"), or null when any step is absent.
const Json::Value* Path(const Json::Value& value,
                        std::initializer_list<const char*> keys) {
  // With an empty key list, Path returns the value itself.
  const Json::Value* current = &value;
  for (const char* key : keys) {
    current = Member(*current, key);
    if (current == nullptr) {
      return nullptr;
    }
  }
  return current;
}

// Collapses any JSON scalar into 64 raw bits: null gives 0, a bool gives 0 or 1, and a negative
// integer keeps its two's-complement bits, so -1 becomes 0xFFFFFFFFFFFFFFFF. Reals are truncated
// toward zero and saturated at the int64 range, and strings, arrays and objects throw.
std::uint64_t ReadBits64(const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue:
      return 0;
    case Json::booleanValue:
      return value.asBool() ? 1 : 0;
    case Json::intValue:
      return static_cast<std::uint64_t>(value.asInt64());
    case Json::uintValue:
      return value.asUInt64();
    case Json::realValue: {
      const double real = value.asDouble();
      if (std::isnan(real)) {
        return 0;
      }
      // 2^63 is the first double outside the int64 range on either side.
      constexpr double kLimit = 9223372036854775808.0;
      // Saturating first avoids an undefined double-to-integer conversion: 1e19 gives
      // 0x7FFFFFFFFFFFFFFF, and -1e19 gives the bits of INT64_MIN, 0x8000000000000000.
      if (real >= kLimit) {
        return static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      }
      if (real <= -kLimit) {
        return static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::min());
      }
      // Truncation toward zero: 3.9 becomes 3, and -3.9 becomes the bits of -3.
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(std::trunc(real)));
    }
    default:
      Json::throwLogicError("smartctl JSON: a number was expected");
  }
}

// Keeps only the low 32 bits: 0x100000005 gives 5, and -1 gives 0xFFFFFFFF.
std::uint32_t ReadBits32(const Json::Value& value) {
  return static_cast<std::uint32_t>(ReadBits64(value));
}

// The low 32 bits read as signed, so 4294967295 comes back as -1.
std::int32_t ReadInt32(const Json::Value& value) {
  return static_cast<std::int32_t>(ReadBits32(value));
}

// The low 8 bits only, so 300 gives 44.
std::uint8_t ReadBits8(const Json::Value& value) {
  return static_cast<std::uint8_t>(ReadBits64(value));
}

// Unlike ReadBits64, a real keeps its fraction and is not clamped.
double ReadDouble(const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue:
      return 0.0;
    case Json::booleanValue:
      return value.asBool() ? 1.0 : 0.0;
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
      return value.asDouble();
    default:
      Json::throwLogicError("smartctl JSON: a number was expected");
  }
}

// jsoncpp's own text conversion: numbers give their decimal text, null "",
// and arrays and objects raise its LogicError.
std::string ReadText(const Json::Value& value) { return value.asString(); }

// Leaves the field untouched when the key is absent or the object is null, so defaults and values
// from earlier sections survive. The cast then narrows the reader's result to the field's type.
template <typename Read, typename Field>
void Assign(const Json::Value& object, const char* key, Field& field, Read read) {
  if (const Json::Value* member = Member(object, key)) {
    field = static_cast<Field>(read(*member));
  }
}

void AssignText(const Json::Value& object, const char* key, std::string& field) {
  if (const Json::Value* member = Member(object, key)) {
    field = ReadText(*member);
  }
}

// An exact comparison: only these two spellings count.
bool IsNvmeType(const std::string& type) { return type == "nvme" || type == "NVMe"; }

// Any other text, including an empty one, gives "OK".
std::string_view AttributeStatus(const std::string& when_failed) {
  // smartctl's JSON writes "now" and "past"; the upper- and lower-case
  // forms come from its text output and are kept.
  if (when_failed == "now" || when_failed == "failing_now" || when_failed == "FAILING_NOW") {
    return "Critical";
  }
  if (when_failed == "past" || when_failed == "in_the_past" || when_failed == "In_the_past") {
    return "Warning";
  }
  return "OK";
}

// Bounds a reading to -40..130 °C: 0 stays 0, and 250 becomes 130.
double ClampTemperature(double celsius) { return std::clamp(celsius, -40.0, 130.0); }

// Attribute 194. Many drives pack the current, lifetime minimum and
// lifetime maximum into the low three bytes of the raw value. The packed
// lifetime figures only fill what the "temperature" object left at 0: a
// drive's own lifetime readings are better than the packed bytes, which
// some vendors use for other figures.
void ApplyTemperatureAttribute(const SmartAttributeEntry& entry, SmartDriveInfo& info) {
  const std::uint64_t raw = entry.raw;
  // A raw value of 200 or less is taken as the temperature itself, so 38 gives 38 °C. Above 200 it
  // is read as packed bytes.
  double current = static_cast<double>(raw);
  if (current > 200.0) {
    const auto byte = [raw](int index) { return static_cast<unsigned>((raw >> (8 * index)) & 0xFF); };
    const auto plausible = [](unsigned value) { return value >= 1 && value <= 199; };
    // Worked case: raw 0x2D141E (2954270) splits into byte 0 = 30 (current), byte 1 = 20 (minimum)
    // and byte 2 = 45 (maximum). A byte outside 1..199 is ignored.
    if (plausible(byte(0))) {
      current = byte(0);
    }
    if (plausible(byte(2)) && info.temperature_lifetime_max == 0.0) {
      info.temperature_lifetime_max = byte(2);
    }
    if (plausible(byte(1)) && info.temperature_lifetime_min == 0.0) {
      info.temperature_lifetime_min = byte(1);
    }
  }
  double maximum = info.temperature_lifetime_max;
  // With no maximum known, the maximum is estimated as current + (value - worst): value 70, worst
  // 55 and current 30 give 45. Requiring worst < value keeps the unsigned subtraction from
  // wrapping.
  if (maximum <= 0.0 && entry.worst != 0 && entry.worst < entry.value) {
    maximum = static_cast<double>(entry.value - entry.worst) + current;
  }
  // Every field is clamped on each call, even when nothing changed it, so a temperature from the
  // "temperature" object above 130 comes out as 130 here.
  info.temperature_current = ClampTemperature(current);
  info.temperature_lifetime_min = ClampTemperature(info.temperature_lifetime_min);
  info.temperature_lifetime_max = ClampTemperature(maximum);
}

// Copies the known attribute ids into SmartDriveInfo fields. Most of them take the low 32 bits of
// the raw value; 7 takes the normalised value instead; 241 and 242 keep all 64 raw bits. Unknown
// ids set no field, but the caller still appends their rows.
void ApplyAttribute(const SmartAttributeEntry& entry, SmartDriveInfo& info) {
  const auto low32 = static_cast<std::uint32_t>(entry.raw);
  switch (entry.id) {
    case 5: info.reallocated_sectors = low32; break;
    case 7: info.ata_attr7_value = static_cast<std::int32_t>(entry.value); break;
    case 9: info.power_on_hours = low32; break;
    case 12: info.power_cycles = low32; break;
    case 187: info.uncorrectable_errors = low32; break;
    case 188: info.ata_attr188_raw = low32; break;
    case 191: info.ata_attr191_raw = low32; break;
    case 192: info.unsafe_shutdowns = low32; break;
    case 193: info.ata_attr193_raw = low32; break;
    case 194: ApplyTemperatureAttribute(entry, info); break;
    case 195: info.ata_attr195_raw = low32; break;
    case 197: info.pending_sectors = low32; break;
    case 199: info.crc_errors = low32; break;
    case 241: info.ata_attr241_raw = entry.raw; break;
    case 242: info.ata_attr242_raw = entry.raw; break;
    default: break;
  }
}

// An element of "smartctl"."messages": smartctl writes objects
// {"string","severity"}; a bare string is taken as it is. Anything else
// carries no text.
bool MessageText(const Json::Value& element, std::string& text) {
  if (element.isString()) {
    text = element.asString();
    return true;
  }
  if (element.isObject()) {
    // An object without "string" yields no text. A numeric "string" member gives its decimal text.
    if (const Json::Value* string = Member(element, "string")) {
      text = ReadText(*string);
      return true;
    }
  }
  return false;
}

// Can only raise smart_available; it never clears it and never touches smart_passed.
void ParseMessages(const Json::Value& document, SmartDriveInfo& info) {
  const Json::Value* messages = Path(document, {"smartctl", "messages"});
  if (messages == nullptr || !messages->isArray()) {
    return;
  }
  for (const Json::Value& element : *messages) {
    std::string text;
    if (MessageText(element, text) &&
        (text.find("SMART support is: Available") != std::string::npos ||
         text.find("SMART/Health Information") != std::string::npos)) {
      info.smart_available = true;
    }
  }
}

void ParseTemperatureHistory(const Json::Value& document, SmartDriveInfo& info) {
  const Json::Value* table = Path(document, {"ata_sct_temperature_history", "table"});
  if (table == nullptr || !table->isArray()) {
    return;
  }
  for (const Json::Value& row : *table) {
    if (!row.isObject()) {
      continue;  // real tables hold bare numbers and nulls
    }
    // Fields missing from a row keep their zero defaults; each object row is appended in table
    // order.
    SmartTemperatureSample sample;
    Assign(row, "interval", sample.interval, ReadBits32);
    if (const Json::Value* temperature = Member(row, "temperature");
        temperature != nullptr && temperature->isObject()) {
      Assign(*temperature, "current", sample.temperature, ReadDouble);
    }
    Assign(row, "minutes_valid", sample.minutes_valid, ReadBits32);
    info.temperature_history.push_back(sample);
  }
}

void ParseBackgroundScan(const Json::Value& document, SmartDriveInfo& info) {
  const Json::Value* scan = Member(document, "scsi_background_scan_results");
  if (scan == nullptr) {
    return;
  }
  // If "status" is present but is neither an object nor null, Path raises the LogicError.
  if (const Json::Value* status = Path(*scan, {"status", "string"})) {
    info.background_scan_status = ReadText(*status);
  }
  Assign(*scan, "progress", info.background_scan_progress, ReadBits32);
  Assign(*scan, "errors_found", info.background_scan_errors_found, ReadBits32);
}

}  // namespace

// Sets is_nvme only when "protocol" is present, and only the exact text "NVMe" makes it true.
void ParseDeviceInfo(const Json::Value& device, SmartDriveInfo& info) {
  AssignText(device, "name", info.device_name);
  if (const Json::Value* protocol = Member(device, "protocol")) {
    info.is_nvme = ReadText(*protocol) == "NVMe";
  }
}

// Every field is optional. The temperature is taken unclamped and overwrites the one from the
// "temperature" object, because this log is read later.
void ParseNvmeHealthLog(const Json::Value& log, SmartDriveInfo& info) {
  Assign(log, "critical_warning", info.critical_warning, ReadBits8);
  Assign(log, "temperature", info.temperature_current, ReadDouble);
  Assign(log, "available_spare", info.available_spare, ReadBits8);
  Assign(log, "available_spare_threshold", info.available_spare_threshold, ReadBits8);
  Assign(log, "percentage_used", info.percentage_used, ReadBits8);
  Assign(log, "data_units_read", info.data_units_read, ReadBits64);
  Assign(log, "data_units_written", info.data_units_written, ReadBits64);
  Assign(log, "host_reads", info.host_reads, ReadBits64);
  Assign(log, "host_writes", info.host_writes, ReadBits64);
  Assign(log, "controller_busy_time", info.controller_busy_time, ReadBits64);
  Assign(log, "power_cycles", info.power_cycles, ReadBits32);
  Assign(log, "power_on_hours", info.power_on_hours, ReadBits32);
  Assign(log, "unsafe_shutdowns", info.unsafe_shutdowns, ReadBits32);
  Assign(log, "media_errors", info.media_errors, ReadBits32);
  Assign(log, "warning_temp_time", info.warning_temp_time, ReadBits32);
  Assign(log, "critical_temp_time", info.critical_temp_time, ReadBits32);
}

void ParseAtaAttributes(const Json::Value& attributes, SmartDriveInfo& info) {
  const Json::Value* table = Member(attributes, "table");
  if (table == nullptr || !table->isArray()) {
    return;
  }
  for (const Json::Value& row : *table) {
    // A row without an "id" is still recorded, with id 0. ApplyAttribute runs before the move, and
    // a later row with the same id overwrites the fields an earlier one set.
    SmartAttributeEntry entry;
    Assign(row, "id", entry.id, ReadBits8);
    AssignText(row, "name", entry.name);
    Assign(row, "value", entry.value, ReadBits32);
    Assign(row, "worst", entry.worst, ReadBits32);
    Assign(row, "thresh", entry.threshold, ReadBits32);
    // Without "raw"."value", the raw value stays 0.
    if (const Json::Value* raw = Path(row, {"raw", "value"})) {
      entry.raw = ReadBits64(*raw);
    }
    if (const Json::Value* when_failed = Member(row, "when_failed")) {
      // Without "when_failed", the status keeps its "Unknown" default.
      entry.status = AttributeStatus(ReadText(*when_failed));
    }
    ApplyAttribute(entry, info);
    info.attributes.push_back(std::move(entry));
  }
}

// Precedence for write_amplification: device-statistics pages first, then the NVMe ratio, then
// Samsung or Intel vendor values, then a scan of the SSD pages if it is still 0. For
// cache_hit_percent, the SCSI cache figures override the ATA pages.
void ParseDeviceStatistics(const Json::Value& document, SmartDriveInfo& info) {
  const Json::Value* pages = Path(document, {"ata_device_statistics", "pages"});
  const bool have_pages = pages != nullptr && pages->isArray();
  if (have_pages) {
    std::uint64_t reads = 0;
    std::uint64_t hits = 0;
    for (const Json::Value& page : *pages) {
      const Json::Value* table = Member(page, "table");
      if (table == nullptr || !table->isArray()) {
        continue;
      }
      for (const Json::Value& row : *table) {
        const Json::Value* name_value = Member(row, "name");
        const Json::Value* value = Member(row, "value");
        if (name_value == nullptr || value == nullptr) {
          continue;
        }
        const std::string name = ReadText(*name_value);
        const std::uint64_t number = ReadBits64(*value);
        if (name == "Number of Read Commands") {
          // "Number of Read Commands" always replaces the count; "Read Commands Completed" is used
          // only while the count is still 0, whichever comes first.
          reads = number;
        } else if (name == "Read Commands Completed") {
          if (reads == 0) {
            reads = number;
          }
        } else if (name == "Cache Read Hits" || name == "Number of Cache Read Hits" ||
                   name == "Read Cache Hits") {
          hits = number;
        } else if (name == "Write Amplification Factor" || name == "Write Amplification") {
          info.write_amplification = ReadDouble(*value);
        }
      }
    }
    // Both counts must be non-zero: 750 hits over 1000 reads gives 75.0.
    if (reads != 0 && hits != 0) {
      info.cache_hit_percent = static_cast<double>(hits) / static_cast<double>(reads) * 100.0;
    }
  }

  if (const Json::Value* cache = Path(document, {"scsi_cache_statistics", "cache_statistics"})) {
    std::uint64_t from_cache = 0;
    Assign(*cache, "Blocks read from cache", from_cache, ReadBits64);
    if (const Json::Value* sent = Member(*cache, "Blocks sent to initiator")) {
      const std::uint64_t to_initiator = ReadBits64(*sent);
      // For example, 200 blocks from cache out of 800 sent gives 25.0.
      if (to_initiator != 0 && from_cache != 0) {
        info.cache_hit_percent =
            static_cast<double>(from_cache) / static_cast<double>(to_initiator) * 100.0;
      }
    }
  }

  if (info.is_nvme) {
    if (const Json::Value* log = Member(document, "nvme_smart_health_information_log")) {
      const Json::Value* written = Member(*log, "data_units_written");
      const Json::Value* host_writes = Member(*log, "host_writes");
      if (written != nullptr && host_writes != nullptr) {
        const auto units = static_cast<double>(ReadBits64(*written));
        const auto commands = static_cast<double>(ReadBits64(*host_writes));
        if (units != 0.0 && commands != 0.0) {
          // Data units per thousand host write commands: 5000 units over 2,000,000 commands gives
          // 2.5. A result outside (0, 100) stores 0, which replaces any value from the pages.
          const double factor = units / (commands / 1000.0);
          info.write_amplification = (factor > 0.0 && factor < 100.0) ? factor : 0.0;
        }
      }
    }
  }

  // Vendor figures override everything before them, and Samsung's is checked before Intel's.
  if (const Json::Value* samsung =
          Path(document, {"vendor_specific", "samsung", "write_amplification_factor"})) {
    info.write_amplification = ReadDouble(*samsung);
  } else if (const Json::Value* intel =
                 Path(document, {"vendor_specific", "intel", "write_amplification"})) {
    info.write_amplification = ReadDouble(*intel);
  }

  // Runs only when no earlier step left a non-zero factor. The break leaves only the current page,
  // so a later SSD page with a matching row overwrites an earlier one, and a matching row without
  // "value" stores 0.
  if (info.write_amplification == 0.0 && have_pages) {
    for (const Json::Value& page : *pages) {
      const Json::Value* page_name = Member(page, "name");
      const Json::Value* table = Member(page, "table");
      // The page name must contain "SSD", with that exact case.
      if (page_name == nullptr || ReadText(*page_name).find("SSD") == std::string::npos ||
          table == nullptr || !table->isArray()) {
        continue;
      }
      for (const Json::Value& row : *table) {
        const Json::Value* name_value = Member(row, "name");
        if (name_value == nullptr) {
          continue;
        }
        const std::string name = ReadText(*name_value);
        if (name.find("Write Amplification") != std::string::npos ||
            name.find("WAF") != std::string::npos) {
          const Json::Value* value = Member(row, "value");
          info.write_amplification = value != nullptr ? ReadDouble(*value) : 0.0;
          break;
        }
      }
    }
  }
}

SmartDriveInfo ParseSmartctlJson(const Json::Value& document) {
  SmartDriveInfo info;
  // A null, array or scalar document gives the default info without throwing.
  if (!document.isObject()) {
    return info;
  }

  // A text-only answer completed by the runner: the drive spoke NVMe and
  // gave at most a model line.
  if (const Json::Value* from_text = Member(document, "nvme_detected_from_text");
      from_text != nullptr && from_text->asBool()) {
    // This branch returns before any other section is read. It reports SMART as available and
    // passed and fills only the name and model. The flag goes through asBool, so a number counts
    // when it is non-zero and a string raises jsoncpp's LogicError.
    info.is_nvme = true;
    info.smart_available = true;
    info.smart_passed = true;
    if (const Json::Value* name = Path(document, {"device", "name"})) {
      info.device_name = ReadText(*name);
    }
    const Json::Value* model = Member(document, "model_name");
    // Falls back to the model text "NVMe SSD" when the document has no model.
    info.model_name = model != nullptr ? ReadText(*model) : "NVMe SSD";
    return info;
  }

  const Json::Value* device = Member(document, "device");
  if (device != nullptr) {
    ParseDeviceInfo(*device, info);
  }
  // The presence of "passed" alone marks SMART as available; its value decides only smart_passed.
  if (const Json::Value* passed = Path(document, {"smart_status", "passed"})) {
    info.smart_available = true;
    info.smart_passed = passed->asBool();
  }
  ParseMessages(document, info);

  AssignText(document, "model_family", info.model_family);
  AssignText(document, "model_name", info.model_name);
  AssignText(document, "serial_number", info.serial_number);
  AssignText(document, "firmware_version", info.firmware_version);
  if (const Json::Value* bytes = Path(document, {"user_capacity", "bytes"})) {
    info.user_capacity_bytes = ReadBits64(*bytes);
  }
  // Signed 32-bit fields, filled through the low 32 bits of the number.
  Assign(document, "logical_block_size", info.logical_block_size, ReadInt32);
  Assign(document, "physical_block_size", info.physical_block_size, ReadInt32);
  Assign(document, "rotation_rate", info.rotation_rate, ReadInt32);
  if (const Json::Value* form_factor = Path(document, {"form_factor", "name"})) {
    info.form_factor = ReadText(*form_factor);
  }

  // These readings are not clamped here; attribute 194, read later, clamps them and may replace
  // the current one.
  if (const Json::Value* temperature = Member(document, "temperature")) {
    Assign(*temperature, "current", info.temperature_current, ReadDouble);
    Assign(*temperature, "power_cycle_min", info.temperature_power_cycle_min, ReadDouble);
    Assign(*temperature, "power_cycle_max", info.temperature_power_cycle_max, ReadDouble);
    Assign(*temperature, "lifetime_min", info.temperature_lifetime_min, ReadDouble);
    Assign(*temperature, "lifetime_max", info.temperature_lifetime_max, ReadDouble);
  }

  // Reading "protocol" again gives the same result as ParseDeviceInfo. A "type" of "nvme" or
  // "NVMe" can only set is_nvme to true, so a device with some other protocol but an NVMe type
  // ends up as NVMe.
  if (device != nullptr) {
    if (const Json::Value* protocol = Member(*device, "protocol")) {
      info.is_nvme = ReadText(*protocol) == "NVMe";
    }
    if (const Json::Value* type = Member(*device, "type"); type != nullptr && IsNvmeType(ReadText(*type))) {
      info.is_nvme = true;
    }
  }

  const Json::Value* nvme_log = Member(document, "nvme_smart_health_information_log");
  // The health log is used only for drives already known as NVMe; on any other drive it is
  // ignored.
  if (info.is_nvme && nvme_log != nullptr) {
    ParseNvmeHealthLog(*nvme_log, info);
  }
  // Attributes are read after the NVMe log, so on a drive with both, rows such as 9 and 12
  // overwrite the log's values.
  if (const Json::Value* attributes = Member(document, "ata_smart_attributes")) {
    ParseAtaAttributes(*attributes, info);
  }
  // These two top-level counters are read after the attributes and override attributes 9 and 12.
  if (const Json::Value* hours = Path(document, {"power_on_time", "hours"})) {
    info.power_on_hours = ReadBits32(*hours);
  }
  Assign(document, "power_cycle_count", info.power_cycles, ReadBits32);
  if (const Json::Value* over_limit = Path(document, {"ata_sct_temperature_history", "temperature",
                                                      "over_limit_table", "total_time_minutes"})) {
    info.sct_over_limit_minutes = ReadBits32(*over_limit);
  }
  // An NVMe drive with a health log but no "smart_status" and no matching message counts as passed
  // only when critical_warning is 0.
  if (info.is_nvme && !info.smart_available && nvme_log != nullptr) {
    info.smart_available = true;
    info.smart_passed = info.critical_warning == 0;
  }

  // Runs after is_nvme is final, because the NVMe write-amplification ratio depends on it.
  ParseDeviceStatistics(document, info);

  if (const Json::Value* state = Path(document, {"ata_sct_status", "device_state", "string"})) {
    info.device_state = ReadText(*state);
  }
  // For NVMe drives, the power state replaces any ATA device state; a number gives its decimal
  // text, for example "0".
  if (info.is_nvme) {
    if (const Json::Value* power_state = Member(document, "nvme_power_state")) {
      info.device_state = ReadText(*power_state);
    }
  }
  ParseTemperatureHistory(document, info);
  ParseBackgroundScan(document, info);
  return info;
}

namespace {

bool StartsWithObject(std::string_view output) {
  // Empty or whitespace-only output has no object.
  const std::size_t first = output.find_first_not_of(" \t\n\r");
  return first != std::string_view::npos && output[first] == '{';
}

// The status smartctl reports in its own document, when it is an integer.
bool ReportedExitStatus(const Json::Value& document, std::int64_t& status) {
  if (!document.isObject()) {
    return false;
  }
  constexpr std::string_view kSmartctl = "smartctl";
  constexpr std::string_view kExitStatus = "exit_status";
  // Uses find directly rather than Member, so an "smartctl" member that is not an object yields
  // false instead of throwing.
  const Json::Value* smartctl = document.find(kSmartctl.data(), kSmartctl.data() + kSmartctl.size());
  if (smartctl == nullptr || !smartctl->isObject()) {
    return false;
  }
  const Json::Value* value =
      smartctl->find(kExitStatus.data(), kExitStatus.data() + kExitStatus.size());
  if (value == nullptr) {
    return false;
  }
  // Only integer statuses count. A real or string status is ignored, and the output is then
  // accepted.
  if (value->isInt64()) {
    status = value->asInt64();
    return true;
  }
  if (value->isUInt64()) {
    status = static_cast<std::int64_t>(value->asUInt64());
    return true;
  }
  return false;
}

}  // namespace

// Output that is not JSON counts as a success only when it is non-empty and the exit code is 0; it
// is then wrapped as {"raw_output": text}. The exit code is consulted only in that case.
SmartctlResult ClassifySmartctlOutput(std::string_view output, int exit_code) {
  SmartctlResult result;
  if (!StartsWithObject(output)) {
    if (!output.empty() && exit_code == 0) {
      result.success = true;
      result.output = Json::Value(Json::objectValue);
      result.output["raw_output"] = std::string(output);
    } else {
      result.error = "Output is not JSON format";
    }
    return result;
  }

  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value document;
  std::string errors;
  try {
    if (!reader->parse(output.data(), output.data() + output.size(), &document, &errors)) {
      result.error = "Failed to parse JSON: " + errors;
      return result;
    }
  } catch (const Json::Exception& error) {
    // jsoncpp throws instead of reporting, for one, past its nesting limit.
    result.error = std::string("Failed to parse JSON: ") + error.what();
    return result;
  }

  // The parsed document is kept even when the reported status marks an error.
  result.output = std::move(document);
  std::int64_t status = 0;
  // Only the two low bits of the reported status count as failure: a status of 4 passes, while 2
  // or 3 fail.
  if (ReportedExitStatus(result.output, status) && (status & 3) != 0) {
    result.error = "smartctl returned error status: " + std::to_string(status);
    return result;
  }
  result.success = true;
  return result;
}

}  // namespace kestrune::hardware
