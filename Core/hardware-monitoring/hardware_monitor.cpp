/*
 * Acts as the public front of the hardware service over a private Impl. Each Get* method hands the
 * raw Impl pointer to a per-domain builder, or reads the network or process monitor the Impl owns.
 * StartSensorCycle fetches one companion snapshot and stores it in the Impl, where the builders
 * read it. The sensor readings they return are therefore only as fresh as the last cycle.
 * UpdateProcesses drives the process monitor under a mutex shared by all monitors. Companion
 * health lives in the Impl's atomics: lhm_ready is cleared here on a disconnect or exception, and
 * GetLHMStatus reports it.
 */
#include "Core/hardware-monitoring/hardware_monitor.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Core/hardware-monitoring/cpu_info_builder.h"
#include "Core/hardware-monitoring/gpu_info_builder.h"
#include "Core/hardware-monitoring/disk_info_builder.h"
#include "Core/hardware-monitoring/hardware_monitor_impl.h"
#include "Core/hardware-monitoring/memory_info_builder.h"
#include "Core/hardware-monitoring/motherboard_monitor.h"
#include "Core/hardware-monitoring/process-monitoring/view_ids.h"
#include "Core/shared-utils/logger.h"

namespace kestrune::hardware {
namespace {

// The cycle log shows the steady clock's milliseconds modulo this.
constexpr std::int64_t kCycleStampModulus = 10000;

// Counts the sensor cycles that reached the companion, for the log only.
std::atomic<std::int32_t> g_lhm_call_count{0};
// Serialises UpdateProcesses across all monitors.
std::mutex g_update_processes_mutex;

void LogMonitor(LogLevel level, std::string_view message,
         std::source_location location = std::source_location::current()) {
  Logger::Instance().Log(LogCategory::sensors, level, message, location);
}

}  // namespace

HardwareMonitor::HardwareMonitor() : HardwareMonitor(HardwareMonitorOptions{}) {}

// Failures are logged and rethrown, so a caller never receives a monitor whose Impl failed to
// build.
HardwareMonitor::HardwareMonitor(HardwareMonitorOptions options) {
  LogMonitor(LogLevel::DEBUG, "[DEBUG] HardwareMonitor constructor called");
  try {
    pImpl = std::make_unique<Impl>(std::move(options));
    LogMonitor(LogLevel::DEBUG, "[DEBUG] HardwareMonitor::Impl created successfully");
  } catch (const std::exception& error) {
    LogMonitor(LogLevel::ERROR, std::string("[FATAL] Failed to create HardwareMonitor::Impl: ") + error.what());
    throw;
  } catch (...) {
    LogMonitor(LogLevel::ERROR, "[FATAL] Failed to create HardwareMonitor::Impl: Unknown error");
    throw;
  }
}

HardwareMonitor::~HardwareMonitor() = default;

// The builders handle a null Impl themselves.
CpuInfo HardwareMonitor::GetCpuInfo() const { return GetCpuInfoFromMonitor(pImpl.get()); }

GpuInfo HardwareMonitor::GetGpuInfo() const { return GetGpuInfoFromMonitor(pImpl.get()); }

MemoryInfo HardwareMonitor::GetMemoryInfo() const { return GetMemoryInfoFromMonitor(pImpl.get()); }

MotherboardInfo HardwareMonitor::GetMotherboardInfo() const {
  return GetMotherboardInfoFromMonitor(pImpl.get());
}

std::vector<DiskInfo> HardwareMonitor::GetDiskInfo() const { return GetDiskInfoFromMonitor(pImpl.get()); }

std::vector<NetworkAdapterInfo> HardwareMonitor::GetNetworkAdapters() const {
  if (!pImpl || !pImpl->network_monitor) return {};
  // Each call refreshes the adapter counters before reading them, so calls also advance the
  // network monitor's state.
  pImpl->network_monitor->UpdateStats();
  std::vector<NetworkAdapterInfo> adapters;
  for (const AdapterRecord& record : pImpl->network_monitor->GetAdapters()) {
    adapters.push_back(ToNetworkAdapterInfo(record));
  }
  return adapters;
}

LHMStatus HardwareMonitor::GetLHMStatus() const {
  LHMStatus status;
  status.status_text = "Not initialized";
  if (!pImpl) return status;
  status.initializing = pImpl->lhm_initializing.load();
  status.ready = pImpl->lhm_ready.load();
  // Ready takes precedence over initializing; with neither set, the text reports the fallback.
  if (status.ready) {
    status.status_text = "LibreHardwareMonitor ready";
  } else if (status.initializing) {
    status.status_text = "LibreHardwareMonitor initializing...";
  } else {
    status.status_text = "LibreHardwareMonitor not available (PDH fallback active)";
  }
  return status;
}

bool HardwareMonitor::IsDcmAvailable() const { return pImpl && pImpl->dcm_available.load(); }

std::vector<ProcessInfo> HardwareMonitor::GetTopProcesses(int kind, std::uint64_t count) const {
  const auto& monitor = pImpl->process_monitor;
  if (!monitor) return {};
  if (kind == TopProcessKind(kGpuView)) return monitor->GetTopByGpu(count);
  if (kind == TopProcessKind(kMemoryView)) return monitor->GetTopByMemory(count);
  // Any kind other than the GPU and memory views falls through to CPU order.
  return monitor->GetTopByCpu(count);
}

std::vector<ProcessInfo> HardwareMonitor::GetTopDiskProcesses(std::uint64_t count) const {
  if (!pImpl->process_monitor) return {};
  return pImpl->process_monitor->GetTopByDisk(count);
}

std::vector<ProcessInfo> HardwareMonitor::GetTopNetworkProcesses(std::uint64_t count) const {
  if (!pImpl->process_monitor) return {};
  return pImpl->process_monitor->GetTopByNetwork(count);
}

std::uint64_t HardwareMonitor::ProcessRefreshCount() const {
  if (!pImpl->process_monitor) return 0;
  return pImpl->process_monitor->RefreshCount();
}

// True once the Impl holds a PDH query handle.
bool HardwareMonitor::IsInitialized() const { return pImpl->pdh_query != nullptr; }

void HardwareMonitor::StartSensorCycle() {
  if (!pImpl) return;
  Impl& impl = *pImpl;
  // One exchange at a time: the companion has a single connection, and a
  // second caller makes its own exchange once this one is stored.
  std::lock_guard cycle(impl.sensor_cycle_mutex);
  // Checked under the cycle lock, so a cycle that cleared lhm_ready stops the callers waiting
  // behind it.
  if (!impl.lhm_ready.load() || !impl.lhm_client_present.load()) return;

  const std::int32_t call = ++g_lhm_call_count;
  // The stamp is steady-clock milliseconds modulo 10,000, so 123,456,789 ms logs as 6,789.
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          impl.options.clock->SteadyNow().time_since_epoch())
                          .count() %
                      kCycleStampModulus;
  LogMonitor(LogLevel::DEBUG, "[LHM CALL #" + std::to_string(call) +
                           "] Calling LibreHardwareMonitor::GetAllSensors() at " +
                           std::to_string(now_ms) + "ms");
  try {
    impl.lhm_wrapper->Refresh();
    AllSensorData fresh = impl.lhm_wrapper->GetAllSensors();
    {
      // The snapshot has its own mutex, so readers wait only for the move, not for the companion
      // exchange.
      std::lock_guard snapshot(impl.snapshot_mutex);
      impl.sensor_snapshot = std::move(fresh);
    }
    LogMonitor(LogLevel::DEBUG, "[SENSOR CYCLE] Fetched fresh data ONCE for distribution");

    // A broken or hung pipe yields empty lists without an exception; the
    // client never reconnects, so stop calling it and report the fallback.
    if (!impl.lhm_wrapper->IsConnected() && impl.lhm_ready.exchange(false)) {
      LogMonitor(LogLevel::WARN, "[LHM] Companion pipe disconnected; disabling LHM temporarily");
    }
  } catch (const std::exception& error) {
    LogMonitor(LogLevel::WARN, std::string("[LHM] Exception during StartSensorCycle: ") + error.what() +
                            "; disabling LHM temporarily");
    // If Refresh or GetAllSensors throws, the stored snapshot keeps the last good data, and later
    // cycles return early.
    impl.lhm_ready.exchange(false);
  } catch (...) {
    LogMonitor(LogLevel::WARN, "[LHM] Unknown exception during StartSensorCycle; disabling LHM temporarily");
    impl.lhm_ready.exchange(false);
  }
}

void HardwareMonitor::UpdateProcesses() {
  // One process-wide lock, so even two monitors never update processes at the same time.
  std::lock_guard lock(g_update_processes_mutex);
  if (pImpl && pImpl->process_monitor) {
    try {
      pImpl->process_monitor->Update();
    } catch (const std::exception& error) {
      LogMonitor(LogLevel::ERROR,
          std::string("[HardwareMonitor] ERROR in process_monitor->Update(): ") + error.what());
      throw;
    } catch (...) {
      LogMonitor(LogLevel::ERROR, "[HardwareMonitor] ERROR: Unknown exception in process_monitor->Update()");
      throw;
    }
    return;
  }
  LogMonitor(LogLevel::DEBUG, "[HardwareMonitor] pImpl or process_monitor is null!");
  // A missing Impl or process monitor is an error for the caller, unlike the getters, which return
  // empty results.
  throw std::runtime_error("Hardware monitor or process monitor is null");
}

}  // namespace kestrune::hardware
