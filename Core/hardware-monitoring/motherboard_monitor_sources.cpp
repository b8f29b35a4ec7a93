// Firmware values, the management-data property query and the sensor
// sources of the motherboard collector.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <source_location>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include "Core/hardware-monitoring/motherboard_monitor.h"
#include "Core/hardware-monitoring/motherboard_monitor_text.h"
#include "Core/platform/base/ascii_case.h"
#include "Core/shared-utils/logger.h"

namespace kestrune::hardware {
namespace {

// Text that ReadBiosFromRegistry and QueryWMIProperty return for a value they cannot read.
// ReadBiosFromRegistry also returns it for a value that reads as empty.
constexpr const char* kUnknownText = "Unknown";

// The default argument is evaluated at each call, so the logged location is the caller's, not this
// helper's.
void LogSources(LogLevel level, std::string_view message,
         std::source_location location = std::source_location::current()) {
  Logger::Instance().Log(LogCategory::sensors, level, message, location);
}

using motherboard_text::Contains;
using platform::ToLowerAscii;

// std::stoi's reading of one date piece, with the texts callers rely on.
int ReadDatePiece(const std::string& piece) {
  // Rethrows std::stoi's failures with fixed messages, so callers see the same texts whatever the
  // library's wording. std::stoi skips leading spaces and stops at the first non-digit, so "05x"
  // reads as 5; only a piece with no leading number throws invalid_argument.
  try {
    return std::stoi(piece);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("invalid stoi argument");
  } catch (const std::out_of_range&) {
    throw std::out_of_range("stoi argument out of range");
  }
}

// The class a "SELECT * FROM <class>" query names.
std::string_view QueryClass(std::string_view query) {
  // Splits at the first case-sensitive " FROM ", so "SELECT * FROM DCIM_Fan" gives "DCIM_Fan". A
  // text without it is returned whole, so a bare class name passes through.
  constexpr std::string_view kFrom = " FROM ";
  const auto at = query.find(kFrom);
  if (at == std::string_view::npos) return query;
  return query.substr(at + kFrom.size());
}

std::string DisplayName(const platform::ManagementRow& row) {
  // Takes the first non-empty value of Name, ElementName and Caption. When all are empty, the
  // Append helpers substitute a generic name.
  std::string name = GetWmiStringProperty(row, "Name");
  if (name.empty()) name = GetWmiStringProperty(row, "ElementName");
  if (name.empty()) name = GetWmiStringProperty(row, "Caption");
  return name;
}

std::optional<std::int64_t> FirstInteger(const platform::ManagementRow& row,
                                         std::initializer_list<std::string_view> properties) {
  // Properties are tried in the given order. One that is missing or does not read as an integer is
  // skipped, not treated as a failure.
  for (const auto property : properties) {
    if (auto value = GetWmiIntegerProperty(row, property)) return value;
  }
  return std::nullopt;
}

void AppendFan(std::vector<FanSensorInfo>& fans, const std::string& name, std::int64_t rpm) {
  FanSensorInfo fan;
  fan.name = name.empty() ? "Fan" : name;
  // The id is the display name, so two fans with the same name share an id.
  fan.fan_id = fan.name;
  fan.rpm = static_cast<std::int32_t>(rpm);  // 0 <= rpm < 100000
  fan.is_valid = true;
  fan.location = "Motherboard";
  fan.data_source = 2;
  fans.push_back(std::move(fan));
}

void AppendTemperature(std::vector<TemperatureSensorInfo>& temperatures, const std::string& name,
                       double value) {
  TemperatureSensorInfo temperature;
  temperature.name = name.empty() ? "Temperature" : name;
  temperature.temperature_celsius = value;
  temperature.data_source = 2;
  temperature.is_valid = true;
  temperatures.push_back(std::move(temperature));
}

void AppendVoltage(std::vector<VoltageSensorInfo>& voltages, const std::string& name, double value) {
  VoltageSensorInfo voltage;
  voltage.name = name.empty() ? "Voltage" : name;
  voltage.rail = voltage.name;
  voltage.voltage_volts = value;
  // There is only one sample, so minimum, maximum and nominal all equal the reading.
  voltage.min_voltage = value;
  voltage.max_voltage = value;
  voltage.nominal_voltage = value;
  voltage.is_valid = true;
  voltage.data_source = 2;
  voltages.push_back(std::move(voltage));
}

// A 32-bit integer value (VT_I4), the only kind the fall-back classes use.
std::optional<std::int32_t> Int32Property(const platform::ManagementRow& row,
                                          std::string_view property) {
  const platform::ManagementValue* value = platform::LookupProperty(row, property);
  if (value == nullptr) return std::nullopt;
  // Only the int32_t alternative counts. Unlike GetWmiIntegerProperty, a uint32_t, 64-bit or
  // string value yields nullopt here.
  if (const auto* number = std::get_if<std::int32_t>(value)) return *number;
  return std::nullopt;
}

}  // namespace

std::string ReadBiosFromRegistry(platform::BiosValueSource& source, std::string_view name) {
  const auto value = source.Read(name);
  if (!value || value->bytes.empty()) return kUnknownText;
  std::string result;
  switch (value->type) {
    case platform::kBiosValueString:
    case platform::kBiosValueExpandString:
    case platform::kBiosValueMultiString:
      // The first string (of a list: the first one; nothing when empty).
      result = value->bytes.substr(0, value->bytes.find('\0'));
      break;
    case platform::kBiosValueDword:
      // Fewer than four bytes leave the result empty, so it reads as unknown; bytes past the
      // fourth are ignored.
      if (value->bytes.size() >= 4) {
        std::uint32_t number = 0;
        // The bytes are little-endian: byte 3 is shifted in first and ends up highest. So 01 00 00
        // 00 reads as 1, and 00 01 00 00 reads as 256.
        for (int i = 3; i >= 0; --i) {
          number = (number << 8) | static_cast<unsigned char>(value->bytes[static_cast<std::size_t>(i)]);
        }
        result = std::to_string(number);
      }
      break;
    // Any other type code yields kUnknownText.
    default:
      break;
  }
  return result.empty() ? kUnknownText : result;
}

std::string NormalizeBiosDate(const std::string& date) {
  if (date.find('/') == std::string::npos) return date;
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // Splits on '/' and drops empty pieces, so "12//05/2020" still gives three pieces. After a
  // trailing slash, start equals the size, the find fails and the loop ends.
  while (start <= date.size()) {
    const auto slash = date.find('/', start);
    const auto end = slash == std::string::npos ? date.size() : slash;
    if (end > start) pieces.push_back(date.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // Anything other than exactly three pieces is returned as it came.
  if (pieces.size() != 3) return date;
  // A piece without a leading number makes ReadDatePiece throw, and the exception reaches the
  // caller.
  const int first = ReadDatePiece(pieces[0]);
  const int second = ReadDatePiece(pieces[1]);
  // A first piece of 13 or more keeps the order, so "25/12/2020" stays. Otherwise the first two
  // pieces swap: "12/25/2020" becomes "25/12/2020" and "05/06/2020" becomes "06/05/2020". Pieces
  // are rejoined as written, so leading zeros survive.
  if (first >= 13 && second <= 12) return pieces[0] + "/" + pieces[1] + "/" + pieces[2];
  return pieces[1] + "/" + pieces[0] + "/" + pieces[2];
}

std::string QueryWMIProperty(platform::ManagementDataSource& source, const std::string& class_name,
                             const std::string& property) {
  const std::string label = class_name + "." + property;
  // Connects on every call. Each failure below logs a warning and returns kUnknownText.
  if (source.Connect() != 0) {
    LogSources(LogLevel::WARN, "QueryWMIProperty: ConnectServer failed for " + label);
    return kUnknownText;
  }
  // The SELECT text appears only in the log; the source is queried by class name alone.
  const std::string query = "SELECT " + property + " FROM " + class_name;
  const platform::ManagementQueryResult result = source.Query(class_name);
  if (result.code != 0) {
    LogSources(LogLevel::WARN, "QueryWMIProperty: ExecQuery failed for query: " + query);
    return kUnknownText;
  }
  if (result.rows.empty()) {
    LogSources(LogLevel::WARN, "QueryWMIProperty: No results returned for " + label);
    return kUnknownText;
  }
  // Only the first row is read, even when the class has several instances.
  const platform::ManagementValue* value = platform::LookupProperty(result.rows.front(), property);
  if (value == nullptr) {
    LogSources(LogLevel::WARN, "QueryWMIProperty: Failed to get property " + label);
    return kUnknownText;
  }
  // A string value is returned as is, even when it is empty.
  if (const auto* text = std::get_if<std::string>(value)) {
    LogSources(LogLevel::INFO, "QueryWMIProperty: Successfully retrieved " + label + " = " + *text);
    return *text;
  }
  if (std::holds_alternative<std::monostate>(*value)) {
    LogSources(LogLevel::WARN, "QueryWMIProperty: Property " + label + " is NULL");
    return kUnknownText;
  }
  LogSources(LogLevel::WARN, "QueryWMIProperty: Property " + label + " has unexpected type: " +
                          std::to_string(platform::ManagementValueTypeCode(*value)));
  return kUnknownText;
}

std::string GetWmiStringProperty(const platform::ManagementRow& row, std::string_view property) {
  const platform::ManagementValue* value = platform::LookupProperty(row, property);
  // A missing value, a non-string value and an empty string all give the same empty result.
  if (value == nullptr) return {};
  if (const auto* text = std::get_if<std::string>(value)) return *text;
  return {};
}

std::optional<std::int64_t> GetWmiIntegerProperty(const platform::ManagementRow& row,
                                                  std::string_view property) {
  const platform::ManagementValue* value = platform::LookupProperty(row, property);
  if (value == nullptr) return std::nullopt;
  return std::visit(
      [](const auto& v) -> std::optional<std::int64_t> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::uint32_t> ||
                      std::is_same_v<T, std::int64_t>) {
          return static_cast<std::int64_t>(v);
        } else if constexpr (std::is_same_v<T, platform::ManagementInt>) {
          return v.value;
        } else if constexpr (std::is_same_v<T, std::string>) {
          // strtoll sets errno only on failure, so it is cleared first to tell an overflow from a
          // leftover error.
          errno = 0;
          char* end = nullptr;
          // Parses base 10 after optional leading spaces and ignores trailing text, so "42 rpm"
          // reads as 42. Text with no leading digits, or a value out of range, gives nullopt.
          const long long number = std::strtoll(v.c_str(), &end, 10);
          if (end == v.c_str() || errno == ERANGE) return std::nullopt;
          return number;
        } else {
          // Floating-point values and any other alternative give nullopt rather than being
          // truncated.
          return std::nullopt;
        }
      },
      *value);
}

double GetWmiDoubleProperty(const platform::ManagementRow& row, std::string_view property) {
  // NaN marks an unreadable value. Callers test it with std::isnan, because NaN compares unequal
  // to everything.
  constexpr double kNotAvailable = std::numeric_limits<double>::quiet_NaN();
  const platform::ManagementValue* value = platform::LookupProperty(row, property);
  if (value == nullptr) return kNotAvailable;
  return std::visit(
      [&](const auto& v) -> double {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float> ||
                      std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::uint32_t> ||
                      std::is_same_v<T, std::int64_t>) {
          return static_cast<double>(v);
        } else if constexpr (std::is_same_v<T, platform::ManagementInt>) {
          return v.value;
        } else if constexpr (std::is_same_v<T, std::string>) {
          errno = 0;
          char* end = nullptr;
          const double number = std::strtod(v.c_str(), &end);
          if (end == v.c_str() || errno == ERANGE) return kNotAvailable;
          return number;
        } else {
          return kNotAvailable;
        }
      },
      *value);
}

