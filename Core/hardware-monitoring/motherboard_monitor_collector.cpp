// The motherboard collector: companion readings, vendor sensors, identity
// answers and firmware values merged into one record.
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <variant>

#include <fmt/format.h>

#include "Core/hardware-monitoring/hardware_monitor_impl.h"
#include "Core/hardware-monitoring/hardware_monitor_options.h"
#include "Core/hardware-monitoring/motherboard_monitor.h"
#include "Core/hardware-monitoring/motherboard_monitor_text.h"
#include "Core/platform/base/ascii_case.h"
#include "Core/platform/firmware/acpi_thermal_management_source.h"
#include "Core/platform/firmware/smbios_management_source.h"
#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/numeric_cast.h"

namespace kestrune::hardware {
namespace {

using motherboard_text::Contains;
using platform::ToLowerAscii;
using platform::ToUpperAscii;

// The text that unset identity fields and unmatched control types take; Unset treats it the same
// as an empty string.
constexpr const char* kUnknown = "Unknown";

// The defaulted source_location is filled at each call site, so log lines point at the collector
// step that logged, not at this wrapper.
void LogCollector(LogLevel level, std::string_view message,
         std::source_location location = std::source_location::current()) {
  Logger::Instance().Log(LogCategory::sensors, level, message, location);
}

// A temperature as the log lines write it: "%f" and the degree sign.
std::string Celsius(double value) {
  // "%f" always writes six decimals, so 45.5 becomes "45.500000°C".
  char text[64];
  std::snprintf(text, sizeof(text), "%f", value);
  return std::string(text) + "\u00B0C";
}

// True for a field nothing has filled yet, whether empty or already defaulted; FillIdentity uses
// it to decide which fall-back may overwrite a field.
bool Unset(const std::string& text) { return text.empty() || text == kUnknown; }

// A plain substring test in the case given; callers lower or upper the text first and pass their
// words in the same case.
bool ContainsAnyWord(std::string_view text, std::initializer_list<std::string_view> words) {
  for (const auto word : words) {
    if (Contains(text, word)) return true;
  }
  return false;
}

// Pairs controls with fans by their first ASCII digit: "Fan Control #2" and "Fan #2" both give
// '2'.
std::optional<char> FirstDigit(std::string_view text) {
  for (const char c : text) {
    if (c >= '0' && c <= '9') return c;
  }
  return std::nullopt;
}

// The type of a companion control, by the first rule with a word in its
// lower-case name.
struct ControlTypeRule {
  std::initializer_list<std::string_view> words;
  const char* type;
};

// Rules are tried in order, so "Fan LED" lowers to "fan led", matches "fan" first and becomes
// "Fan". A name with no rule word gives "Unknown".
std::string ControlTypeOf(const std::string& name) {
  static const ControlTypeRule kRules[] = {
      {{"fan"}, "Fan"},
      {{"pump"}, "Pump"},
      {{"rgb", "led"}, "RGB"},
      {{"voltage"}, "Voltage"},
  };
  const std::string lower = ToLowerAscii(name);
  for (const ControlTypeRule& rule : kRules) {
    if (ContainsAnyWord(lower, rule.words)) return rule.type;
  }
  return kUnknown;
}

// The board temperature a sensor stands for, by the first rule with a word
// in its lower-case name. The system temperature is taken only while it is
// still 0, so a later sensor does not replace it.
struct BoardTemperatureRule {
  std::initializer_list<std::string_view> words;
  // The MotherboardInfo temperature field that a matching sensor writes.
  double MotherboardInfo::*field;
  const char* label;
  bool only_while_unset;
};

// The first rule with a matching word wins: "PCH Temp" has no chipset word, hits "pch" and maps to
// PCH before the system rule's "temp" is tried. The returned pointer refers to the function-local
// table, so it stays valid for the process.
const BoardTemperatureRule* BoardTemperatureRuleOf(std::string_view lower_name) {
  static const BoardTemperatureRule kRules[] = {
      {{"chipset", "southbridge", "sb"}, &MotherboardInfo::chipset_temperature_celsius, "chipset",
       false},
      {{"pch", "platform controller hub", "ich"}, &MotherboardInfo::pch_temperature_celsius, "PCH",
       false},
      {{"system", "motherboard", "ambient", "temp"}, &MotherboardInfo::system_temperature_celsius,
       "system", true},
  };
  for (const BoardTemperatureRule& rule : kRules) {
    if (ContainsAnyWord(lower_name, rule.words)) return &rule;
  }
  return nullptr;
}

// The pack field a battery reading fills: the first rule of the reading's
// type with one of its words in the reading's name (letter case as
// written); a rule without words takes any name.
using BatteryField =
    std::variant<float BatteryStatusInfo::*, std::int32_t BatteryStatusInfo::*>;

struct BatteryRule {
  std::string_view type;
  std::initializer_list<std::string_view> name_words;
  BatteryField field;
};

// The reading type must match exactly and the name words are case-sensitive. A "Level" reading
// named with neither "Charge" nor "Wear" gets nullptr, and its value is stored nowhere.
const BatteryRule* BatteryRuleOf(const LHMSensorData& reading) {
  static const BatteryRule kRules[] = {
      {"Level", {"Charge"}, &BatteryStatusInfo::charge_percent},
      {"Level", {"Wear"}, &BatteryStatusInfo::wear_level_percent},
      {"Voltage", {}, &BatteryStatusInfo::voltage},
      {"Current", {}, &BatteryStatusInfo::current},
      {"Power", {}, &BatteryStatusInfo::power_watts},
      {"Energy", {"Full", "Capacity"}, &BatteryStatusInfo::capacity_wh},
      {"Energy", {"Design"}, &BatteryStatusInfo::design_capacity_wh},
      {"Temperature", {}, &BatteryStatusInfo::temperature},
      {"Data", {"Cycle"}, &BatteryStatusInfo::charge_cycles},
  };
  for (const BatteryRule& rule : kRules) {
    if (rule.type != reading.type) continue;
    if (std::empty(rule.name_words) || ContainsAnyWord(reading.name, rule.name_words)) return &rule;
  }
  return nullptr;
}

// Figures as float; the charge cycles as whole cycles, cut toward zero.
void StoreBatteryValue(BatteryStatusInfo& pack, const BatteryField& field, double value) {
  // The variant holds either a float member or an int32 member; when it is not the float one,
  // std::get takes the int32 one.
  if (const auto* figure = std::get_if<float BatteryStatusInfo::*>(&field)) {
    pack.**figure = static_cast<float>(value);
  } else {
    pack.*std::get<std::int32_t BatteryStatusInfo::*>(field) = Kestrune::TruncateToInt32(value);
  }
}

// The snapshot, copied at most once per build.
class SnapshotCopy {
 public:
  // Keeps a reference to the inputs, so it must not outlive them; BuildMotherboardInfo creates it
  // on its own stack.
  explicit SnapshotCopy(const MotherboardInputs& inputs) : inputs_(inputs) {}
  const AllSensorData& Get() {
    // The first Get calls the snapshot function, or uses an empty set when none is given. Later
    // calls return the same copy, so readings, board parsing and batteries in one build all see
    // one sensor cycle.
    if (!copy_) copy_ = inputs_.snapshot ? inputs_.snapshot() : AllSensorData{};
    return *copy_;
  }

