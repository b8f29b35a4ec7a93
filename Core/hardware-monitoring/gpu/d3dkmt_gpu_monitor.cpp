#include "Core/hardware-monitoring/gpu/d3dkmt_gpu_monitor.h"

namespace kestrune::hardware {

bool D3DKMTGpuMonitor::Initialize() { return false; }

std::vector<GpuProcessInfo> D3DKMTGpuMonitor::GetProcessGpuUsage() { return {}; }

void D3DKMTGpuMonitor::Shutdown() {}

}  // namespace kestrune::hardware
