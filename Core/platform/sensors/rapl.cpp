/*
 * Reads a powercap zone's name and energy counters, and turns two counter readings taken some time
 * apart into mean watts.
 */
#include "Core/platform/sensors/rapl.h"

#include "Core/platform/files/sysfs.h"

namespace kestrune::platform {
namespace {

constexpr double kMicrojoulesPerJoule = 1e6;

// An unreadable or negative counter gives nothing, so the cast never sees a negative value.
std::optional<std::uint64_t> ReadCounter(const std::filesystem::path& path) {
  const auto value = ReadIntegerAttribute(path);
  if (!value || *value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*value);
}

}  // namespace

std::optional<double> RaplPowerWatts(std::uint64_t before_uj, std::uint64_t after_uj,
                                     std::optional<std::uint64_t> max_range_uj, double seconds) {
  // Written as a negation so that NaN is rejected as well.
  if (!(seconds > 0.0)) return std::nullopt;
  std::uint64_t delta = 0;
  if (after_uj >= before_uj) {
    delta = after_uj - before_uj;
  } else {
    if (!max_range_uj || before_uj > *max_range_uj) return std::nullopt;
    delta = (*max_range_uj - before_uj) + after_uj;
  }
  if (max_range_uj && delta > *max_range_uj) return std::nullopt;
  return static_cast<double>(delta) / kMicrojoulesPerJoule / seconds;
}

RaplReader::RaplReader(HostRoot root) : root_(std::move(root)) {}

std::optional<RaplZone> RaplReader::ReadZone(std::string_view id) const {
  const std::string folder = "/sys/class/powercap/" + std::string(id);
  const auto name = ReadAttribute(root_.Path(folder + "/name"));
  // Only the name file decides whether the zone exists; an unreadable counter just leaves its
  // field empty.
  if (!name) return std::nullopt;
  RaplZone zone;
  zone.id = std::string(id);
  zone.name = *name;
  zone.energy_uj = ReadCounter(root_.Path(folder + "/energy_uj"));
  zone.max_energy_range_uj = ReadCounter(root_.Path(folder + "/max_energy_range_uj"));
  return zone;
}

}  // namespace kestrune::platform
