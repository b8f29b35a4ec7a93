/*
 * Answers management-data queries for thermal data by scanning the thermal zones under the host
 * root. Each "acpitz" zone becomes one row, and a zone with a usable reading gets its millidegree
 * value as tenths of a kelvin. The two Win32 classes succeed with no rows, and any other class
 * fails with the invalid-class code.
 */
#include "Core/platform/firmware/acpi_thermal_management_source.h"

#include <limits>

#include "Core/platform/sensors/thermal_zone.h"

namespace kestrune::platform {
namespace {

constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

}  // namespace

AcpiThermalManagementSource::AcpiThermalManagementSource(HostRoot root) : root_(std::move(root)) {}

std::uint32_t AcpiThermalManagementSource::Connect() { return 0; }

ManagementQueryResult AcpiThermalManagementSource::Query(std::string_view class_name) {
  ManagementQueryResult result;
  if (class_name == "Win32_TemperatureProbe" || class_name == "Win32_Fan") return result;
  if (class_name != "MSAcpi_ThermalZoneTemperature") {
    result.code = kManagementInvalidClass;
    return result;
  }
  const ThermalZoneReader reader(root_);
  for (ThermalZone& zone : reader.Scan()) {
    if (zone.type != "acpitz") continue;
    reader.ReadValues(zone);
    ManagementRow row;
    // A missing reading or one outside the 32-bit range fails this test, as does a NaN, since
    // every comparison with it is false. The row then gets no CurrentTemperature, and the cast
    // below never sees a value that cannot fit.
    if (zone.millidegrees && *zone.millidegrees >= static_cast<double>(kInt32Min) &&
        *zone.millidegrees <= static_cast<double>(kInt32Max)) {
      const auto millidegrees = static_cast<std::int64_t>(*zone.millidegrees);
      // Integer division truncates, so 45000 millidegrees gives (45000 + 273199) / 100 = 318199 /
      // 100 = 3181, that is 318.1 K.
      const std::int64_t tenths_kelvin = (millidegrees + 273199) / 100;
      row.emplace_back("CurrentTemperature", static_cast<std::int32_t>(tenths_kelvin));
    }
    // The row is kept even when empty, so there is one row for every acpitz zone, readable or not.
    result.rows.push_back(std::move(row));
  }
  return result;
}

}  // namespace kestrune::platform
