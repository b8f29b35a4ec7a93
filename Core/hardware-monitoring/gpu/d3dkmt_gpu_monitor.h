#pragma once

#include <vector>

#include "Core/hardware-monitoring/gpu/gpu_process_info.h"

namespace kestrune::hardware {

// Per-process GPU use. No GPU statistics source is read yet: Initialize
// reports that the monitor is unavailable, so the process monitor runs
// without one and every GPU figure stays 0.
//
// Threading: used only by the process monitor's GPU pass and its owner.
class D3DKMTGpuMonitor {
 public:
  D3DKMTGpuMonitor() = default;
  D3DKMTGpuMonitor(const D3DKMTGpuMonitor&) = delete;
  D3DKMTGpuMonitor& operator=(const D3DKMTGpuMonitor&) = delete;

  // False: no GPU statistics are available.
  bool Initialize();
  // One record per process using a GPU; empty while not initialised.
  std::vector<GpuProcessInfo> GetProcessGpuUsage();
  void Shutdown();
};

}  // namespace kestrune::hardware
