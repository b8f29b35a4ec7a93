#pragma once

#include <optional>

#include "Core/platform/files/host_root.h"

namespace kestrune::platform {

// The processor power capabilities the CPU knowledge asks about.
struct PowerCapabilities {
  // The first online processor has a frequency-scaling (cpufreq) folder.
  bool processor_throttle = false;
  // Its lowest clock as a percentage of its highest (integer division, at
  // most 100); 0 when either clock is unreadable or the highest is 0.
  int processor_min_throttle = 0;
};

// Reads cpufreq under <sys>/devices/system/cpu of a host root.
//
// Threading: immutable; safe to share.
class PowerCapabilitiesReader {
 public:
  explicit PowerCapabilitiesReader(HostRoot root = HostRoot());

  // Nothing only when <sys>/devices/system/cpu cannot be read.
  std::optional<PowerCapabilities> Read() const;

 private:
  HostRoot root_;
};

}  // namespace kestrune::platform
