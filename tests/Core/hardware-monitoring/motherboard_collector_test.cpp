// The motherboard collector over fake snapshots and sources, each test with
// a fresh process state.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/hardware-monitoring/motherboard_monitor.h"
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

// Max defaults to 0, and hardware defaults to a board name rather than a chip name, which the
// board-name step can use.
LHMSensorData Reading(const std::string& type, const std::string& name, double value,
                      double max = 0.0, const std::string& hardware = "Gigabyte Z97X-Gaming 3") {
  LHMSensorData reading;
  reading.type = type;
  reading.name = name;
  reading.value = value;
  reading.max = max;
  reading.hardware = hardware;
  return reading;
}

// For battery readings the hardware field is the pack name, and packs are grouped by it.
LHMSensorData Battery(const std::string& type, const std::string& name, double value,
                      const std::string& pack = "BAT0") {
  return Reading(type, name, value, 0.0, pack);
}

class MotherboardCollectorTest : public SensorLogTest {
 protected:

  // The snapshot lambda counts its calls, so tests can check one copy per build. state_ persists
  // across Build calls within a test, and the caching tests rely on that.
  MotherboardInfo Build(bool client = true) {
    MotherboardInputs inputs;
    inputs.lhm_client_present = client;
    inputs.snapshot = [this] {
      ++snapshot_copies_;
      return snapshot_;
    };
    inputs.dcm_available = &dcm_;
    return BuildMotherboardInfo(inputs, {management_, bios_, dcim_, thermal_}, state_);
  }

  AllSensorData snapshot_;
  int snapshot_copies_ = 0;
  // The build writes this flag: it stays true after the vendor step finds readings and is set
  // false when it does not.
  std::atomic<bool> dcm_{true};
  FakeManagementData management_;
  FakeBiosValues bios_;
  FakeManagementData dcim_;
  FakeManagementData thermal_;
  MotherboardBuildState state_;
};

// A null monitor yields the default record without logging anything.
TEST_F(MotherboardCollectorTest, NullImplGivesTheDefaultRecord) {
  const MotherboardInfo info = GetMotherboardInfoFromMonitor(nullptr);
  EXPECT_EQ(info.manufacturer, "Unknown");
  EXPECT_EQ(info.data_source, 0);
  EXPECT_EQ(info.chipset_temperature_celsius, 0.0);
  EXPECT_TRUE(log_.Entries().empty());
}

TEST_F(MotherboardCollectorTest, CompanionReadingsAndFanControlLinks) {
  // The rows mix fans, numbered and unnumbered controls, one unknown reading type and an oversized
  // fan reading.
  snapshot_.motherboard = {
      Reading("Voltage", "Vcore", 1.1, 1.5),
      Reading("Fan", "Fan #12", 900, 0),
      Reading("Fan", "Fan #1", 1200, 0),
      Reading("Fan", "Fan #2", 1500, 0),
      Reading("Control", "Fan Control #1", 40, 100),
      Reading("Control", "Fan Control #2", 60, 100),
      Reading("Control", "Fan Control", 70, 255),   // no digit: no link
      Reading("Control", "RGB Header", 10),
      Reading("Control", "Pump Control", 10),
      Reading("Control", "Vcore Voltage Control", 10),
      Reading("Control", "Other", 10),
      Reading("Humidity", "Ignored", 50),           // unknown type
      Reading("Fan", "Huge", 1e12, 1e12),
  };
  const MotherboardInfo info = Build();
  ASSERT_EQ(info.voltage_sensors.size(), 1u);
  EXPECT_EQ(info.voltage_sensors[0].rail, "Vcore");
  EXPECT_EQ(info.voltage_sensors[0].max_voltage, 1.5);
  // Max comes from the reading, and the nominal 1.2 V is supplied for the rail name.
  EXPECT_EQ(info.voltage_sensors[0].nominal_voltage, 1.2);
  // Four fans: both numbered fans, "Fan #12" and "Huge"; the "Humidity" reading is dropped.
  ASSERT_EQ(info.fans.size(), 4u);
  // "Fan #12" comes first and takes the link of the control whose digit is 1.
  EXPECT_EQ(info.fans[0].control_mode, "PWM");
  EXPECT_EQ(info.fans[0].pwm_percentage, 40.0);
  EXPECT_EQ(info.fans[0].fan_type, "CPU");  // "#1"
  // Control #1 is already linked to the earlier "Fan #12", so "Fan #1" gets no link and stays
  // Auto.
  EXPECT_EQ(info.fans[1].control_mode, "Auto");
  EXPECT_EQ(info.fans[2].duty_cycle_percent, 60.0);
  EXPECT_TRUE(info.fans[2].is_controllable);
  EXPECT_EQ(info.fans[2].max_rpm, 0);  // the companion's max, not 3000
  EXPECT_EQ(info.fans[3].rpm, 2147483647);  // clamped
  std::vector<std::string> kinds;
  for (const auto& c : info.control_sensors) kinds.push_back(c.control_type);
  // All three fan controls count as Fan, including the one without a digit.
  EXPECT_EQ(kinds, (std::vector<std::string>{"Fan", "Fan", "Fan", "RGB", "Pump", "Voltage", "Unknown"}));
  // One capability per fan control. The unlinked one reports its reading's max (255) as max_rpm,
  // with Auto mode and a 60 degree target.
  ASSERT_EQ(info.fan_capabilities.size(), 3u);
  EXPECT_EQ(info.fan_capabilities[2].fan_id, "Fan Control");
  EXPECT_EQ(info.fan_capabilities[2].max_rpm, 255);
  EXPECT_EQ(info.fan_capabilities[2].control_mode, "Auto");
  EXPECT_EQ(info.fan_capabilities[2].target_temperature, 60.0);
  EXPECT_EQ(Count("Linked PWM control: Fan Control #2 -> Fan #2 (60%)"), 1);
  // Companion readings make the data source 1, and the snapshot is copied once per build.
  EXPECT_EQ(info.data_source, 1);
  EXPECT_EQ(snapshot_copies_, 1);
}

