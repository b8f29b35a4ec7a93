#pragma once

#include <optional>
#include <vector>

#include "Core/platform/files/host_root.h"

namespace kestrune::platform {

// Current clock of logical CPUs in MHz: cpufreq scaling_cur_freq (kHz) /
// 1000 for that CPU, else the "cpu MHz" of that processor in <proc>/cpuinfo.
//
// Threading: immutable; safe to share. Every call reads the files anew.
class CpuClockReader {
 public:
  explicit CpuClockReader(HostRoot root = HostRoot());

  // One entry per kernel cpu number in `cpus`, in the same order; nothing
  // for a CPU without either source. <proc>/cpuinfo is read at most once.
  std::vector<std::optional<double>> ReadMhz(const std::vector<int>& cpus) const;

  std::optional<double> ReadMhz(int cpu) const;

 private:
  HostRoot root_;
};

}  // namespace kestrune::platform
