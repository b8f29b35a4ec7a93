/*
 * Reads the current clock of logical CPUs in MHz. Each CPU's cpufreq value is tried first, and
 * <proc>/cpuinfo is the fallback, parsed at most once per call and only when some CPU needs it.
 */
#include "Core/platform/cpu/cpu_clock.h"

#include <string>

#include "Core/platform/cpu/cpu_info.h"
#include "Core/platform/files/sysfs.h"

namespace kestrune::platform {
namespace {

constexpr double kKilohertzPerMegahertz = 1000.0;

std::optional<double> ReadScalingKhz(const HostRoot& root, int cpu) {
  const auto khz = ReadIntegerAttribute(
      root.Path("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cpufreq/scaling_cur_freq"));
  // A zero or negative kHz counts as missing, which sends that CPU to the cpuinfo fallback.
  if (!khz || *khz <= 0) return std::nullopt;
  return static_cast<double>(*khz);
}

}  // namespace

CpuClockReader::CpuClockReader(HostRoot root) : root_(std::move(root)) {}

std::vector<std::optional<double>> CpuClockReader::ReadMhz(const std::vector<int>& cpus) const {
  std::vector<std::optional<double>> clocks;
  clocks.reserve(cpus.size());
  // The outer optional records whether a read was attempted. This way a failed cpuinfo read is not
  // repeated for later CPUs.
  std::optional<std::optional<CpuInfoText>> cpuinfo;  // read on first need
  for (int cpu : cpus) {
    if (const auto khz = ReadScalingKhz(root_, cpu)) {
      // For example, 2400000 kHz becomes 2400 MHz.
      clocks.push_back(*khz / kKilohertzPerMegahertz);
      continue;
    }
    if (!cpuinfo) cpuinfo = CpuInfoReader(root_).Read();
    std::optional<double> mhz;
    if (*cpuinfo) {
      if (auto it = (*cpuinfo)->mhz.find(cpu); it != (*cpuinfo)->mhz.end()) mhz = it->second;
    }
    clocks.push_back(mhz);
  }
  return clocks;
}

std::optional<double> CpuClockReader::ReadMhz(int cpu) const { return ReadMhz(std::vector<int>{cpu}).front(); }

}  // namespace kestrune::platform