TEST_F(MotherboardCollectorTest, BoardTemperatureMapping) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, double>> readings;
    double chipset, pch, system;
  };
  // A zero reading leaves its slot free for later names. PCH fills both chipset and PCH, and a
  // later PCH overwrites them, but a chipset already set is kept. The first unmatched name becomes
  // system when nothing is set, and no readings give -1.
  const Case cases[] = {
      {"USB counts as chipset", {{"USB Controller", 40}}, 40, 0, 0},
      {"PCH, not system", {{"PCH Temp", 45}}, 45, 45, 0},
      {"system at 0 leaves room", {{"System", 0}, {"Motherboard", 33}}, 0, 0, 33},
      {"last PCH wins", {{"PCH", 40}, {"PCH CPU", 44}}, 44, 44, 0},
      {"three zeros: the first entry", {{"CPU Socket", 0}, {"VRM", 0}}, 0, 0, 0},
      {"first entry as system", {{"VRM", 51}, {"Aux", 30}}, 0, 0, 51},
      {"chipset kept over PCH", {{"Chipset", 50}, {"PCH", 45}}, 50, 45, 0},
      {"no entry at all", {}, -1, -1, -1},
  };
  for (const Case& c : cases) {
    snapshot_.motherboard.clear();
    for (const auto& [name, value] : c.readings) snapshot_.motherboard.push_back(Reading("Temperature", name, value));
    const MotherboardInfo info = Build();
    EXPECT_EQ(info.chipset_temperature_celsius, c.chipset) << c.label;
    EXPECT_EQ(info.pch_temperature_celsius, c.pch) << c.label;
    EXPECT_EQ(info.system_temperature_celsius, c.system) << c.label;
  }
  // At least one, since the 45 degree PCH mapping is logged in more than one case.
  EXPECT_GE(Count("Mapped to PCH temperature: 45.000000\u00B0C"), 1);
}

