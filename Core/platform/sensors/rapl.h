#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Core/platform/files/host_root.h"

namespace kestrune::platform {

// One powercap RAPL zone ("intel-rapl:0" is the first package).
struct RaplZone {
  std::string id;    // "intel-rapl:0"
  std::string name;  // "package-0"
  std::optional<std::uint64_t> energy_uj;            // cumulative, wraps
  std::optional<std::uint64_t> max_energy_range_uj;  // where energy_uj wraps to 0
};

// Mean power in watts between two readings `seconds` apart. The counter
// wraps to 0 after `max_range_uj`; one wrap is allowed. Nothing when no time
// passed, when the counter went back without a known range, or when the
// difference exceeds the range.
std::optional<double> RaplPowerWatts(std::uint64_t before_uj, std::uint64_t after_uj,
                                     std::optional<std::uint64_t> max_range_uj, double seconds);

// Reads <sys>/class/powercap under a host root. energy_uj is readable by
// root only on current kernels.
//
// Threading: immutable; safe to share.
class RaplReader {
 public:
  explicit RaplReader(HostRoot root = HostRoot());

  // Nothing when the zone does not exist.
  std::optional<RaplZone> ReadZone(std::string_view id) const;

 private:
  HostRoot root_;
};

}  // namespace kestrune::platform
