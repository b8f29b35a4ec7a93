#pragma once

#include <cstdint>

namespace kestrune::hardware {

// The views of the user interface by number: the number a client selects a
// view with, and the one the telemetry stream is built for. The CPU, GPU and
// memory views show the process monitor's rankings by those figures.
//
// Threading: constants only.
inline constexpr std::int32_t kDashboardView = 0;
inline constexpr std::int32_t kCpuView = 1;
inline constexpr std::int32_t kGpuView = 2;
inline constexpr std::int32_t kMemoryView = 3;
inline constexpr std::int32_t kNetworkView = 4;
inline constexpr std::int32_t kDiskView = 5;
inline constexpr std::int32_t kMotherboardView = 6;
inline constexpr std::int32_t kViewCount = 7;

// The ranking HardwareMonitor::GetTopProcesses takes for the CPU, GPU and
// memory views: the views counted from the CPU view, so 0, 1 and 2.
constexpr int TopProcessKind(std::int32_t view) { return view - kCpuView; }

}  // namespace kestrune::hardware
