#pragma once

#include "Core/hardware-monitoring/cpu_info.h"
#include "Core/hardware-monitoring/hardware_monitor.h"

namespace kestrune::hardware {

// Builds the CPU record from the monitor's counter and topology layer:
// brand text, core and thread counts, total and per-core load, per-core
// clocks and the base frequency. Cache, socket, signature and power texts
// keep their defaults, and companion readings are not merged yet. A null
// Impl gives the default record; any other gives data_source 1.
//
// Collects the Impl's counter query once and stores this build's readings
// in its last_cpu_usage, last_core_usage and last_core_frequencies.
//
// Threading: callable from any thread; builds are serialised by one
// process-wide mutex, which guards the Impl's last-reading members.
CpuInfo GetCpuInfoFromMonitor(HardwareMonitor::Impl* impl);

}  // namespace kestrune::hardware
