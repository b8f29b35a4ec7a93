#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "Core/hardware-monitoring/cpu_info.h"
#include "Core/hardware-monitoring/disk_info.h"
#include "Core/hardware-monitoring/gpu_info.h"
#include "Core/hardware-monitoring/hardware_monitor.h"
#include "Core/hardware-monitoring/memory_info.h"
#include "Core/hardware-monitoring/motherboard_info.h"
#include "Core/hardware-monitoring/network_adapter_info.h"
#include "Core/hardware-monitoring/process-monitoring/process_info.h"

namespace kestrune::testing {

// The test double of the hardware facade. It is a link-time substitute: the
// library kestrune_fake_hardware_monitor defines every member of
// kestrune::hardware::HardwareMonitor (the real header) and
// kestrune::hardware::ResetDiskPerformanceBaselines, and a test binary links
// it instead of kestrune_hardware_monitoring. Every HardwareMonitor
// answers from the one process-wide scenario below, counts its calls and
// runs an optional hook per operation first; a hook can throw (injected
// failures), block on a Gate (latched calls) or move a fake clock (slow
// calls).
//
// Threading: every member may be called from any thread. mutex_ guards the
// scenario and the hooks; calls are counted with atomics; hooks run without
// the lock held, so they may block.
class FakeHardwareMonitor {
 public:
  enum class Op : std::size_t {
    Construct,
    IsInitialized,
    StartSensorCycle,
    UpdateProcesses,
    GetCpuInfo,
    GetGpuInfo,
    GetMemoryInfo,
    GetMotherboardInfo,
    GetDiskInfo,
    GetNetworkAdapters,
    GetTopProcesses,
    GetTopDiskProcesses,
    GetTopNetworkProcesses,
    ProcessRefreshCount,
    ResetDiskPerformanceBaselines,
    GetLHMStatus,
    IsDcmAvailable,
    Count,
  };

  // What every facade answers.
  struct Scenario {
    bool initialized = true;
    hardware::LHMStatus lhm_status;
    bool dcm_available = false;
    hardware::CpuInfo cpu;
    hardware::GpuInfo gpu;
    hardware::MemoryInfo memory;
    hardware::MotherboardInfo motherboard;
    std::vector<hardware::DiskInfo> disks;
    std::vector<hardware::NetworkAdapterInfo> adapters;
    // The five sorted process views.
    std::vector<hardware::ProcessInfo> cpu_view;
    std::vector<hardware::ProcessInfo> gpu_view;
    std::vector<hardware::ProcessInfo> memory_view;
    std::vector<hardware::ProcessInfo> disk_view;
    std::vector<hardware::ProcessInfo> network_view;
    // What ProcessRefreshCount answers; every UpdateProcesses that returns
    // raises it, as a real update swaps in new views.
    std::uint64_t process_refreshes = 0;
  };

  using Hook = std::function<void()>;

  static FakeHardwareMonitor& Instance();

  // Back to the default scenario, no hooks, zero counts.
  void Reset();
  // Changes the scenario under the lock.
  void Update(const std::function<void(Scenario&)>& change);
  Scenario Get() const;

  // Runs before the operation answers; empty removes it.
  void SetHook(Op op, Hook hook);
  int Calls(Op op) const;

  // Used by the substitute facade.
  void Enter(Op op) const;

 private:
  FakeHardwareMonitor() = default;

  mutable std::mutex mutex_;
  Scenario scenario_;                                            // guarded by mutex_
  std::array<Hook, static_cast<std::size_t>(Op::Count)> hooks_;  // guarded by mutex_
  mutable std::array<std::atomic<int>, static_cast<std::size_t>(Op::Count)> calls_{};
};

// A gate that holds every caller of Wait until Open; counts who waits.
//
// Threading: every member may be called from any thread.
class Gate {
 public:
  void Wait();
  void Open();
  // Waits in real time until `count` callers are held (or were held).
  bool WaitForArrivals(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  int Arrivals() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;  // guarded by mutex_
  int arrivals_ = 0;   // guarded by mutex_
};

}  // namespace kestrune::testing
