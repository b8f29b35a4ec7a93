/*
 * Lists thermal zones under the host root and their types once (Scan), then re-reads one zone's
 * temp file on each ReadValues call.
 */
#include "Core/platform/sensors/thermal_zone.h"

#include "Core/platform/files/sysfs.h"

namespace kestrune::platform {
namespace {

constexpr std::string_view kZonePrefix = "thermal_zone";

}  // namespace

ThermalZoneReader::ThermalZoneReader(HostRoot root) : root_(std::move(root)) {}

std::vector<ThermalZone> ThermalZoneReader::Scan() const {
  std::vector<ThermalZone> zones;
  for (const std::string& id : ListFolder(root_.Path("/sys/class/thermal"))) {
    // Only thermal_zoneN entries count; cooling_deviceN and any other entries are skipped here.
    if (id.compare(0, kZonePrefix.size(), kZonePrefix) != 0) continue;
    const auto index = ParseInteger(std::string_view(id).substr(kZonePrefix.size()));
    if (!index || *index < 0) continue;
    ThermalZone zone;
    zone.id = id;
    zone.index = static_cast<int>(*index);
    // A zone whose type cannot be read keeps an empty type.
    zone.type = ReadAttribute(root_.Path("/sys/class/thermal/" + id + "/type")).value_or("");
    zones.push_back(std::move(zone));
  }
  return zones;
}

void ThermalZoneReader::ReadValues(ThermalZone& zone) const {
  const auto raw = ReadIntegerAttribute(root_.Path("/sys/class/thermal/" + zone.id + "/temp"));
  // An unreadable temp clears the previous reading.
  zone.millidegrees = raw ? std::optional<double>(static_cast<double>(*raw)) : std::nullopt;
}

}  // namespace kestrune::platform
