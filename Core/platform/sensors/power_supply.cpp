/*
 * Reads a fixed list of power_supply attributes for each supply under the host root and stores
 * each one found as text in the supply's map; Text and Integer then answer from that map without
 * touching sysfs.
 */
#include "Core/platform/sensors/power_supply.h"

#include "Core/platform/files/sysfs.h"

namespace kestrune::platform {
namespace {

// The only attributes read; a name not listed here never appears in `attributes`.
constexpr const char* kAttributes[] = {
    "type",          "scope",         "status",             "model_name",      "manufacturer",
    "capacity",      "energy_full",   "energy_full_design", "energy_now",      "charge_full",
    "charge_full_design", "charge_now", "voltage_now",      "voltage_min_design", "current_now",
    "power_now",     "temp",          "cycle_count",        "online",          "present",
};

}  // namespace

// The view refers into `attributes`, and ReadValues' clear() invalidates it.
std::optional<std::string_view> PowerSupply::Text(std::string_view key) const {
  const auto it = attributes.find(key);
  if (it == attributes.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::optional<std::int64_t> PowerSupply::Integer(std::string_view key) const {
  const auto text = Text(key);
  if (!text) return std::nullopt;
  return ParseInteger(*text);
}

PowerSupplyReader::PowerSupplyReader(HostRoot root) : root_(std::move(root)) {}

std::vector<PowerSupply> PowerSupplyReader::Scan() const {
  std::vector<PowerSupply> supplies;
  for (const std::string& name : ListFolder(root_.Path("/sys/class/power_supply"))) {
    PowerSupply supply;
    supply.name = name;
    ReadValues(supply);
    supplies.push_back(std::move(supply));
  }
  return supplies;
}

void PowerSupplyReader::ReadValues(PowerSupply& supply) const {
  // Cleared first, so an attribute that has disappeared does not keep its old text.
  supply.attributes.clear();
  const std::string folder = "/sys/class/power_supply/" + supply.name + "/";
  for (const char* attribute : kAttributes) {
    if (auto text = ReadAttribute(root_.Path(folder + attribute))) {
      supply.attributes.emplace(attribute, std::move(*text));
    }
  }
}

}  // namespace kestrune::platform