TEST_F(MotherboardCollectorTest, BatteryPacks) {
  // The packs cover the charge, wear, energy, cycle and voltage readings; wear of 19.9, 20 and 40
  // gives Good, Fair and Poor.
  snapshot_.battery = {
      Battery("Level", "Charge Level", 95),
      Battery("Power", "Charge Rate", 0),
      Battery("Level", "Wear Level", 20),
      Battery("Energy", "Design Capacity", 50),  // holds "Capacity": full capacity
      Battery("Energy", "Designed Energy", 60),
      Battery("Data", "Cycle Count", 312.9),
      Battery("Voltage", "Voltage", 12.6),
      Battery("Level", "Charge Level", 94.9, "BAT1"),
      Battery("Level", "Wear Level", 40, "BAT1"),
      Battery("Power", "Discharge Rate", -7.5, "AAA"),
      Battery("Level", "Wear Level", 19.9, "AAA"),
  };
  const MotherboardInfo info = Build();
  ASSERT_EQ(info.batteries.size(), 3u);
  // Ordered by the pack's name.
  EXPECT_EQ(info.batteries[0].name, "AAA");
  EXPECT_EQ(info.batteries[0].status, "Discharging");
  EXPECT_EQ(info.batteries[0].health, "Good");
  const auto& bat0 = info.batteries[1];
  EXPECT_EQ(bat0.status, "Full");
  EXPECT_EQ(bat0.health, "Fair");
  EXPECT_EQ(bat0.capacity_wh, 50.0F);
  EXPECT_EQ(bat0.design_capacity_wh, 60.0F);
  // 312.9 cycles is truncated, not rounded.
  EXPECT_EQ(bat0.charge_cycles, 312);
  EXPECT_TRUE(bat0.is_present);
  // 94.9 % with no rate reading is Idle, while 95 % with a zero rate is Full.
  EXPECT_EQ(info.batteries[2].status, "Idle");
  EXPECT_EQ(info.batteries[2].health, "Poor");
  EXPECT_EQ(Count("[Battery] BAT0 - Voltage: Voltage = 12.6"), 1);
  snapshot_.battery = {Battery("Power", "Charge Rate", 3)};
  // A positive charge rate gives Charging.
  EXPECT_EQ(Build().batteries[0].status, "Charging");
}

// What one reading of `kind` named by the rules turned into: a control's
// type; the chipset, PCH and system temperatures as "chipset/pch/system"
// (after a first "VRM" at 10 that no rule knows, which becomes the system
// temperature when none of the three is set); or a battery's fields that were set.
enum class RuleKind { ControlType, BoardTemperatures, BatteryFields };

std::string BatteryFieldsSet(const BatteryStatusInfo& pack) {
  const std::pair<const char*, double> fields[] = {
      {"charge", pack.charge_percent},     {"wear", pack.wear_level_percent},
      {"voltage", pack.voltage},           {"current", pack.current},
      {"power", pack.power_watts},         {"capacity", pack.capacity_wh},
      {"design", pack.design_capacity_wh}, {"temperature", pack.temperature},
      {"cycles", pack.charge_cycles}};
  std::string set;
  for (const auto& [field, value] : fields) {
    if (value == 0) continue;
    set += fmt::format("{}{}={}", set.empty() ? "" : " ", field, value);
  }
  return set;
}

