#include "Core/hardware-monitoring/network/network_process_monitor.h"

namespace kestrune::hardware {

bool NetworkProcessMonitor::Start() { return false; }

NetworkProcessStats NetworkProcessMonitor::GetProcessStats(std::uint32_t /*pid*/) const {
  return {};
}

}  // namespace kestrune::hardware