void QueryDcimSensors(platform::ManagementDataSource& services, std::vector<FanSensorInfo>& fans,
                      std::vector<TemperatureSensorInfo>& temperatures,
                      std::vector<VoltageSensorInfo>& voltages, std::string_view query) {
  const platform::ManagementQueryResult result = services.Query(QueryClass(query));
  if (result.code != 0) return;
  for (const platform::ManagementRow& row : result.rows) {
    // Rows are routed by a substring of __CLASS. A row without that property has an empty class
    // and falls to the last branch.
    const std::string class_name = GetWmiStringProperty(row, "__CLASS");
    const std::string name = DisplayName(row);
    if (Contains(class_name, "DCIM_Fan")) {
      const auto reading = FirstInteger(row, {"Reading", "CurrentReading", "Speed"});
      // Readings outside 0 to 99999 are dropped, which also keeps the int32 narrowing in AppendFan
      // in range.
      if (reading && *reading >= 0 && *reading < 100000) AppendFan(fans, name, *reading);
    } else if (Contains(class_name, "DCIM_NumericSensor")) {
      std::string units = GetWmiStringProperty(row, "BaseUnits");
      if (units.empty()) units = GetWmiStringProperty(row, "Units");
      // CurrentReading, read as a double, is preferred. The integer Reading is used only when
      // CurrentReading is unavailable.
      double x = GetWmiDoubleProperty(row, "CurrentReading");
      if (std::isnan(x)) {
        if (const auto reading = GetWmiIntegerProperty(row, "Reading")) x = static_cast<double>(*reading);
      }
      if (std::isnan(x)) continue;
      units = ToLowerAscii(units);
      // Units are matched by substring in this order. Any text containing "c" counts as Celsius,
      // so text with both "c" and "v" becomes a temperature. Units matching none are dropped.
      if (Contains(units, "rpm")) {
        // The cast truncates toward zero, so 1234.9 rpm is stored as 1234.
        if (x >= 0 && x < 100000) AppendFan(fans, name, static_cast<std::int64_t>(x));
      } else if (Contains(units, "c")) {
        if (x > -40 && x < 130) AppendTemperature(temperatures, name, x);
      } else if (Contains(units, "v")) {
        if (x > -0.5 && x < 20) AppendVoltage(voltages, name, x);
      }
    } else {
      // Every other class, including DCIM_TemperatureProbe and rows without __CLASS, is read as a
      // temperature. Bounds are exclusive, so exactly -40 or 130 is dropped.
      const auto reading = FirstInteger(row, {"CurrentReading", "Reading"});
      if (reading && *reading > -40 && *reading < 130) {
        AppendTemperature(temperatures, name, static_cast<double>(*reading));
      }
    }
  }
}

