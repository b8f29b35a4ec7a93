#pragma once

#include <functional>
#include <memory>
#include <stop_token>

#include "Core/platform/base/clock.h"
#include "Core/platform/cpu/cpuid.h"
#include "Core/platform/files/host_root.h"
#include "Core/platform/firmware/management_data.h"
#include "LHMService/integration/ilhm_wrapper.h"

namespace kestrune::platform {
class BiosValueSource;
}  // namespace kestrune::platform

namespace kestrune::hardware {

class StorageState;
class NetworkMonitor;

// How a HardwareMonitor is built. The defaults are the service's; tests
// point the counters at a fixture tree, inject a clock and a companion
// client, and can leave the process samplers out.
struct HardwareMonitorOptions {
  // Root of the files the monitor's readers use: the CPU counters, cpuinfo,
  // cpufreq, meminfo, the DRM devices and the SMBIOS table.
  platform::HostRoot host_root = platform::HostRoot::FromEnvironment();
  // Times the counter priming, the companion refresh and the log stamps.
  // Must outlive the monitor.
  const platform::Clock* clock = &platform::SystemClock();
  // Makes the companion client on the start thread; the token is stopped
  // when the monitor is destroyed. Empty: CreateLHMWrapper.
  std::function<std::unique_ptr<ILHMWrapper>(std::stop_token)> create_lhm_wrapper;
  // The processor identification the CPU knowledge reads. Must outlive the
  // monitor.
  const platform::CpuidSource* cpuid = &platform::SystemCpuid();
  // Where the memory modules are listed. Empty: the SMBIOS table under
  // host_root.
  std::shared_ptr<platform::ManagementDataSource> management_data;
  // The board's firmware values. Empty: DMI and the SMBIOS table under
  // host_root.
  std::shared_ptr<platform::BiosValueSource> bios_values;
  // The vendor sensor namespace. Empty: a source that never connects.
  std::shared_ptr<platform::ManagementDataSource> dcim_data;
  // The fall-back board temperatures. Empty: the ACPI thermal zones under
  // host_root.
  std::shared_ptr<platform::ManagementDataSource> thermal_data;
  // Whether to create the PDH sampler, the process monitor and the network
  // monitor.
  bool create_samplers = true;
  // The storage inventory's state and seams; null for the process-wide
  // one. Must outlive the monitor.
  StorageState* storage_state = nullptr;
  // Makes the network monitor; given, it is used even without
  // create_samplers. Empty: the real one on host_root and clock.
  std::function<std::unique_ptr<NetworkMonitor>()> create_network_monitor;
};

}  // namespace kestrune::hardware
