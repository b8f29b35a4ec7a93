#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <stop_token>
#include <thread>
#include <vector>

#include "Core/hardware-monitoring/hardware_monitor.h"
#include "Core/hardware-monitoring/memory_info.h"
#include "Core/hardware-monitoring/network/network_monitor.h"
#include "Core/hardware-monitoring/pdh_monitor.h"
#include "Core/hardware-monitoring/process-monitoring/process_monitor.h"
#include "Core/platform/counters/perf_counter_query.h"
#include "LHMService/integration/ilhm_wrapper.h"
#include "LHMService/integration/lhm_sensor_data.h"

namespace kestrune::hardware {

// All state of the hardware monitor: the CPU counters, the companion client
// and the thread that starts it, the process samplers, the snapshot of the
// last sensor cycle and what the inventory builders keep between calls. The
// builders are free functions that take the Impl and use its members
// directly.
//
// Threading:
//  - Construction and destruction run on the owner's thread.
//  - lhm_init_thread (a joinable jthread) runs StartLHMService. It alone
//    writes lhm_wrapper, before it publishes lhm_ready; afterwards only the
//    destructor touches the pointer, after joining the thread. Other threads
//    ask whether a client exists through lhm_client_present, never through
//    the pointer.
//  - lhm_initializing, lhm_ready, lhm_client_present and dcm_available are
//    sequentially consistent atomics; lhm_ready is cleared by exchange.
//  - sensor_cycle_mutex is held for a whole sensor cycle; snapshot_mutex
//    guards sensor_snapshot (taken inside sensor_cycle_mutex, never the
//    other way round).
//  - pdh_query and network_monitor lock themselves; the counter handles and core_count are written
//    only during construction.
//  - The CPU and GPU builders own last_* and gpu_*_max, each under its own
//    process-wide mutex.
//  - cached_memory, cached_total_mb and cached_memory_valid are written by
//    the constructor only.
// The module part of a MemoryInfo, detected once when the Impl is built.
struct CachedMemoryInfo {
  std::vector<MemoryModuleInfo> modules;
  std::int32_t module_count = 0;
  std::int32_t bank_count = 0;
  std::string memory_type = "Unknown";
  std::string memory_speed = "Unknown";
  std::string memory_manufacturer = "Unknown";
  std::string memory_form_factor = "Unknown";

  // The module part of `info`.
  static CachedMemoryInfo From(const MemoryInfo& info);
  // Writes the module part into `info`.
  void ApplyTo(MemoryInfo& info) const;
};

struct HardwareMonitor::Impl {
  explicit Impl(HardwareMonitorOptions options = {});
  ~Impl();

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Opens the CPU counter query and adds its counters.
  void InitializePDH();
  // Lists the memory modules once, through a detector over
  // options.management_data (by default the SMBIOS table under host_root).
  // A detector exception leaves this function.
  void InitializeCachedMemoryInfo();
  // Starts the companion start thread, once.
  void InitializeLHMAsync();
  // Creates and starts the companion client (the start thread's work).
  void StartLHMService(std::stop_token stop_token);
  // Refreshes the client at most every 500 ms.
  void UpdateLHMData();
  // A copy of the last sensor cycle's readings.
  AllSensorData GetCachedSensorData() const;
  // The counter's formatted value; 0.0 for a null handle or an error.
  static double ReadPdhDouble(platform::PerfCounterQuery::Handle counter);

  const HardwareMonitorOptions options;

  std::unique_ptr<platform::PerfCounterQuery> pdh_query;
  platform::PerfCounterQuery::Handle cpu_total_counter = nullptr;
  std::vector<platform::PerfCounterQuery::Handle> core_counters;
  std::vector<platform::PerfCounterQuery::Handle> core_freq_counters;
  std::int32_t core_count = 0;
  std::unique_ptr<ILHMWrapper> lhm_wrapper;
  std::atomic<bool> lhm_client_present{false};  // lhm_wrapper holds a client
  std::atomic<bool> lhm_initializing{false};
  std::atomic<bool> lhm_ready{false};
  platform::Clock::SteadyTime last_lhm_update{};
  std::mutex sensor_cycle_mutex;
  mutable std::mutex snapshot_mutex;
  // Declared after everything the start thread uses, so that even an
  // unwinding constructor joins it before those members go.
  std::jthread lhm_init_thread;
  std::unique_ptr<ProcessMonitor> process_monitor;
  std::unique_ptr<PDHMonitor> pdh_monitor;
  std::unique_ptr<NetworkMonitor> network_monitor;
  double last_cpu_usage = 0.0;
  std::vector<double> last_core_usage;
  std::vector<double> last_core_frequencies;
  AllSensorData sensor_snapshot;  // guarded by snapshot_mutex
  double gpu_bus_load_max = 0.0;
  double gpu_video_load_max = 0.0;
  // Written once during construction, only read afterwards.
  CachedMemoryInfo cached_memory;
  std::int32_t cached_total_mb = 0;
  bool cached_memory_valid = false;
  std::atomic<bool> dcm_available{false};

 private:
  // The body of the start thread; never lets an exception out.
  void RunLHMStart(std::stop_token stop_token);
};

}  // namespace kestrune::hardware