// Every word of the name rules, and which rule wins when a name holds the
// words of two.
TEST_F(MotherboardCollectorTest, NameRulesOfControlsTemperaturesAndBatteries) {
  struct Case {
    RuleKind kind;
    const char* type;
    const char* name;
    const char* want;
  };
  using enum RuleKind;
  // Precedence shown by the cases. Among controls, Fan beats RGB, and Pump and RGB each beat
  // Voltage. Among temperatures, chipset beats PCH and PCH beats system. For batteries, both type
  // and name must match with letter case, "Capacity" anywhere fills capacity, and 7.5 cycles
  // truncate to 7.
  const Case cases[] = {
      {ControlType, "Control", "CPU Fan", "Fan"},
      {ControlType, "Control", "AIO PUMP", "Pump"},
      {ControlType, "Control", "Argb Strip", "RGB"},
      {ControlType, "Control", "Led Bar", "RGB"},
      {ControlType, "Control", "Voltage Offset", "Voltage"},
      {ControlType, "Control", "Fan LED", "Fan"},
      {ControlType, "Control", "Pump Voltage", "Pump"},
      {ControlType, "Control", "RGB Voltage", "RGB"},
      {ControlType, "Control", "Header", "Unknown"},
      {BoardTemperatures, "Temperature", "Chipset", "42/0/0"},
      {BoardTemperatures, "Temperature", "Southbridge", "42/0/0"},
      {BoardTemperatures, "Temperature", "SB", "42/0/0"},
      {BoardTemperatures, "Temperature", "PCH", "42/42/0"},
      {BoardTemperatures, "Temperature", "Platform Controller Hub", "42/42/0"},
      {BoardTemperatures, "Temperature", "ICH10", "42/42/0"},
      {BoardTemperatures, "Temperature", "System", "0/0/42"},
      {BoardTemperatures, "Temperature", "Motherboard", "0/0/42"},
      {BoardTemperatures, "Temperature", "Ambient", "0/0/42"},
      {BoardTemperatures, "Temperature", "Temp #3", "0/0/42"},
      {BoardTemperatures, "Temperature", "Chipset PCH", "42/0/0"},
      {BoardTemperatures, "Temperature", "PCH System", "42/42/0"},
      {BoardTemperatures, "Temperature", "CPU Socket", "0/0/10"},
      {BatteryFields, "Level", "Charge Level", "charge=7.5"},
      {BatteryFields, "Level", "Wear Level", "wear=7.5"},
      {BatteryFields, "Level", "charge level", ""},  // letter case counts
      {BatteryFields, "Voltage", "Voltage", "voltage=7.5"},
      {BatteryFields, "Current", "Charge Current", "current=7.5"},
      {BatteryFields, "Power", "Charge Rate", "power=7.5"},
      {BatteryFields, "Energy", "Full Charged Energy", "capacity=7.5"},
      {BatteryFields, "Energy", "Remaining Capacity", "capacity=7.5"},
      {BatteryFields, "Energy", "Design Capacity", "capacity=7.5"},
      {BatteryFields, "Energy", "Designed Energy", "design=7.5"},
      {BatteryFields, "Energy", "Remaining Energy", ""},
      {BatteryFields, "Temperature", "Battery Temperature", "temperature=7.5"},
      {BatteryFields, "Data", "Cycle Count", "cycles=7"},
      {BatteryFields, "Data", "Other", ""},
      {BatteryFields, "Charge", "Charge Level", ""},
  };
  for (const Case& c : cases) {
    // Labels every failure with the case's type and name.
    SCOPED_TRACE(std::string(c.type) + " " + c.name);
    snapshot_.motherboard.clear();
    snapshot_.battery.clear();
    switch (c.kind) {
      case ControlType: {
        snapshot_.motherboard = {Reading(c.type, c.name, 10)};
        const MotherboardInfo info = Build();
        ASSERT_EQ(info.control_sensors.size(), 1u);
        EXPECT_EQ(info.control_sensors[0].control_type, c.want);
        break;
      }
      case BoardTemperatures: {
        snapshot_.motherboard = {Reading(c.type, "VRM", 10), Reading(c.type, c.name, 42)};
        const MotherboardInfo info = Build();
        EXPECT_EQ(fmt::format("{}/{}/{}", info.chipset_temperature_celsius,
                              info.pch_temperature_celsius, info.system_temperature_celsius),
                  c.want);
        break;
      }
      case BatteryFields: {
        snapshot_.battery = {Battery(c.type, c.name, 7.5)};
        const MotherboardInfo info = Build();
        ASSERT_EQ(info.batteries.size(), 1u);
        EXPECT_EQ(BatteryFieldsSet(info.batteries[0]), c.want);
        break;
      }
    }
  }
}

TEST_F(MotherboardCollectorTest, CompanionBoardNamesAndTheirCache) {
  // A Super-I/O name never completes the cache: parsed and logged each time.
  snapshot_.motherboard = {Reading("Voltage", "Vcore", 1.1, 0, "NCT6798D")};
  Build();
  Build();
  // The chip name is parsed and logged on each build, but the hardware line appears only once
  // across both builds.
  EXPECT_EQ(Count("LHM detected Nuvoton SuperIO chip: NCT6798D"), 2);
  EXPECT_EQ(Count("LHM motherboard sensor hardware: NCT6798D"), 1);
  EXPECT_TRUE(state_.lhm_board_name.empty());
  EXPECT_FALSE(state_.lhm_complete);

  // A board name completes it and fills an unset maker and product.
  MotherboardBuildState fresh;
  // fresh takes state_'s WMI-filled flag, so the identity step counts as done. Its fields, unset
  // because the fakes hold no rows, are left for the board name to fill.
  std::swap(state_.wmi_filled, fresh.wmi_filled);
  snapshot_.motherboard = {Reading("Voltage", "Vcore", 1.1, 0, "ACME B550 PRO")};
  MotherboardInputs inputs;
  inputs.lhm_client_present = true;
  inputs.snapshot = [this] { return snapshot_; };
  const MotherboardInfo first = BuildMotherboardInfo(inputs, {management_, bios_, dcim_, thermal_}, fresh);
  EXPECT_TRUE(fresh.lhm_complete);
  // The maker is the board name's first word in title case: "ACME" becomes "Acme".
  EXPECT_EQ(first.manufacturer, "Acme");
  EXPECT_EQ(first.product, "ACME B550 PRO");
  EXPECT_EQ(first.model, "ACME B550 PRO");
  EXPECT_EQ(Count("LHM detected motherboard: ACME B550 PRO (from 1 sensors)"), 1);
  // The completed cache is reused: no second detection line.
  BuildMotherboardInfo(inputs, {management_, bios_, dcim_, thermal_}, fresh);
  EXPECT_EQ(Count("LHM detected motherboard: ACME B550 PRO (from 1 sensors)"), 1);
  EXPECT_EQ(Count("Using cached LHM motherboard data"), 2);
}

