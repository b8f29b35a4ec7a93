#pragma once

#include <span>

#include "Core/platform/counters/perf_counter_source.h"

namespace kestrune::platform {

// The memory and system counters and their sources under the host root:
//
//   "\Memory\Page Faults/sec"             Δpgfault/Δt                  (vmstat)
//   "\Memory\Cache Faults/sec"            Δ(pgfault − pgmajfault)/Δt   (vmstat)
//   "\Memory\Page Reads/sec"              Δpgmajfault/Δt               (vmstat)
//   "\Memory\Page Writes/sec"             Δpswpout/Δt                  (vmstat)
//   "\Memory\Standby Cache Core Bytes"    Inactive(file)               (meminfo, bytes)
//   "\Memory\Modified Page List Bytes"    Dirty + Writeback            (meminfo, bytes)
//   "\Memory\Available MBytes"            MemAvailable / 1024, whole   (meminfo)
//   "\Memory\Committed Bytes"             Committed_AS                 (meminfo, bytes)
//   "\Memory\Commit Limit"                CommitLimit                  (meminfo, bytes)
//   "\Memory\Pool Paged Bytes"            SReclaimable                 (meminfo, bytes)
//   "\Memory\Pool Nonpaged Bytes"         SUnreclaim + KernelStack     (meminfo, bytes)
//   "\Process(_Total)\Handle Count"       first field of sys/fs/file-nr
//   "\Process(_Total)\Thread Count"       the number after "/" in loadavg
//   "\System\Context Switches/sec"        Δctxt/Δt                     (stat)
//   "\Processor(_Total)\% Interrupt Time"  Δirq/Δtotal × 100            (stat, cpu line)
//   "\Processor(_Total)\% DPC Time"        Δsoftirq/Δtotal × 100
//   "\Processor(_Total)\% Privileged Time" Δ(system + irq + softirq)/Δtotal × 100
//                                          (interrupt and DPC time count as privileged)
//
// total is user + nice + system + idle + iowait + irq + softirq + steal.
// "\System\System Calls/sec" has no source on Linux and names no counter.
//
// A counter is added only when its file and keys exist at that moment. Each
// collection reads every file once and keeps its values with the clock's
// time; levels come from the last collection, rates and percentages compare
// the last two and are unavailable before the second collection or when no
// time (or no processor tick) passed between them.
std::span<const PerfCounterDefinition> SystemPerfCounterDefinitions();

}  // namespace kestrune::platform
