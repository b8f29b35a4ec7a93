// The stand-in's board sections, parsed by the service's client, through the
// motherboard collector with the Linux identity sources on the same tree.
#include <gtest/gtest.h>

#include <string>

#include "Core/hardware-monitoring/motherboard_monitor.h"
#include "Core/platform/firmware/acpi_thermal_management_source.h"
#include "Core/platform/firmware/bios_values.h"
#include "Core/platform/firmware/smbios_management_source.h"
#include "tests/tools/KestruneLHMService/standin_test_support.h"
#include "tools/KestruneLHMService/section_builders.h"

namespace kestrune::lhm_standin {
namespace {

using hardware::MotherboardInfo;
using testing::HostFixture;
using testing::ParseWithClient;

// Builds the desktop-smbios tree's reply, parses it with the client, and feeds that snapshot to
// BuildMotherboardInfo together with the SMBIOS, firmware BIOS and ACPI thermal sources reading
// the same tree, while the DCIM source stays unavailable.
TEST(MotherboardRoundTripTest, DesktopBoardFromTheStandinAndTheFirmware) {
  HostFixture fixture("desktop-smbios");
  const auto [first, second] = fixture.TwoSamples();
  const hardware::AllSensorData parsed = ParseWithClient(BuildReply(&first, &second));

  const platform::HostRoot root(fixture.root());
  platform::SmbiosManagementSource management(root);
  platform::FirmwareBiosValueSource bios(root);
  platform::UnavailableManagementSource dcim;
  platform::AcpiThermalManagementSource thermal(root);
  hardware::MotherboardBuildState state;
  hardware::MotherboardInputs inputs;
  inputs.lhm_client_present = true;
  // The lambda returns `parsed` by reference capture, which lives for the whole test.
  inputs.snapshot = [&] { return parsed; };
  const MotherboardInfo info =
      hardware::BuildMotherboardInfo(inputs, {management, bios, dcim, thermal}, state);

  EXPECT_EQ(info.manufacturer, "Gigabyte Technology Co., Ltd.");
  EXPECT_EQ(info.product, "Z97X-Gaming 3");
  // The BIOS record's "09/19/2015" in timestamp form.
  EXPECT_EQ(info.bios_date, "20150919000000.000000+000");
  EXPECT_EQ(info.socket, "SOCKET 1150");
  EXPECT_EQ(info.smbios_version, "F8");
  // The management integers answer "Unknown"; the firmware's release bytes
  // fill the numbers.
  EXPECT_EQ(info.smbios_major_version, "5");
  EXPECT_EQ(info.smbios_minor_version, "12");
  // The data source code for this combination of sources.
  EXPECT_EQ(info.data_source, 1);

  // A missing rail adds a failure and yields 0.0, so the remaining checks still run.
  const auto nominal = [&](const std::string& name) {
    for (const auto& v : info.voltage_sensors) {
      if (v.name == name) return v.nominal_voltage;
    }
    ADD_FAILURE() << "no rail " << name;
    return 0.0;
  };
  EXPECT_EQ(nominal("Vcore"), 1.2);
  EXPECT_EQ(nominal("+3.3V"), 3.3);
  EXPECT_EQ(nominal("Voltage #2"), 1.0);

  const hardware::FanSensorInfo* fan2 = nullptr;
  for (const auto& fan : info.fans) {
    if (fan.name == "Fan #2") fan2 = &fan;
  }
  ASSERT_NE(fan2, nullptr);
  EXPECT_EQ(fan2->control_mode, "PWM");
  EXPECT_EQ(fan2->fan_type, "CPU");
  // The half-point tolerance absorbs rounding of the PWM duty when it is scaled to a percentage.
  EXPECT_NEAR(fan2->pwm_percentage, 60.0, 0.5);

  EXPECT_EQ(info.system_temperature_celsius, 34.0);
  EXPECT_EQ(info.pch_temperature_celsius, 44.0);
  EXPECT_EQ(info.chipset_temperature_celsius, 44.0);
}

}  // namespace
}  // namespace kestrune::lhm_standin
