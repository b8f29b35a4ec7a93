// The motherboard record: its classification rules, the firmware values,
// the property query, the vendor and fall-back sensor steps and the
// collector, over fake sources and fixture trees.
#include "Core/hardware-monitoring/motherboard_monitor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/platform/firmware/acpi_thermal_management_source.h"
#include "Core/platform/firmware/bios_values.h"
#include "Core/platform/firmware/smbios_management_source.h"
#include "Core/shared-utils/logger.h"
#include "tests/fakes/host_tree_copy.h"
#include "tests/Core/hardware-monitoring/motherboard_test_support.h"
#include "tests/support/fake_management_data.h"

namespace kestrune::hardware::testing {
namespace {

using kestrune::testing::FakeManagementData;
using kestrune::testing::HostTreeCopy;
using platform::ManagementRow;
using platform::ManagementValue;

using MotherboardTest = SensorLogTest;

// --- Record defaults and classification ------------------------------------

TEST(MotherboardRecordTest, Defaults) {
  // A default record starts with model as the empty string but every listed text field as
  // "Unknown", all three temperatures at zero, every sensor list empty, RGB unsupported and
  // data_source 0.
  const MotherboardInfo info;
  EXPECT_EQ(info.model, "");
  for (const std::string* text :
       {&info.manufacturer, &info.product, &info.bios_version, &info.bios_date, &info.socket,
        &info.form_factor, &info.superio_chip, &info.motherboard_serial,
        &info.motherboard_part_number, &info.motherboard_version, &info.smbios_version,
        &info.smbios_major_version, &info.smbios_minor_version, &info.rgb_mode, &info.rgb_color}) {
    EXPECT_EQ(*text, "Unknown");
  }
  EXPECT_EQ(info.chipset_temperature_celsius, 0.0);
  EXPECT_EQ(info.pch_temperature_celsius, 0.0);
  EXPECT_EQ(info.system_temperature_celsius, 0.0);
  EXPECT_TRUE(info.voltage_sensors.empty() && info.fans.empty() && info.batteries.empty() &&
              info.temperature_sensors.empty() && info.control_sensors.empty());
  EXPECT_FALSE(info.rgb_supported);
  EXPECT_EQ(info.data_source, 0);

  // A fan and a fan control have different defaults: the fan starts at 3000 max rpm, type
  // "Unknown" and mode "Auto", while the control starts with empty text and zeros; a default
  // battery is absent, with −1 minutes left rather than 0.
  const FanSensorInfo fan;
  EXPECT_EQ(fan.max_rpm, 3000);
  EXPECT_EQ(fan.fan_type, "Unknown");
  EXPECT_EQ(fan.control_mode, "Auto");
  const FanControlInfo control;
  EXPECT_EQ(control.fan_id, "");
  EXPECT_EQ(control.control_mode, "");
  EXPECT_EQ(control.max_rpm, 0);
  EXPECT_EQ(control.target_temperature, 0.0);
  const BatteryStatusInfo battery;
  EXPECT_EQ(battery.time_remaining_minutes, -1);
  EXPECT_FALSE(battery.is_present);
}

TEST(MotherboardRulesTest, NominalVoltageOfARail) {
  struct Case {
    const char* name;
    double value;
    double nominal;
  };
  // The name table is consulted first, by asking whether a key contains the name, so "CPU", "V"
  // and even the empty name hit a row, and a rail found there such as "+12V" keeps its table
  // nominal at any reading.
  const Case cases[] = {
      {"Vcore", 0.3, 1.2},         // row 10
      {"CPU", 5.0, 1.2},           // row 9 contains it
      {"12V", 0.0, 12.0},          // row 1 before row 7
      {"V", 0.0, 12.0},            // row 1 contains it
      {"", 7.0, 12.0},             // so does the empty name
      {"+12V", 5.02, 12.0},        // the table wins over the value
      {"-12V", -11.9, -12.0},
      {"+3.3V", 3.31, 3.3},
      {"VIN3", 1.02, 1.0},
      {"VIN3", 1.9, 1.9},
      {"VIN3 NVME", 1.9, 1.8},
      {"VIN3 NVME", 1.7, 1.0},
      {"VIN3 NVME", 1.8, 1.8},
      {"VIN3 NVME", 2.0, 2.0},     // strict upper bound
      {"VIN4", 12.5, 12.0},
      {"VIN4", 11.0, 11.0},        // strict lower bound
      {"VIN4", 13.0, 13.0},
      {"VIN4", 5.1, 5.0},
      {"VIN4", 4.5, 4.5},
      {"VIN4", 3.2, 3.3},
      {"VIN4", 3.6, 3.6},
      {"VIN4", 3.0, 3.0},          // 2.5 < x < 3.5 after the 3.3 rule
      {"VIN4", 2.5, 2.5},
      {"VIN4", 0.8, 0.8},
      {"VIN4", 1.8, 1.8},
      {"VIN4 MEM", 1.2, 1.35},
      {"CORE VIN4", 1.2, 1.2},     // CORE is not a rail alone, but wins the value rule
      {"Voltage #2", 1.016, 1.0},
  };
  // Names that no key contains fall through to value windows tried in a fixed order, which either
  // snap a reading to a nearby nominal or return it unchanged: VIN4 at 12.5 gives 12.0 but 11.0
  // and 13.0 stay as read, 3.2 gives 3.3, "NVME" in the name maps 1.9 to 1.8 while 2.0 stays, and
  // "MEM" turns 1.2 into 1.35.
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(NormalizeVoltageRail(c.name, c.value), c.nominal)
        << "\"" << c.name << "\" at " << c.value;
  }
}

TEST(MotherboardRulesTest, RoleOfAFan) {
  // Words in the name decide the role: "AIO Pump" and "Liquid Loop" give Radiator but a bare
  // "Pump" gives Case, while unlabelled "Fan #1" and "Fan #2" go to CPU and "Fan #3" and the empty
  // name to Case.
  const std::pair<const char*, const char*> cases[] = {
      {"System Fan #1", "Case"}, {"Fan #2", "CPU"},        {"AIO Pump", "Radiator"},
      {"Pump", "Case"},          {"CPU Fan", "CPU"},       {"Processor", "CPU"},
      {"Chassis Fan", "Case"},   {"Liquid Loop", "Radiator"}, {"PCH Fan", "Chipset"},
      {"Fan #1", "CPU"},         {"Fan #3", "Case"},       {"", "Case"},
  };
  for (const auto& [name, role] : cases) {
    FanSensorInfo fan;
    fan.name = name;
    EXPECT_EQ(ClassifyFanName(fan), role) << name;
  }
}

// --- Firmware values -------------------------------------------------------

TEST(MotherboardRulesTest, BiosDateMadeDayFirst) {
  // With three slash-separated parts the first two are swapped, so 06/15 becomes 15/06, except
  // here where the first number is above 12; empty parts are dropped, and dashes, two parts or
  // four parts pass through untouched. In " 6/15x/2021" each part keeps its space or trailing
  // letter, since only the number read from it decides the order.
  const std::pair<const char*, const char*> cases[] = {
      {"06/15/2021", "15/06/2021"}, {"15/06/2021", "15/06/2021"}, {"01/02/2003", "02/01/2003"},
      {"06//15/2021", "15/06/2021"}, {"2021-06-15", "2021-06-15"}, {"06/15", "06/15"},
      {"1/2/3/4", "1/2/3/4"},       {"2021/06/15", "2021/06/15"}, {" 6/15x/2021", "15x/ 6/2021"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(NormalizeBiosDate(text), want) << text;

  // A part with no leading number, or one too large for an int, lets the std::stoi exception
  // escape NormalizeBiosDate with its standard-library message.
  try {
    NormalizeBiosDate("ab/cd/2021");
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "invalid stoi argument");
  }
  try {
    NormalizeBiosDate("06/99999999999/2021");
    ADD_FAILURE() << "no exception";
  } catch (const std::out_of_range& error) {
    EXPECT_STREQ(error.what(), "stoi argument out of range");
  }
}

TEST(MotherboardRulesTest, FirmwareValueAsText) {
  using namespace std::string_literals;
  // Each value is stored as raw bytes with its type, so NUL terminators and short sizes are part
  // of the input under test.
  FakeBiosValues values;
  values.Set("sz", platform::kBiosValueString, "ABC\0junk"s)
      .Set("expand", platform::kBiosValueExpandString, "X\0"s)
      .Set("multi", platform::kBiosValueMultiString, "first\0second\0\0"s)
      .Set("multi-empty", platform::kBiosValueMultiString, "\0\0"s)
      .Set("dword", platform::kBiosValueDword, "\x03\0\0\0"s)
      .Set("dword-big", platform::kBiosValueDword, "\xff\xff\xff\xff"s)
      .Set("dword-short", platform::kBiosValueDword, "\x03\0"s)
      .Set("binary", platform::kBiosValueBinary, "\x01\x02"s)
      .Set("empty-size", platform::kBiosValueString, ""s)
      .Set("empty-string", platform::kBiosValueString, "\0"s);
  // String kinds stop at the first NUL, and a multi-string yields its first entry. A DWORD needs
  // four bytes, read low byte first and unsigned, so all-ones prints 4294967295. Binary values,
  // short DWORDs, zero-length data, a bare terminator, an empty multi-string and absent names all
  // read as "Unknown".
  const std::pair<const char*, const char*> cases[] = {
      {"sz", "ABC"},           {"expand", "X"},          {"multi", "first"},
      {"multi-empty", "Unknown"}, {"dword", "3"},        {"dword-big", "4294967295"},
      {"dword-short", "Unknown"}, {"binary", "Unknown"}, {"empty-size", "Unknown"},
      {"empty-string", "Unknown"}, {"missing", "Unknown"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(ReadBiosFromRegistry(values, name), want) << name;
}

TEST_F(MotherboardTest, PropertyQueryAnswersAndItsOneLogLine) {
  struct Case {
    const char* label;
    std::uint32_t connect;
    platform::ManagementQueryResult result;
    const char* property;
    std::string answer;
    LogLevel level;
    std::string line;
  };
  // Wraps one row in a result whose other fields keep their defaults, which the string case treats
  // as a successful query.
  const auto rows = [](ManagementRow row) {
    platform::ManagementQueryResult r;
    r.rows = {std::move(row)};
    return r;
  };
  // Only a string value comes back as it is, the empty string included, with one INFO line; every
  // other outcome answers "Unknown" with exactly one WARN line naming the class and property, and
  // a failed query logs the "SELECT property FROM class" text it sent.
  const std::vector<Case> cases = {
      {"string", 0, rows({{"Product", std::string("Z97X")}}), "Product", "Z97X", LogLevel::INFO,
       "QueryWMIProperty: Successfully retrieved Win32_BaseBoard.Product = Z97X"},
      {"empty string", 0, rows({{"Product", std::string()}}), "Product", "", LogLevel::INFO,
       "QueryWMIProperty: Successfully retrieved Win32_BaseBoard.Product = "},
      {"32-bit integer", 0, rows({{"Product", std::int32_t{3}}}), "Product", "Unknown",
       LogLevel::WARN, "QueryWMIProperty: Property Win32_BaseBoard.Product has unexpected type: 3"},
      {"NULL", 0, rows({{"Product", ManagementValue()}}), "Product", "Unknown", LogLevel::WARN,
       "QueryWMIProperty: Property Win32_BaseBoard.Product is NULL"},
      {"no instance", 0, {}, "Product", "Unknown", LogLevel::WARN,
       "QueryWMIProperty: No results returned for Win32_BaseBoard.Product"},
      {"no such property", 0, rows({{"Other", std::string("x")}}), "Product", "Unknown",
       LogLevel::WARN, "QueryWMIProperty: Failed to get property Win32_BaseBoard.Product"},
      {"no connection", platform::kManagementAccessDenied, {}, "Product", "Unknown", LogLevel::WARN,
       "QueryWMIProperty: ConnectServer failed for Win32_BaseBoard.Product"},
      {"unknown class", 0, {platform::kManagementInvalidClass, {}, {}}, "Product", "Unknown",
       LogLevel::WARN, "QueryWMIProperty: ExecQuery failed for query: SELECT Product FROM Win32_BaseBoard"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh source and a cleared log, so the single expected line belongs to that
    // query alone.
    log_.Clear();
    FakeManagementData source;
    source.SetConnectCode(c.connect).AddResult(c.result);
    EXPECT_EQ(QueryWMIProperty(source, "Win32_BaseBoard", c.property), c.answer) << c.label;
    const auto entries = log_.Entries();
    ASSERT_EQ(entries.size(), 1u) << c.label;
    EXPECT_EQ(entries[0].level, c.level) << c.label;
    EXPECT_EQ(entries[0].text, c.line) << c.label;
  }
}

// --- Vendor and fall-back sensors ------------------------------------------

TEST(MotherboardRulesTest, PropertyReadersByValueKind) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* label;
    ManagementValue value;
    std::string text;
    std::optional<std::int64_t> integer;
    double number;
  };
  // Only strings give text. The integer reader takes a leading number from text ("1500 rpm" gives
  // 1500, " 42.5" gives 42, "1e999" gives 1), rejects twenty digits that overflow 64 bits, and
  // accepts 32-bit, platform and signed 64-bit integers but not floats. The double reader also
  // reads text, but gives NaN when the value overflows a double, while 1e20 fits. Sixteen-bit,
  // unsigned 64-bit and NULL values give nothing from any reader.
  const Case cases[] = {
      {"BSTR", std::string("1500 rpm"), "1500 rpm", 1500, 1500.0},
      {"BSTR, no digits", std::string("fast"), "fast", std::nullopt, nan},
      {"BSTR, out of range", std::string("99999999999999999999"), "99999999999999999999",
       std::nullopt, 1e20},
      {"BSTR, double out of range", std::string("1e999"), "1e999", 1, nan},
      {"BSTR, decimal", std::string(" 42.5"), " 42.5", 42, 42.5},
      {"I4", std::int32_t{-7}, "", -7, -7.0},
      {"INT", platform::ManagementInt{9}, "", 9, 9.0},
      {"UI4", std::uint32_t{4000000000u}, "", 4000000000LL, 4e9},
      {"I8", std::int64_t{1} << 40, "", std::int64_t{1} << 40, 1099511627776.0},
      {"R8", 2.5, "", std::nullopt, 2.5},
      {"R4", 1.5F, "", std::nullopt, 1.5},
      {"I2", std::int16_t{5}, "", std::nullopt, nan},
      {"UI8", std::uint64_t{5}, "", std::nullopt, nan},
      {"NULL", ManagementValue(), "", std::nullopt, nan},
  };
  for (const Case& c : cases) {
    const ManagementRow row{{"P", c.value}};
    EXPECT_EQ(GetWmiStringProperty(row, "P"), c.text) << c.label;
    EXPECT_EQ(GetWmiIntegerProperty(row, "P"), c.integer) << c.label;
    const double got = GetWmiDoubleProperty(row, "P");
    if (std::isnan(c.number)) {
      EXPECT_TRUE(std::isnan(got)) << c.label << ": " << got;
    } else {
      EXPECT_DOUBLE_EQ(got, c.number) << c.label;
    }
  }
  // A row without the property.
  EXPECT_EQ(GetWmiStringProperty({}, "P"), "");
  EXPECT_EQ(GetWmiIntegerProperty({}, "P"), std::nullopt);
  EXPECT_TRUE(std::isnan(GetWmiDoubleProperty({}, "P")));
}

// Puts a "__CLASS" entry in front of the properties, the value by which the vendor step routes
// each row.
ManagementRow DcimRow(const std::string& class_name, ManagementRow properties) {
  properties.insert(properties.begin(), {"__CLASS", class_name});
  return properties;
}

TEST_F(MotherboardTest, VendorSensorRows) {
  FakeManagementData dcim;
  // All eleven rows come back from the one DCIM_Fan query, yet they land in three lists, so each
  // row is routed by its __CLASS and not by the query that fetched it.
  dcim.AddRows({
      DcimRow("DCIM_Fan", {{"Name", std::string("Fan 1")}, {"Reading", std::int32_t{0}}}),
      DcimRow("DCIM_Fan", {{"CurrentReading", std::int32_t{100000}}}),
      DcimRow("DCIM_Fan", {{"Caption", std::string("Blower")}, {"Speed", std::string("2400")}}),
      DcimRow("DCIM_NumericSensor", {{"BaseUnits", std::string("Percent")}, {"CurrentReading", 50.0}}),
      DcimRow("DCIM_NumericSensor", {{"Units", std::string("Watts")}, {"CurrentReading", 50.0}}),
      DcimRow("DCIM_NumericSensor", {{"Units", std::string("RPM")}, {"Reading", std::int32_t{900}}}),
      DcimRow("DCIM_NumericSensor", {{"Units", std::string("Volts")}, {"CurrentReading", 12.1}}),
      DcimRow("DCIM_NumericSensor", {{"Units", std::string("Volts")}, {"CurrentReading", 20.0}}),
      DcimRow("DCIM_NumericSensor", {{"Units", std::string("Degrees C")}, {"CurrentReading", 130.0}}),
      DcimRow("DCIM_TemperatureProbe", {{"ElementName", std::string("Inlet")}, {"Reading", std::int32_t{24}}}),
      DcimRow("DCIM_TemperatureProbe", {{"CurrentReading", std::int32_t{-40}}}),
  });
  std::vector<FanSensorInfo> fans;
  std::vector<TemperatureSensorInfo> temperatures;
  std::vector<VoltageSensorInfo> voltages;
  QueryDcimSensors(dcim, fans, temperatures, voltages, "SELECT * FROM DCIM_Fan");
  EXPECT_EQ(dcim.queries(), std::vector<std::string>{"DCIM_Fan"});

  // Fan speed comes from Reading, CurrentReading or a Speed string, and the name from Name,
  // Caption or else "Fan"; the 100000 rpm row is dropped, and the numeric sensor in RPM becomes
  // the third fan.
  ASSERT_EQ(fans.size(), 3u);
  EXPECT_EQ(fans[0].name, "Fan 1");  // 0 rpm counts
  EXPECT_EQ(fans[0].rpm, 0);
  EXPECT_EQ(fans[1].name, "Blower");
  EXPECT_EQ(fans[1].rpm, 2400);
  EXPECT_EQ(fans[2].name, "Fan");    // nameless
  EXPECT_EQ(fans[2].rpm, 900);
  for (const auto& fan : fans) {
    EXPECT_EQ(fan.max_rpm, 3000);
    EXPECT_EQ(fan.data_source, 2);
    EXPECT_EQ(fan.location, "Motherboard");
  }
  // Neither the 130 reading in "Degrees C" nor the −40 probe appears, the Watts row fits no list,
  // and of the two Volts rows only 12.1 is kept, stored as its own nominal.
  ASSERT_EQ(temperatures.size(), 2u);
  EXPECT_EQ(temperatures[0].name, "Temperature");  // "Percent" holds a c
  EXPECT_EQ(temperatures[0].temperature_celsius, 50.0);
  EXPECT_EQ(temperatures[1].name, "Inlet");
  ASSERT_EQ(voltages.size(), 1u);
  EXPECT_EQ(voltages[0].name, "Voltage");
  EXPECT_EQ(voltages[0].nominal_voltage, 12.1);
}

TEST_F(MotherboardTest, VendorStepAsksOnlyForWhatIsMissing) {
  const auto fan_row = DcimRow("DCIM_Fan", {{"Reading", std::int32_t{1200}}});
  const auto volt_row =
      DcimRow("DCIM_NumericSensor", {{"Units", std::string("V")}, {"CurrentReading", 1.2}});
  {
    // Companion fans present: the probes and the numeric sensors only.
    FakeManagementData dcim;
    // One fan already present skips the DCIM_Fan query; temperatures and voltages are still empty,
    // so the probes and numeric sensors are asked for.
    std::vector<FanSensorInfo> fans(1);
    std::vector<TemperatureSensorInfo> temperatures;
    std::vector<VoltageSensorInfo> voltages;
    EXPECT_FALSE(RunDcimStep(dcim, fans, temperatures, voltages));
    EXPECT_EQ(dcim.queries(), (std::vector<std::string>{"DCIM_TemperatureProbe", "DCIM_NumericSensor"}));
    EXPECT_EQ(Count("DCM WMI provider found no additional sensors for this model"), 1);
  }
  {
    FakeManagementData dcim;
    dcim.AddRows({fan_row});
    std::vector<FanSensorInfo> fans;
    std::vector<TemperatureSensorInfo> temperatures;
    std::vector<VoltageSensorInfo> voltages;
    // With the fans empty, the fan row is fetched and adds one, so the step reports true and logs
    // its contribution line once.
    EXPECT_TRUE(RunDcimStep(dcim, fans, temperatures, voltages));
    EXPECT_EQ(Count("DCM (root\\dcim\\sysman) contributed additional motherboard sensors"), 1);
  }
  {
    // Voltage rails alone do not count.
    FakeManagementData dcim;
    dcim.AddRows({volt_row});
    std::vector<FanSensorInfo> fans(1);
    std::vector<TemperatureSensorInfo> temperatures(1);
    std::vector<VoltageSensorInfo> voltages;
    // The voltage row is added, but the step still returns false because neither fans nor
    // temperatures grew.
    EXPECT_FALSE(RunDcimStep(dcim, fans, temperatures, voltages));
    EXPECT_EQ(voltages.size(), 1u);
  }
  {
    // The production source never connects: nothing asked, nothing logged.
    log_.Clear();
    platform::UnavailableManagementSource none;
    std::vector<FanSensorInfo> fans;
    std::vector<TemperatureSensorInfo> temperatures;
    std::vector<VoltageSensorInfo> voltages;
    EXPECT_FALSE(RunDcimStep(none, fans, temperatures, voltages));
    EXPECT_TRUE(log_.Entries().empty());
  }
}

TEST_F(MotherboardTest, DellTestOnTheLowerCasedMaker) {
  const std::pair<const char*, bool> cases[] = {
      {"Dell Inc.", true}, {"DELL", true}, {"Gigabyte", false}, {"", false}};
  for (const auto& [maker, dell] : cases) {
    FakeManagementData management;
    management.AddRows({{{"Manufacturer", std::string(maker)}}});
    MotherboardBuildState state;
    EXPECT_EQ(IsDellSystem(management, state), dell) << maker;
    EXPECT_FALSE(state.wmi_filled);
    // Cached only once the identity step has run.
    state.wmi_filled = true;
    IsDellSystem(management, state);
    // Two calls but one query: the call made after wmi_filled is set never reaches the source.
    EXPECT_EQ(management.queries().size(), 1u);
  }
}

TEST_F(MotherboardTest, FallbackStepOnTheThermalZones) {
  HostTreeCopy tree;
  const auto zone = [&](int n, const std::string& type, const std::string& temp) {
    const std::string dir = "/sys/class/thermal/thermal_zone" + std::to_string(n);
    tree.Write(dir + "/type", type + "\n");
    tree.Write(dir + "/temp", temp + "\n");
  };
  zone(0, "acpitz", "0");          // -0.05 °C: skipped, but numbered
  zone(1, "acpitz", "25000");
  zone(2, "x86_pkg_temp", "60000");
  zone(9, "acpitz", "garbage");    // unreadable: skipped, numbered
  zone(10, "acpitz", "45000");
  platform::AcpiThermalManagementSource thermal(tree.Root());
  MotherboardInfo info;
  RunManagementFallbackStep(thermal, info, "Gigabyte");
  std::vector<std::string> names;
  for (const auto& t : info.temperature_sensors) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Thermal Zone 1", "Thermal Zone 3"}));
  // Zone values reach the step as whole tenths of a kelvin: 25000 m°C is 298.15 K, kept as 2981,
  // which comes back as 298.1 − 273.15 = 24.95 °C; a 0 reading gives −0.05 °C in the same way.
  EXPECT_NEAR(info.temperature_sensors[0].temperature_celsius, 24.95, 1e-5);
  EXPECT_EQ(info.temperature_sensors[0].data_source, 2);
  EXPECT_EQ(info.system_temperature_celsius, 0.0);  // object 0 had nothing usable
  // The chipset temperature was still 0, so it takes the first kept zone reading.
  EXPECT_NEAR(info.chipset_temperature_celsius, 24.95, 1e-9);
  EXPECT_TRUE(info.fans.empty());

  // Object 0 fills the system temperature only while it is 0; 2982 tenths
  // of a kelvin are 25.05 °C.
  FakeManagementData fake;
  fake.AddRows({{{"CurrentTemperature", std::int32_t{2982}}},
                {{"CurrentTemperature", std::int32_t{3182}}}});
  MotherboardInfo set;
  set.chipset_temperature_celsius = 30.0;
  RunManagementFallbackStep(fake, set, "Gigabyte");
  EXPECT_NEAR(set.system_temperature_celsius, 25.05, 1e-9);
  // A preset chipset value of 30 survives the step, so the chipset field is also filled only while
  // it is 0.
  EXPECT_EQ(set.chipset_temperature_celsius, 30.0);

  // Nothing anywhere on a Dell: the hint, "Dell" as written.
  FakeManagementData empty;
  MotherboardInfo dell;
  RunManagementFallbackStep(empty, dell, "Dell Inc.");
  // When an empty source yields no readings on a "Dell Inc." board, the hint lines are logged; the
  // "DELL" call adds no second line, so this check is case-sensitive, unlike IsDellSystem.
  EXPECT_EQ(Count("  - Dell OpenManage Server Administrator (OMSA)"), 1);
  EXPECT_EQ(Count("  - Running as Administrator"), 1);
  RunManagementFallbackStep(empty, dell, "DELL");
  EXPECT_EQ(Count("  - Running as Administrator"), 1);
}

}  // namespace
}  // namespace kestrune::hardware::testing
