#pragma once

#include "Core/hardware-monitoring/process-monitoring/process_info.h"
#include "telemetry.pb.h"

namespace kestrune::service {

// Fills all 22 fields of `out` from one process row, without clearing it
// first. The three memory fields carry the row's MiB figure times 1024;
// rates are bytes per second divided by 1,048,576.
// Pure; callable from any thread.
void ProcessInfoToProto(const hardware::ProcessInfo& row, ProcessMetrics* out);

// The eight fields of the disk process list: identity, CPU, the three
// memory fields and the sum of the two per-direction disk rates in MiB/s.
void DiskProcessToProto(const hardware::ProcessInfo& row, ProcessMetrics* out);

// The fifteen fields of the network process list: identity, CPU, memory,
// totals, connections, parent and state, and the three rates in megabits
// per second (bytes per second / 125,000).
void NetworkProcessToProto(const hardware::ProcessInfo& row, ProcessMetrics* out);

}  // namespace kestrune::service
