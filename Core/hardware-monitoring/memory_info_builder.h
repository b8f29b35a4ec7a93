#pragma once

#include "Core/hardware-monitoring/hardware_monitor.h"
#include "Core/hardware-monitoring/memory_info.h"

namespace kestrune::hardware {

// Builds the memory record from four optional sources:
//  - the memory status from <proc>/meminfo under the monitor's host root
//    (MiB = kB >> 10; the page file is RAM plus swap, the kernel's commit
//    limit in strict overcommit mode); data_source 2 when it was read;
//  - the modules the Impl detected once from the firmware's SMBIOS table:
//    list, counts, summary texts, and total_mb = the installed total;
//  - the pool, commit and cache figures of the Impl's PDH monitor
//    (collected once before reading);
//  - the companion's "Memory" load, which replaces the utilisation.
// A null Impl gives the default record. Used and utilisation stay 0 when the
// status cannot be read, also with modules.
//
// Threading: callable from any thread; the PDH monitor is used under one
// process-wide mutex, because it is not safe for concurrent use. The module
// cache is only read.
MemoryInfo GetMemoryInfoFromMonitor(HardwareMonitor::Impl* impl);

}  // namespace kestrune::hardware
