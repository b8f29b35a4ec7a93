#pragma once

#include "Core/hardware-monitoring/hardware_monitor.h"
#include "Core/hardware-monitoring/memory_info.h"

namespace kestrune::hardware {

// Builds the memory record: the memory status from <proc>/meminfo under the
// monitor's host root (MiB = kB >> 10; the commit limit and committed
// memory stand for the page file), the pool, commit and cache figures from
// the Impl's PDH monitor (collected once before reading), and the
// companion's "Memory" load when it reports one. The module list and its
// summary texts keep their defaults. A null Impl gives the default record.
//
// Threading: callable from any thread; the PDH monitor is used under one
// process-wide mutex, because it is not safe for concurrent use.
MemoryInfo GetMemoryInfoFromMonitor(HardwareMonitor::Impl* impl);

}  // namespace kestrune::hardware