 private:
  const MotherboardInputs& inputs_;
  std::optional<AllSensorData> copy_;
};

// Turns each motherboard reading into a voltage, fan, control or temperature entry by its exact
// type; readings of any other type are skipped. Every entry gets data_source 1, the value the
// record itself takes when it ends up with readings.
void AddCompanionReadings(const AllSensorData& snapshot, MotherboardInfo& info,
                          MotherboardBuildState& state) {
  for (const LHMSensorData& reading : snapshot.motherboard) {
    // insert returns false for a name already in the set, so each hardware name is logged once per
    // process.
    if (!reading.hardware.empty() && state.logged_hardware.insert(reading.hardware).second) {
      LogCollector(LogLevel::INFO, "LHM motherboard sensor hardware: " + reading.hardware);
    }
    if (reading.type == "Voltage") {
      VoltageSensorInfo voltage;
      voltage.name = reading.name;
      voltage.rail = reading.name;
      voltage.voltage_volts = reading.value;
      voltage.min_voltage = reading.min;
      voltage.max_voltage = reading.max;
      voltage.nominal_voltage = NormalizeVoltageRail(reading.name, reading.value);
      voltage.is_valid = true;
      voltage.data_source = 1;
      info.voltage_sensors.push_back(std::move(voltage));
    } else if (reading.type == "Fan") {
      FanSensorInfo fan;
      fan.name = reading.name;
      fan.fan_id = reading.name;
      // RPM and max RPM are cut to whole int32 values.
      fan.rpm = Kestrune::TruncateToInt32(reading.value);
      fan.max_rpm = Kestrune::TruncateToInt32(reading.max);
      fan.is_valid = true;
      fan.location = "Motherboard";
      fan.data_source = 1;
      info.fans.push_back(std::move(fan));
    } else if (reading.type == "Control") {
      ControlSensorInfo control;
      control.name = reading.name;
      control.control_type = ControlTypeOf(reading.name);
      control.percentage = reading.value;
      // The control's max becomes target_value, which LinkFanControls later uses as the
      // capability's max_rpm.
      control.target_value = reading.max;
      control.is_controllable = true;
      control.is_valid = true;
      control.data_source = 1;
      info.control_sensors.push_back(std::move(control));
    } else if (reading.type == "Temperature") {
      TemperatureSensorInfo temperature;
      temperature.name = reading.name;
      temperature.temperature_celsius = reading.value;
      temperature.data_source = 1;
      temperature.is_valid = true;
      info.temperature_sensors.push_back(std::move(temperature));
    }
  }
}

// Works in two passes. The first copies each fan control's percentage to the first fan with the
// same first digit. The second adds a capability for every fan control, whether or not it found a
// fan.
void LinkFanControls(MotherboardInfo& info) {
  for (const ControlSensorInfo& control : info.control_sensors) {
    if (control.control_type != "Fan") continue;
    const auto digit = FirstDigit(control.name);
    // A control without a digit links to nothing. The break links each control to one fan, but
    // several controls with the same digit all reach that fan, and the last one wins.
    if (digit) {
      for (FanSensorInfo& fan : info.fans) {
        if (FirstDigit(fan.name) != digit) continue;
        fan.duty_cycle_percent = control.percentage;
        fan.pwm_percentage = control.percentage;
        fan.is_controllable = control.is_controllable;
        fan.control_mode = "PWM";
        // Only linked fans get a fan_type; unlinked fans keep their default.
        fan.fan_type = ClassifyFanName(fan);
        LogCollector(LogLevel::DEBUG, fmt::format("Linked PWM control: {} -> {} ({}%)", control.name,
                                         fan.name, control.percentage));
        break;
      }
    }
  }
  for (const ControlSensorInfo& control : info.control_sensors) {
    if (control.control_type != "Fan") continue;
    FanControlInfo capability;
    capability.fan_id = control.name;
    capability.control_mode = "Auto";
    // Every capability starts with the same defaults: Auto mode, a 60 degree target and a minimum
    // of 0 RPM.
    capability.target_temperature = 60.0;
    capability.min_rpm = 0;
    capability.max_rpm = Kestrune::TruncateToInt32(control.target_value);
    capability.is_controllable = control.is_controllable;
    info.fan_capabilities.push_back(std::move(capability));
  }
}

// Chipset and PCH fields take the last matching sensor in list order. The system field keeps the
// first match, because its rule writes only while the field is still 0.0; a sensor that reads
// exactly 0 leaves it open for the next one.
void MapBoardTemperatures(MotherboardInfo& info) {
  for (const TemperatureSensorInfo& sensor : info.temperature_sensors) {
    const std::string n = ToLowerAscii(sensor.name);
    const double t = sensor.temperature_celsius;
    LogCollector(LogLevel::DEBUG, "Processing temperature sensor: " + sensor.name + " = " + Celsius(t));
    const BoardTemperatureRule* rule = BoardTemperatureRuleOf(n);
    if (rule == nullptr || (rule->only_while_unset && info.*rule->field != 0.0)) continue;
    info.*rule->field = t;
    LogCollector(LogLevel::DEBUG,
                 fmt::format("Mapped to {} temperature: {}", rule->label, Celsius(t)));
  }
  // The PCH reading stands in for a missing chipset reading, but only when it is above zero.
  if (info.chipset_temperature_celsius == 0.0 && info.pch_temperature_celsius > 0.0) {
    info.chipset_temperature_celsius = info.pch_temperature_celsius;
    LogCollector(LogLevel::DEBUG, "Using PCH temperature as chipset temperature: " +
                             Celsius(info.chipset_temperature_celsius));
  }
  // When no name matched any rule, the first sensor becomes the system temperature, whatever its
  // name. A lone "CPU Package" sensor at 52 gives a system temperature of 52.
  if (info.chipset_temperature_celsius == 0.0 && info.pch_temperature_celsius == 0.0 &&
      info.system_temperature_celsius == 0.0 && !info.temperature_sensors.empty()) {
    const auto& first = info.temperature_sensors.front();
    info.system_temperature_celsius = first.temperature_celsius;
    LogCollector(LogLevel::DEBUG, "Using first temperature sensor as system temperature: " + first.name +
                             " = " + Celsius(first.temperature_celsius));
  }
  LogCollector(LogLevel::DEBUG, "Voltage sensors collected: " + std::to_string(info.voltage_sensors.size()));
  LogCollector(LogLevel::DEBUG, "Fan sensors collected: " + std::to_string(info.fans.size()));
  LogCollector(LogLevel::DEBUG,
      "Temperature sensors collected: " + std::to_string(info.temperature_sensors.size()));
  LogCollector(LogLevel::DEBUG, "Control sensors collected: " + std::to_string(info.control_sensors.size()));
  LogCollector(LogLevel::DEBUG, "Temperature mapping - Chipset: " + Celsius(info.chipset_temperature_celsius) +
                           ", PCH: " + Celsius(info.pch_temperature_celsius) +
                           ", System: " + Celsius(info.system_temperature_celsius));
}

// One chip family: any of its marks found in the upper-cased board name, plus the log prefix and
// level to report it with.
struct ChipRow {
  std::initializer_list<std::string_view> marks;
  const char* message;
  LogLevel level;
};

// Takes the first non-empty hardware name as the board. A recognised chip stores only lhm_chip and
// returns, leaving lhm_board_name empty. BuildMotherboardInfo then never sets lhm_complete, so the
// parse runs again on every build.
void ParseCompanionBoard(SnapshotCopy& snapshot, MotherboardBuildState& state) {
  LogCollector(LogLevel::DEBUG, "Initializing LHM motherboard cache (one-time parsing)...");
  const auto& readings = snapshot.Get().motherboard;
  std::string board;
  for (const auto& reading : readings) {
    if (!reading.hardware.empty()) {
      board = reading.hardware;
      break;
    }
  }
  // Without any hardware name the state is left untouched and the parse is retried on the next
  // build.
  if (board.empty()) return;
  const std::string upper = ToUpperAscii(board);
  static const ChipRow kChips[] = {
      {{"NUVOTON", "NCT6", "NCT5"}, "LHM detected Nuvoton SuperIO chip: ", LogLevel::DEBUG},
      {{"IT87", "IT86", "ITE"}, "LHM detected ITE SuperIO chip: ", LogLevel::INFO},
      {{"WINBOND", "W836", "W837"}, "LHM detected Winbond SuperIO chip: ", LogLevel::INFO},
      {{"FINTEK", "F718", "F712"}, "LHM detected Fintek SuperIO chip: ", LogLevel::INFO},
      {{"SMSC"}, "LHM detected SMSC SuperIO chip: ", LogLevel::INFO},
  };
  for (const ChipRow& chip : kChips) {
    if (ContainsAnyWord(upper, chip.marks)) {
      state.lhm_chip_recognised = true;
      state.lhm_chip = board;
      LogCollector(chip.level, chip.message + board);
      return;
    }
  }
  static const std::pair<std::string_view, const char*> kVendors[] = {
      {"MSI", "MSI"},         {"ASUS", "ASUS"},       {"GIGABYTE", "Gigabyte"},
      {"ASROCK", "ASRock"},   {"BIOSTAR", "Biostar"}, {"EVGA", "EVGA"},
  };
  bool found = false;
  for (const auto& [mark, vendor] : kVendors) {
    if (Contains(upper, mark)) {
      state.lhm_vendor = vendor;
      found = true;
      break;
    }
  }
  // With no known vendor mark, the first word becomes the vendor, lowered and then capitalised:
  // "ACME B550" gives "Acme". A name without a space leaves the vendor empty.
  if (!found) {
    if (const auto space = upper.find(' '); space != std::string::npos) {
      std::string vendor = ToLowerAscii(upper.substr(0, space));
      if (!vendor.empty()) vendor[0] = ToUpperAscii(vendor.substr(0, 1))[0];
      state.lhm_vendor = vendor;
    }
  }
  state.lhm_board_name = board;
  LogCollector(LogLevel::INFO, "LHM detected motherboard: " + board + " (from " +
                          std::to_string(readings.size()) + " sensors)");
}

// The eleven answers are queried once per process. wmi_filled is set only after all of them are
// stored. A failed query comes back as "Unknown" and is cached like any other answer.
void FillWmiCache(platform::ManagementDataSource& management, MotherboardBuildState& state) {
  if (state.wmi_filled) {
    LogCollector(LogLevel::DEBUG, "Using cached WMI motherboard data (no queries needed)");
    return;
  }
  LogCollector(LogLevel::INFO, "Initializing WMI motherboard cache (one-time query)...");
  // The index order must match FillIdentity's a[0] to a[10] and IsDellSystem's a[0]. Entries 2 and
  // 8 ask for the same property, so bios_version and smbios_version start out equal.
  static const std::pair<const char*, const char*> kQueries[11] = {
      {"Win32_BaseBoard", "Manufacturer"},   {"Win32_BaseBoard", "Product"},
      {"Win32_BIOS", "SMBIOSBIOSVersion"},   {"Win32_BIOS", "ReleaseDate"},
      {"Win32_Processor", "SocketDesignation"}, {"Win32_BaseBoard", "SerialNumber"},
      {"Win32_BaseBoard", "PartNumber"},     {"Win32_BaseBoard", "Version"},
      {"Win32_BIOS", "SMBIOSBIOSVersion"},   {"Win32_BIOS", "SMBIOSMajorVersion"},
      {"Win32_BIOS", "SMBIOSMinorVersion"},
  };
  for (std::size_t i = 0; i < std::size(kQueries); ++i) {
    state.wmi_answers[i] = QueryWMIProperty(management, kQueries[i].first, kQueries[i].second);
  }
  state.wmi_filled = true;
  LogCollector(LogLevel::DEBUG, "WMI motherboard cache initialized successfully");
}

// Each field is filled by the first source that has it. The order is the cached identity answers,
// then the companion's board name and vendor (only once lhm_complete is set), then the firmware
// values for whatever is still unset.
void FillIdentity(MotherboardInfo& info, platform::BiosValueSource& bios,
                  MotherboardBuildState& state) {
  const auto& a = state.wmi_answers;
  info.manufacturer = a[0];
  info.product = a[1];
  info.model = info.product;
  info.bios_version = a[2];
  info.bios_date = a[3];
  info.socket = a[4];
  info.motherboard_serial = a[5];
  info.motherboard_part_number = a[6];
  info.motherboard_version = a[7];
  info.smbios_version = a[8];
  info.smbios_major_version = a[9];
  info.smbios_minor_version = a[10];
  for (std::string* field :
       {&info.manufacturer, &info.product, &info.model, &info.bios_version, &info.bios_date,
        &info.socket, &info.motherboard_serial, &info.motherboard_part_number,
        &info.motherboard_version, &info.smbios_version, &info.smbios_major_version,
        &info.smbios_minor_version}) {
    // Empty answers become "Unknown", so later steps need to test only Unset.
    if (field->empty()) *field = kUnknown;
  }
  if (state.lhm_complete) {
    if (Unset(info.product) && !state.lhm_board_name.empty()) {
      info.product = state.lhm_board_name;
      info.model = state.lhm_board_name;
    }
    if (Unset(info.manufacturer) && !state.lhm_vendor.empty()) info.manufacturer = state.lhm_vendor;
  }
  const auto registry = [&](std::string_view name) -> std::optional<std::string> {
    std::string text = ReadBiosFromRegistry(bios, name);
    if (Unset(text)) return std::nullopt;
    return text;
  };
  if (Unset(info.product)) {
    if (auto text = registry("BaseBoardProduct")) {
      info.product = *text;
      info.model = *text;
    }
  }
  // Each field falls back to its own firmware value; a field that is already set is kept.
  const std::pair<std::string*, std::string_view> kPlain[] = {
      {&info.manufacturer, "BaseBoardManufacturer"},
      {&info.motherboard_version, "BaseBoardVersion"},
      {&info.bios_version, "BIOSVersion"},
      {&info.smbios_version, "SMBIOSBIOSVersion"},
      {&info.smbios_major_version, "BiosMajorRelease"},
      {&info.smbios_minor_version, "BiosMinorRelease"},
  };
  for (const auto& [field, name] : kPlain) {
    if (!Unset(*field)) continue;
    if (auto text = registry(name)) *field = *text;
  }
  if (Unset(info.bios_date)) {
    if (auto text = registry("BIOSReleaseDate")) {
      // A date that is not one would otherwise fail every build for the
      // life of the process: keep the text as read and say so once.
      const auto keep = [&] {
        info.bios_date = *text;
        if (!state.bios_date_warned) {
          state.bios_date_warned = true;
          LogCollector(LogLevel::WARN, "BIOS date not normalised, kept as read: " + *text);
        }
      };
      // A month-first "05/14/2021" becomes "14/05/2021". A text like "ab/cd/ef" throws
      // invalid_argument and is kept unchanged.
      try {
        info.bios_date = NormalizeBiosDate(*text);
      } catch (const std::invalid_argument&) {
        keep();
      } catch (const std::out_of_range&) {
        keep();
      }
    }
  }
  // The two parts are joined only when both are known, so "3" and "4" give "3.4". Both were
  // already defaulted to "Unknown" above, so comparing with kUnknown covers the empty case too.
  if (Unset(info.smbios_version) && info.smbios_major_version != kUnknown &&
      info.smbios_minor_version != kUnknown) {
    info.smbios_version = info.smbios_major_version + "." + info.smbios_minor_version;
  }
}

// Groups readings into packs by hardware name. Because the map is ordered, batteries are pushed
// sorted by that name. Every reading marks its pack present, even one that no rule stores.
void AddBatteries(const AllSensorData& snapshot, MotherboardInfo& info) {
  if (snapshot.battery.empty()) return;
  std::map<std::string, BatteryStatusInfo> packs;
  for (const LHMSensorData& reading : snapshot.battery) {
    BatteryStatusInfo& pack = packs[reading.hardware];
    pack.name = reading.hardware;
    pack.is_present = true;
    if (const BatteryRule* rule = BatteryRuleOf(reading)) {
      StoreBatteryValue(pack, rule->field, reading.value);
    }
    std::ostringstream line;
    line << "[Battery] " << reading.hardware << " - " << reading.type << ": " << reading.name
         << " = " << reading.value;
    LogCollector(LogLevel::DEBUG, line.str());
  }
  for (auto& [key, pack] : packs) {
    // Wear sets the health: 10 gives "Good", 25 gives "Fair", and 40 or more gives "Poor".
    pack.health = pack.wear_level_percent < 20 ? "Good" : pack.wear_level_percent < 40 ? "Fair" : "Poor";
    // The sign of the power decides the status first; a charge of 95 or more counts as "Full" only
    // when the power is exactly zero.
    if (pack.power_watts > 0) {
      pack.status = "Charging";
    } else if (pack.power_watts < 0) {
      pack.status = "Discharging";
    } else if (pack.charge_percent >= 95) {
      pack.status = "Full";
    } else {
      pack.status = "Idle";
    }
    info.batteries.push_back(std::move(pack));
  }
}

}  // namespace

// Before the cache is filled, this queries only the maker into slot 0, and FillWmiCache later
// overwrites that slot. In the first build the maker is therefore queried twice.
bool IsDellSystem(platform::ManagementDataSource& management, MotherboardBuildState& state) {
  if (!state.wmi_filled) {
    state.wmi_answers[0] = QueryWMIProperty(management, "Win32_BaseBoard", "Manufacturer");
  }
  return Contains(ToLowerAscii(state.wmi_answers[0]), "dell");
}

MotherboardInfo BuildMotherboardInfo(const MotherboardInputs& inputs,
                                     const MotherboardSources& sources,
                                     MotherboardBuildState& state) {
  // The lock is held for the whole build, so concurrent callers run one after another over the
  // shared state.
  std::lock_guard lock(state.mutex);
  MotherboardInfo info;
  // Readers of dcm_available see false for the whole build, until the final store.
  if (inputs.dcm_available != nullptr) inputs.dcm_available->store(false);
  SnapshotCopy snapshot(inputs);
  const bool client = inputs.lhm_client_present;

  // An exception during conversion is logged. Entries added before the throw are kept, and the
  // build carries on.
  if (client) {
    try {
      AddCompanionReadings(snapshot.Get(), info, state);
    } catch (const std::exception& error) {
      LogCollector(LogLevel::ERROR, std::string("Error getting LHM motherboard sensors: ") + error.what());
    }
  }
  LinkFanControls(info);

  bool contributed = false;
  // The vendor step runs only on boards IsDellSystem accepts, and only when the companion left
  // fans or temperatures empty. It runs before MapBoardTemperatures so that vendor temperatures
  // get mapped too.
  if (IsDellSystem(sources.management, state) &&
      (info.fans.empty() || info.temperature_sensors.empty())) {
    contributed = RunDcimStep(sources.dcim, info.fans, info.temperature_sensors, info.voltage_sensors);
  }

  MapBoardTemperatures(info);

  // Parsing repeats on each build with the companion present until lhm_complete is set. A throw
  // leaves the flag unset, so the parse runs again next time.
  if (!state.lhm_complete && client) {
    try {
      ParseCompanionBoard(snapshot, state);
      if (!state.lhm_chip_recognised && !state.lhm_board_name.empty()) state.lhm_complete = true;
    } catch (const std::exception& error) {
      LogCollector(LogLevel::ERROR, std::string("Error extracting LHM static info: ") + error.what());
    }
  }
  if (state.lhm_complete) LogCollector(LogLevel::INFO, "Using cached LHM motherboard data");

  FillWmiCache(sources.management, state);
  FillIdentity(info, sources.bios_values, state);

  LogCollector(LogLevel::DEBUG, "Motherboard static data: manufacturer=" + info.manufacturer +
                           ", model=" + info.product + ", wmi_product=" + state.wmi_answers[1] +
                           ", lhm_name=" + state.lhm_board_name +
                           ", superio=" + (state.lhm_chip_recognised ? "true" : "false"));
  LogCollector(LogLevel::DEBUG, state.lhm_chip_recognised
                           ? "Using WMI for all motherboard static info (LHM detected SuperIO chip)"
                           : "Using WMI for all motherboard static info (standard approach)");

  const auto no_readings = [&] {
    return info.voltage_sensors.empty() && info.fans.empty() && info.temperature_sensors.empty();
  };
  // The fall-back runs after FillIdentity, so it receives the final manufacturer.
  if (no_readings()) RunManagementFallbackStep(sources.thermal, info, info.manufacturer);
  // data_source is 2 when the fall-back still found no readings, and 1 otherwise.
  info.data_source = no_readings() ? 2 : 1;
  // With no temperature sensors at all, each board temperature still at 0 becomes -1.
  if (info.temperature_sensors.empty()) {
    for (double* t : {&info.chipset_temperature_celsius, &info.pch_temperature_celsius,
                      &info.system_temperature_celsius}) {
      if (*t == 0.0) *t = -1.0;
    }
  }
  // Batteries come from the same snapshot copy, so the snapshot function runs at most once per
  // build.
  if (client) AddBatteries(snapshot.Get(), info);
  if (inputs.dcm_available != nullptr) inputs.dcm_available->store(contributed);
  return info;
}

static MotherboardBuildState& ProcessMotherboardState() {
  // One state for the whole process. The language guarantees it is initialised exactly once, on
  // first call, even with concurrent callers.
  static MotherboardBuildState state;
  return state;
}

MotherboardInfo GetMotherboardInfoFromMonitor(HardwareMonitor::Impl* impl) {
  if (impl == nullptr) return MotherboardInfo{};
  const HardwareMonitorOptions& options = impl->options;
  // Each source comes from the options when set, or else a default is created on host_root for
  // this call only. The vendor source defaults to an unavailable one.
  const auto management = options.management_data
                              ? options.management_data
                              : std::make_shared<platform::SmbiosManagementSource>(options.host_root);
  const auto bios = options.bios_values
                        ? options.bios_values
                        : std::make_shared<platform::FirmwareBiosValueSource>(options.host_root);
  const auto dcim = options.dcim_data ? options.dcim_data
                                      : std::make_shared<platform::UnavailableManagementSource>();
  const auto thermal = options.thermal_data
                           ? options.thermal_data
                           : std::make_shared<platform::AcpiThermalManagementSource>(options.host_root);
  MotherboardInputs inputs;
  inputs.lhm_client_present = impl->lhm_client_present.load();
  // The lambda captures the raw Impl pointer. BuildMotherboardInfo calls it only during this call,
  // while impl is still in use.
  inputs.snapshot = [impl] { return impl->GetCachedSensorData(); };
  inputs.dcm_available = &impl->dcm_available;
  return BuildMotherboardInfo(inputs, {*management, *bios, *dcim, *thermal},
                              ProcessMotherboardState());
}

}  // namespace kestrune::hardware