TEST_F(MotherboardCollectorTest, IdentityQueriedOnceAndFilledFromFirmware) {
  // The empty Product is filled from the firmware value "Z97X". The month-first date "09/19/2015"
  // becomes day-first, and major and minor releases 3 and 4 give "3.4".
  management_.AddRows({{{"Manufacturer", std::string("Gigabyte")},
                        {"Product", std::string("")},
                        {"SMBIOSMajorVersion", std::int32_t{3}}}});
  bios_.SetString("BaseBoardProduct", "Z97X")
      .SetString("BIOSReleaseDate", "09/19/2015")
      .SetString("BiosMajorRelease", "3")
      .SetString("BiosMinorRelease", "4")
      .SetString("BaseBoardVersion", "Unknown");
  snapshot_.motherboard = {Reading("Fan", "Fan #1", 1000, 0, "")};
  const MotherboardInfo first = Build();
  Build();
  // A build without the companion client still uses the cached identity, with no new queries.
  Build(false);
  // Twelve queries on the first build (the Dell test, then eleven), none later.
  EXPECT_EQ(management_.queries().size(), 12u);
  EXPECT_EQ(Count("Initializing WMI motherboard cache (one-time query)..."), 1);
  EXPECT_EQ(Count("Using cached WMI motherboard data (no queries needed)"), 2);
  EXPECT_EQ(first.manufacturer, "Gigabyte");
  EXPECT_EQ(first.product, "Z97X");
  EXPECT_EQ(first.model, "Z97X");
  EXPECT_EQ(first.bios_date, "19/09/2015");
  EXPECT_EQ(first.motherboard_version, "Unknown");
  EXPECT_EQ(first.smbios_major_version, "3");
  EXPECT_EQ(first.smbios_version, "3.4");
  EXPECT_EQ(first.form_factor, "Unknown");

  // With minor "Unknown" the version text stays unset.
  MotherboardBuildState fresh;
  // Without a minor release the version text stays "Unknown".
  bios_.Erase("BiosMinorRelease");
  MotherboardInputs inputs;
  inputs.snapshot = [this] { return snapshot_; };
  EXPECT_EQ(BuildMotherboardInfo(inputs, {management_, bios_, dcim_, thermal_}, fresh).smbios_version,
            "Unknown");
}

TEST_F(MotherboardCollectorTest, BadBiosDateIsKeptAndReportedOnce) {
  // A date that cannot be reordered is kept as read and reported once across two builds.
  bios_.SetString("BIOSReleaseDate", "ab/cd/2021");
  EXPECT_EQ(Build().bios_date, "ab/cd/2021");
  EXPECT_EQ(Build().bios_date, "ab/cd/2021");
  EXPECT_EQ(Count("BIOS date not normalised, kept as read: ab/cd/2021"), 1);
}

TEST_F(MotherboardCollectorTest, VendorAndFallbackSteps) {
  // A Dell board without companion readings: the vendor step contributes,
  // so the fall-back does not run.
  management_.AddRows({{{"Manufacturer", std::string("Dell Inc.")}}});
  // The first DCIM query returns one fan reading at 1800 and the second returns no rows. The fan
  // takes a 3000 max, and the thermal source is never queried.
  dcim_.AddRows({{{"__CLASS", std::string("DCIM_Fan")}, {"Reading", std::int32_t{1800}}}}).AddRows({});
  MotherboardInfo info = Build();
  EXPECT_TRUE(dcm_.load());
  ASSERT_EQ(info.fans.size(), 1u);
  EXPECT_EQ(info.fans[0].max_rpm, 3000);
  EXPECT_TRUE(thermal_.queries().empty());
  EXPECT_EQ(info.data_source, 1);

  // No readings anywhere: the fall-back runs, data source 2, -1.0 temperatures.
  MotherboardBuildState fresh;
  FakeManagementData gigabyte;
  gigabyte.AddRows({{{"Manufacturer", std::string("Gigabyte")}}});
  MotherboardInputs inputs;
  inputs.dcm_available = &dcm_;
  // Another maker's board finds no vendor readings, so the flag drops to false. The thermal
  // fall-back then queries three classes in this order.
  info = BuildMotherboardInfo(inputs, {gigabyte, bios_, dcim_, thermal_}, fresh);
  EXPECT_FALSE(dcm_.load());
  EXPECT_EQ(thermal_.queries(),
            (std::vector<std::string>{"MSAcpi_ThermalZoneTemperature", "Win32_TemperatureProbe", "Win32_Fan"}));
  EXPECT_EQ(info.data_source, 2);
  EXPECT_EQ(info.system_temperature_celsius, -1.0);
}