bool RunDcimStep(platform::ManagementDataSource& dcim, std::vector<FanSensorInfo>& fans,
                 std::vector<TemperatureSensorInfo>& temperatures,
                 std::vector<VoltageSensorInfo>& voltages) {
  // A failed connect contributes nothing and returns false without logging.
  if (dcim.Connect() != 0) return false;
  // Sizes are taken before any query, so only this step's additions decide the result.
  const std::size_t fans_before = fans.size();
  const std::size_t temperatures_before = temperatures.size();
  // Each class is queried only while its kind is still missing. The numeric-sensor query runs if
  // any of the three lists is empty, and it may fill all of them.
  if (fans.empty()) QueryDcimSensors(dcim, fans, temperatures, voltages, "SELECT * FROM DCIM_Fan");
  if (temperatures.empty()) {
    QueryDcimSensors(dcim, fans, temperatures, voltages, "SELECT * FROM DCIM_TemperatureProbe");
  }
  if (fans.empty() || temperatures.empty() || voltages.empty()) {
    QueryDcimSensors(dcim, fans, temperatures, voltages, "SELECT * FROM DCIM_NumericSensor");
  }
  // New voltages alone do not count as a contribution.
  if (fans.size() > fans_before || temperatures.size() > temperatures_before) {
    LogSources(LogLevel::INFO, "DCM (root\\dcim\\sysman) contributed additional motherboard sensors");
    return true;
  }
  LogSources(LogLevel::DEBUG, "DCM WMI provider found no additional sensors for this model");
  return false;
}

