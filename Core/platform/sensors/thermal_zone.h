#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Core/platform/files/host_root.h"

namespace kestrune::platform {

// One ACPI or platform thermal zone.
struct ThermalZone {
  std::string id;    // "thermal_zone0"
  int index = 0;     // 0 for thermal_zone0
  std::string type;  // "acpitz", "x86_pkg_temp", ...
  std::optional<double> millidegrees;  // filled by ReadValues
};

// Scans <sys>/class/thermal under a host root.
//
// Threading: immutable; safe to share.
class ThermalZoneReader {
 public:
  explicit ThermalZoneReader(HostRoot root = HostRoot());

  // Zones in index order, values not yet read. Cooling devices are skipped.
  std::vector<ThermalZone> Scan() const;

  void ReadValues(ThermalZone& zone) const;

 private:
  HostRoot root_;
};

}  // namespace kestrune::platform