TEST_F(MotherboardCollectorTest, LinuxSourcesOfTheFixtureTrees) {
  struct Case {
    const char* tree;
    std::vector<std::string> want;  // maker, product, BIOS, date, socket, serial, version, smbios, major, minor
  };
  const Case cases[] = {
      {"desktop-smbios",
       {"Gigabyte Technology Co., Ltd.", "Z97X-Gaming 3", "F8", "20150919000000.000000+000",
        "SOCKET 1150", "Default string", "x.x", "F8", "5", "12"}},
      {"proc-only",
       {"Unknown", "Unknown", "Unknown", "Unknown", "Unknown", "Unknown", "Unknown", "Unknown",
        "Unknown", "Unknown"}},
  };
  for (const Case& c : cases) {
    HostTreeCopy tree(c.tree);
    MotherboardBuildState fresh;
    platform::SmbiosManagementSource management(tree.Root());
    platform::FirmwareBiosValueSource bios(tree.Root());
    platform::UnavailableManagementSource dcim;
    FakeManagementData thermal;
    MotherboardInputs inputs;
    // Default inputs mean no companion client and no snapshot; identity comes only from the SMBIOS
    // and firmware sources over the copied tree.
    const MotherboardInfo info = BuildMotherboardInfo(inputs, {management, bios, dcim, thermal}, fresh);
    EXPECT_EQ((std::vector<std::string>{info.manufacturer, info.product, info.bios_version,
                                        info.bios_date, info.socket, info.motherboard_serial,
                                        info.motherboard_version, info.smbios_version,
                                        info.smbios_major_version, info.smbios_minor_version}),
              c.want)
        << c.tree;
    EXPECT_EQ(info.motherboard_part_number, "Unknown") << c.tree;
  }
  EXPECT_EQ(Count("QueryWMIProperty: No results returned for Win32_BaseBoard.Manufacturer"), 2);

  // A table this run may not read: the connect warning, and the identity
  // from the firmware values.
  HostTreeCopy tree("desktop-smbios");
  FakeManagementData denied;
  // Connect fails, so the identity comes from the firmware values read off the tree.
  denied.SetConnectCode(platform::kManagementAccessDenied);
  platform::FirmwareBiosValueSource bios(tree.Root());
  MotherboardBuildState fresh;
  MotherboardInputs inputs;
  const MotherboardInfo info = BuildMotherboardInfo(inputs, {denied, bios, dcim_, thermal_}, fresh);
  EXPECT_EQ(Count("QueryWMIProperty: ConnectServer failed for Win32_BaseBoard.Product"), 1);
  EXPECT_EQ(info.manufacturer, "Gigabyte Technology Co., Ltd.");
  EXPECT_EQ(info.product, "Z97X-Gaming 3");
  EXPECT_EQ(info.bios_date, "19/09/2015");  // day first from the firmware value
  EXPECT_EQ(info.smbios_version, "F8");

  // A malformed table: identity still from DMI.
  HostTreeCopy cut("desktop-smbios");
  // The DMI table is replaced by a two-byte file. DMI-derived identity survives, but the socket,
  // which needs the table, becomes "Unknown".
  cut.Write("/sys/firmware/dmi/tables/DMI", std::string("\x00\x02", 2));
  platform::SmbiosManagementSource broken(cut.Root());
  platform::FirmwareBiosValueSource broken_bios(cut.Root());
  MotherboardBuildState again;
  const MotherboardInfo partial = BuildMotherboardInfo(inputs, {broken, broken_bios, dcim_, thermal_}, again);
  EXPECT_EQ(partial.product, "Z97X-Gaming 3");
  EXPECT_EQ(partial.socket, "Unknown");
}

}  // namespace
}  // namespace kestrune::hardware::testing
