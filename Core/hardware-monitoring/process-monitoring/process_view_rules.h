#pragma once

#include <cstddef>
#include <vector>

#include "Core/hardware-monitoring/process-monitoring/process_info.h"

namespace kestrune::hardware {

// The five sorted views of one set of process rows.
struct ProcessViews {
  std::vector<ProcessInfo> cpu;
  std::vector<ProcessInfo> memory;
  std::vector<ProcessInfo> gpu;
  std::vector<ProcessInfo> disk;
  std::vector<ProcessInfo> network;
};

// Rows the GPU view keeps at most.
inline constexpr std::size_t kGpuViewLimit = 10;

// Files copies of `rows` into the five views ("descending" puts the strictly
// greater key first; rows with equal keys end in no particular order):
//  - CPU: every row, idle and "System interrupts" included, by cpu_percent.
//  - memory: rows other than pid 0, by memory_mb.
//  - GPU: by gpu_memory_mb, then gpu_percent; then only rows using GPU time
//    or memory, cut to kGpuViewLimit.
//  - disk: rows with disk_bytes_per_sec > 0, by that rate.
//  - network: rows with a rate, a total or a connection; by rate, then
//    received + sent totals, then connections.
// A pure function: safe from any thread.
ProcessViews BuildProcessViews(const std::vector<ProcessInfo>& rows);

}  // namespace kestrune::hardware
