#include "Core/platform/cpu/power_capabilities.h"

#include <filesystem>
#include <system_error>

#include "Core/platform/cpu/cpu_topology.h"
#include "Core/platform/base/file_system.h"
#include "Core/platform/files/sysfs.h"

namespace kestrune::platform {
namespace {

constexpr std::size_t kMaxCpuListBytes = 4096;

// The lowest online processor number; 0 when the list is missing.
int FirstOnlineCpu(const HostRoot& root) {
  const auto text = ReadTextFile(root.Path("/sys/devices/system/cpu/online"), kMaxCpuListBytes);
  if (!text) return 0;
  const auto cpus = CpuTopologyReader::ParseCpuList(*text);
  if (!cpus || cpus->empty()) return 0;
  int first = cpus->front();
  for (const int cpu : *cpus) first = cpu < first ? cpu : first;
  return first;
}

}  // namespace

PowerCapabilitiesReader::PowerCapabilitiesReader(HostRoot root) : root_(std::move(root)) {}

std::optional<PowerCapabilities> PowerCapabilitiesReader::Read() const {
  std::error_code ec;
  if (!std::filesystem::is_directory(root_.Path("/sys/devices/system/cpu"), ec)) {
    return std::nullopt;
  }
  const std::string cpufreq =
      "/sys/devices/system/cpu/cpu" + std::to_string(FirstOnlineCpu(root_)) + "/cpufreq";
  PowerCapabilities caps;
  caps.processor_throttle = std::filesystem::is_directory(root_.Path(cpufreq), ec);
  if (!caps.processor_throttle) return caps;
  const auto min_khz = ReadIntegerAttribute(root_.Path(cpufreq + "/cpuinfo_min_freq"));
  const auto max_khz = ReadIntegerAttribute(root_.Path(cpufreq + "/cpuinfo_max_freq"));
  if (min_khz && max_khz && *min_khz >= 0 && *max_khz > 0) {
    // A minimum at or above the maximum is 100 %; below it, the product
    // cannot overflow 64 bits unless the texts are garbage, hence the wide type.
    const auto percent = *min_khz >= *max_khz
                             ? 100
                             : static_cast<int>(static_cast<__int128>(*min_khz) * 100 / *max_khz);
    caps.processor_min_throttle = percent;
  }
  return caps;
}

}  // namespace kestrune::platform
