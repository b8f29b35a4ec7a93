#pragma once

#include <cstdint>

#include "Core/hardware-monitoring/network/network_process_stats.h"

namespace kestrune::hardware {

// Per-process network traffic and endpoints. No traffic source is read yet:
// Start reports that the monitor is unavailable, so the process monitor runs
// without one and every network figure stays 0.
//
// Threading: GetProcessStats may be called from any thread.
class NetworkProcessMonitor {
 public:
  NetworkProcessMonitor() = default;
  NetworkProcessMonitor(const NetworkProcessMonitor&) = delete;
  NetworkProcessMonitor& operator=(const NetworkProcessMonitor&) = delete;

  // False: no network source is available.
  bool Start();
  // The figures of process `pid`; all zero for a process it does not know.
  NetworkProcessStats GetProcessStats(std::uint32_t pid) const;
};

}  // namespace kestrune::hardware
