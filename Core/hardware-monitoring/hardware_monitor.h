#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Core/hardware-monitoring/cpu_info.h"
#include "Core/hardware-monitoring/disk_info.h"
#include "Core/hardware-monitoring/gpu_info.h"
#include "Core/hardware-monitoring/hardware_monitor_options.h"
#include "Core/hardware-monitoring/memory_info.h"
#include "Core/hardware-monitoring/motherboard_info.h"
#include "Core/hardware-monitoring/network_adapter_info.h"
#include "Core/hardware-monitoring/process-monitoring/process_info.h"

namespace kestrune::hardware {

// What the companion client is doing.
struct LHMStatus {
  bool initializing = false;
  bool ready = false;
  std::string status_text;
};

// The one object through which the rest of the system reads hardware
// state. It owns its Impl, forwards to the inventory builders and the
// process monitor, and drives the sensor cycle: StartSensorCycle makes the
// one companion exchange per collector cycle, and the builders read the
// stored snapshot instead of asking the companion themselves.
//
// Threading: every member may be called from any thread (the collector,
// refresh tasks, gRPC and HTTP threads, the database layer). The companion
// flags are atomics. StartSensorCycle holds the Impl's sensor_cycle_mutex
// for the whole cycle, so cycles never overlap, and replaces the snapshot
// under its snapshot_mutex, which builders hold while they copy it.
// UpdateProcesses is serialised by one process-wide mutex. The process
// views are copied under the process monitor's own mutex. Construction and
// destruction run on the owner's thread and overlap nothing else.
class HardwareMonitor {
 public:
  struct Impl;

  HardwareMonitor();
  explicit HardwareMonitor(HardwareMonitorOptions options);
  ~HardwareMonitor();

  HardwareMonitor(const HardwareMonitor&) = delete;
  HardwareMonitor& operator=(const HardwareMonitor&) = delete;

  // Inventory records, each built afresh and returned by value.
  CpuInfo GetCpuInfo() const;
  GpuInfo GetGpuInfo() const;
  MemoryInfo GetMemoryInfo() const;
  MotherboardInfo GetMotherboardInfo() const;
  // One record per fixed or removable volume; can take seconds.
  std::vector<DiskInfo> GetDiskInfo() const;
  std::vector<NetworkAdapterInfo> GetNetworkAdapters() const;

  LHMStatus GetLHMStatus() const;
  bool IsDcmAvailable() const;
  // `kind` is TopProcessKind of a view (view_ids.h): ranked by GPU for the
  // GPU view, by memory for the memory view, by CPU for anything else.
  std::vector<ProcessInfo> GetTopProcesses(int kind, std::uint64_t count) const;
  std::vector<ProcessInfo> GetTopDiskProcesses(std::uint64_t count) const;
  std::vector<ProcessInfo> GetTopNetworkProcesses(std::uint64_t count) const;
  // How many times the process monitor has rebuilt the views the three
  // lists above are cut from (ProcessMonitor::RefreshCount); 0 without a
  // process monitor.
  std::uint64_t ProcessRefreshCount() const;
  // True when the CPU counter query is open.
  bool IsInitialized() const;

  // One "BATCH:ALL" exchange with the companion, stored as the snapshot.
  // Never throws; does nothing while the companion is not ready.
  void StartSensorCycle();
  // One process-monitor update. Throws std::runtime_error without a process
  // monitor, and passes on the monitor's own exceptions.
  void UpdateProcesses();

  Impl* ImplForTest() const { return pImpl.get(); }

 private:
  std::unique_ptr<Impl> pImpl;
};

}  // namespace kestrune::hardware
