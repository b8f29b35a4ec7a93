#pragma once

#include "Core/hardware-monitoring/cpu_info.h"
#include "Core/hardware-monitoring/hardware_monitor.h"

namespace kestrune::hardware {

// Builds the CPU record on every call: the brand text from the first
// cpuinfo block, core and thread counts from the topology, total and
// per-core load and clocks from the Impl's counters, caches, socket,
// process node, die size and signature from CPUID and the model tables,
// the power features from CPUID and cpufreq, and then the companion's
// temperatures, voltage, package power, load and clock corrections and
// the CPU fan. A null Impl gives the default record; any other gives
// data_source 1.
//
// Collects the Impl's counter query once and stores this build's readings
// in its last_cpu_usage, last_core_usage and last_core_frequencies.
//
// Threading: callable from any thread; builds are serialised by one
// process-wide mutex, which guards the Impl's last-reading members. The
// companion readings are one snapshot copy.
CpuInfo GetCpuInfoFromMonitor(HardwareMonitor::Impl* impl);

}  // namespace kestrune::hardware
