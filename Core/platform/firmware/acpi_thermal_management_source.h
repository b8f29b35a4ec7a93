#pragma once

#include <cstdint>
#include <string_view>

#include "Core/platform/files/host_root.h"
#include "Core/platform/firmware/management_data.h"

namespace kestrune::platform {

// The ACPI thermal zones as management data.
// - "MSAcpi_ThermalZoneTemperature": one row per "acpitz" zone of
//   <sys>/class/thermal, in the zones' numeric order, with
//   CurrentTemperature as a 32-bit integer in tenths of a kelvin,
//   (m + 273199) / 100 for m millidegrees Celsius (the nearest tenth, halves
//   rounded down). A zone whose temperature cannot be read, or lies outside
//   the 32-bit range, gives a row without the property.
// - "Win32_TemperatureProbe" and "Win32_Fan": no rows.
// - any other class fails with 0x80041010.
// Connect always succeeds.
//
// Threading: immutable; safe from any thread.
class AcpiThermalManagementSource final : public ManagementDataSource {
 public:
  explicit AcpiThermalManagementSource(HostRoot root = HostRoot());

  std::uint32_t Connect() override;
  ManagementQueryResult Query(std::string_view class_name) override;

 private:
  HostRoot root_;
};

}  // namespace kestrune::platform
