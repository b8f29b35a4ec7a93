/*
 * Forwards tests to the private steps and state of HardwareMonitorServiceImpl, which can only work
 * if the service grants this class friend access. The Populate, Collect, Cached and Trigger
 * methods call the service's own private methods on the service object the peer was built with.
 * The slot readers copy a cache entry or the active view under the same mutex the service keeps
 * for it, so a test never reads a half-written value. The peer holds only a reference, so the
 * service must outlive it.
 */
#pragma once

#include <cstdint>
#include <string>

#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Core/platform/base/clock.h"

namespace kestrune::service {

// Reaches the private steps of the telemetry service from tests.
class HardwareMonitorServiceTestPeer {
 public:
  explicit HardwareMonitorServiceTestPeer(HardwareMonitorServiceImpl& service) : s_(service) {}

  void PopulateCpu(TelemetrySnapshot* out) { s_.PopulateCpuTelemetry(out); }
  void PopulateGpu(TelemetrySnapshot* out) { s_.PopulateGpuTelemetry(out); }
  void PopulateMemory(TelemetrySnapshot* out) { s_.PopulateMemoryTelemetry(out); }
  void PopulateStorage(TelemetrySnapshot* out) { s_.PopulateStorageTelemetry(out); }
  void PopulateMotherboard(TelemetrySnapshot* out) { s_.PopulateMotherboardTelemetry(out); }
  void PopulateNetwork(TelemetrySnapshot* out) { s_.PopulateNetworkTelemetry(out); }
  void PopulateMultiViewProcesses(TelemetrySnapshot* out) { s_.PopulateMultiViewProcessTelemetry(out); }
  void PopulateProcesses(TelemetrySnapshot* out) { s_.PopulateProcessTelemetry(out); }
  TelemetrySnapshot CollectCurrentTelemetry() { return s_.CollectCurrentTelemetry(); }

  TelemetrySnapshot CachedNetwork() { return s_.GetCachedNetworkTelemetry(); }
  TelemetrySnapshot CachedProcesses() { return s_.GetCachedProcessTelemetry(); }
  void TriggerDisk() { s_.TriggerDiskUpdate(); }
  void TriggerMotherboard() { s_.TriggerMotherboardUpdate(); }
  void TriggerProcesses() { s_.TriggerProcessUpdate(); }
  void WaitForTasks() { s_.WaitForRefreshTasks(); }

  // Returns a copy taken under disk_cache_.mutex, so the collector may keep writing the slot once
  // this returns.
  TelemetrySnapshot DiskSlot() {
    std::lock_guard lock(s_.disk_cache_.mutex);
    return s_.disk_cache_.data;
  }
  platform::Clock::SteadyTime DiskSlotTime() {
    std::lock_guard lock(s_.disk_cache_.mutex);
    return s_.disk_cache_.last_update;
  }
  TelemetrySnapshot MotherboardSlot() {
    std::lock_guard lock(s_.motherboard_cache_.mutex);
    return s_.motherboard_cache_.data;
  }
  // Read under view_mutex_, the lock that guards active_view_ inside the service.
  std::int32_t ActiveView() {
    std::lock_guard lock(s_.view_mutex_);
    return s_.active_view_;
  }
  // An atomic load with no lock; the value can change right after it is read.
  bool ServiceRunning() const { return s_.service_running_.load(); }
  // Overwrites the service's process_converter_ with the given function pointer; nothing here
  // restores the old one.
  void SetProcessConverter(void (*converter)(const hardware::ProcessInfo&, ProcessMetrics*)) {
    s_.process_converter_ = converter;
  }

 private:
  // A reference, not a copy: every call reaches the live service.
  HardwareMonitorServiceImpl& s_;
};

}  // namespace kestrune::service
