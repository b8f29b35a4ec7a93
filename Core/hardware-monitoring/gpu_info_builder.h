#pragma once

#include <string>
#include <string_view>

#include "Core/hardware-monitoring/gpu_info.h"
#include "Core/hardware-monitoring/hardware_monitor.h"
#include "Core/platform/files/host_root.h"

namespace kestrune::hardware {

// Builds the GPU record from the GPU list of the Impl's last companion
// snapshot, fills gaps from the model tables and adds the driver text of
// the DRM devices. Without a companion client or GPU readings: the
// not-detected record ("GPU Not Detected", data_source 0). A null Impl
// gives the default record.
//
// Threading: callable from any thread. The snapshot is one copy; the
// Impl's two running maxima are raised under one process-wide mutex.
GpuInfo GetGpuInfoFromMonitor(HardwareMonitor::Impl* impl);

// The display driver text for a vendor word ("NVIDIA", "AMD", "Intel" or
// empty) from the DRM cards card0..card9 under `root`: "<provider>
// <driver> <version>", the provider cut at " Corporation"; the version
// alone for a card whose provider is unknown; else "<word> Driver (version
// not detected)", or "Unknown Driver" for an empty word.
std::string ReadGpuDriverInfo(std::string_view vendor_word, const platform::HostRoot& root);

}  // namespace kestrune::hardware