void RunManagementFallbackStep(platform::ManagementDataSource& thermal, MotherboardInfo& info,
                               const std::string& manufacturer) {
  // When the connection fails, all collection is skipped, but the hint check at the end still
  // runs.
  if (thermal.Connect() == 0) {
    const auto zones = thermal.Query("MSAcpi_ThermalZoneTemperature");
    if (zones.code == 0) {
      for (std::size_t number = 0; number < zones.rows.size(); ++number) {
        const auto raw = Int32Property(zones.rows[number], "CurrentTemperature");
        if (!raw) continue;
        // Readings are in tenths of a kelvin: 3032 gives 303.2 - 273.15 = 30.05 degrees. Only
        // readings strictly between 0 and 150 degrees are kept.
        const double t = *raw / 10.0 - 273.15;
        if (!(t > 0 && t < 150)) continue;
        // Sensors are numbered by row index, so a skipped row leaves a gap, for example zones 0
        // and 2 when row 1 is out of range.
        AppendTemperature(info.temperature_sensors, "Thermal Zone " + std::to_string(number),
                          static_cast<float>(t));
        // Zones 0 and 1 fill the system and chipset temperatures, but only while those still hold
        // 0.0, which is treated as unset.
        if (number == 0 && info.system_temperature_celsius == 0.0) info.system_temperature_celsius = t;
        if (number == 1 && info.chipset_temperature_celsius == 0.0) info.chipset_temperature_celsius = t;
      }
    }
    // Probes are consulted only when no temperature sensor is present at all, whether from the
    // zones or from earlier.
    if (info.temperature_sensors.empty()) {
      const auto probes = thermal.Query("Win32_TemperatureProbe");
      // A failed query loops over an empty list instead of the rows.
      for (const auto& row : probes.code == 0 ? probes.rows : std::vector<platform::ManagementRow>{}) {
        const auto raw = Int32Property(row, "CurrentReading");
        if (!raw) continue;
        // Probe readings are tenths of a degree: 355 gives 35.5. The first probe in range sets the
        // system temperature if it is still unset.
        const double t = *raw / 10.0;
        if (!(t > 0 && t < 150)) continue;
        AppendTemperature(info.temperature_sensors, "Temperature Probe", static_cast<float>(t));
        if (info.system_temperature_celsius == 0.0) info.system_temperature_celsius = t;
      }
    }
    const auto system_fans = thermal.Query("Win32_Fan");
    for (const auto& row : system_fans.code == 0 ? system_fans.rows : std::vector<platform::ManagementRow>{}) {
      const auto speed = Int32Property(row, "DesiredSpeed");
      // A missing, zero or negative DesiredSpeed skips the fan.
      if (!speed || *speed <= 0) continue;
      FanSensorInfo fan;
      fan.name = "System Fan";
      // The requested speed is reported as rpm, with a fixed maximum of 3000. Every entry here has
      // the same name and no fan_id.
      fan.rpm = *speed;
      fan.max_rpm = 3000;
      fan.is_valid = true;
      fan.location = "System";
      fan.data_source = 2;
      info.fans.push_back(std::move(fan));
    }
  }
  // The manufacturer match is case-sensitive. The hints are logged only when no voltage, fan or
  // temperature sensor was found.
  if (Contains(manufacturer, "Dell") && info.voltage_sensors.empty() && info.fans.empty() &&
      info.temperature_sensors.empty()) {
    LogSources(LogLevel::DEBUG, "  - Dell OpenManage Server Administrator (OMSA)");
    LogSources(LogLevel::DEBUG, "  - Or iDRAC for server systems");
    LogSources(LogLevel::DEBUG, "  - Running as Administrator");
  }
}

}  // namespace kestrune::hardware
