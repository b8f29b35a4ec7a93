#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/platform/files/host_root.h"

namespace kestrune::platform {

// One entry of <sys>/class/power_supply with the attributes the service
// uses, as trimmed text. Units are the kernel's: µWh, µAh, µV, µA, µW,
// tenths of a degree, percent.
struct PowerSupply {
  std::string name;  // "BAT0", "AC", "hidpp_battery_0", ...
  std::map<std::string, std::string, std::less<>> attributes;

  // The attribute's text, or nothing when the supply lacks it.
  std::optional<std::string_view> Text(std::string_view key) const;
  // The attribute as a whole number; nothing when it is missing or not a
  // number (some drivers write "unknown" or an error text).
  std::optional<std::int64_t> Integer(std::string_view key) const;
};

// Reads <sys>/class/power_supply under a host root. Only the attributes
// below are read: on laptops each read of a battery attribute can run
// firmware code.
//
// Threading: immutable; safe to share.
class PowerSupplyReader {
 public:
  explicit PowerSupplyReader(HostRoot root = HostRoot());

  // Every supply, attributes read.
  std::vector<PowerSupply> Scan() const;

  // Re-reads the attributes of `supply`.
  void ReadValues(PowerSupply& supply) const;

 private:
  HostRoot root_;
};

}  // namespace kestrune::platform
