// The four asynchronous cache slots and their section builders.
#include <chrono>
#include <exception>
#include <future>

#include "Bridge/browser/grpc-server/grpc_log.h"
#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Core/hardware-monitoring/hardware_monitor.h"

namespace kestrune::service {
namespace {

// Oldest content the read-through slots serve.
constexpr auto kNetworkMaxAge = std::chrono::milliseconds(950);
constexpr auto kProcessMaxAge = std::chrono::milliseconds(1500);

// Stores a built section in its slot (`mutex` held).
void StoreSlotSection(CachedSnapshot& slot, const TelemetrySnapshot& built,
                      platform::Clock::SteadyTime now) {
  slot.data.CopyFrom(built);
  slot.last_update = now;
  ++slot.stores;
}

}  // namespace

void HardwareMonitorServiceImpl::StartRefreshTask(
    CachedSnapshot& slot, TelemetrySnapshot (HardwareMonitorServiceImpl::*builder)(),
    const char* error_text) {
  std::lock_guard task_lock(slot.task_mutex);
  auto task = std::async(std::launch::async, [this, &slot, builder, error_text] {
    try {
      TelemetrySnapshot built = (this->*builder)();
      std::lock_guard lock(slot.mutex);
      StoreSlotSection(slot, built, clock_.SteadyNow());
    } catch (const std::exception& e) {
      GrpcLog(LogLevel::ERROR, TimestampPrefix() + error_text + e.what());
    } catch (...) {
      // Ends the task; nobody reads the handle's result.
    }
  });
  // Releasing the previous handle waits for a task of this slot that is
  // still running.
  slot.task = std::move(task);
}

void HardwareMonitorServiceImpl::TriggerDiskUpdate() {
  StartRefreshTask(disk_cache_, &HardwareMonitorServiceImpl::CollectDiskSlotTelemetry,
                   "[ERROR] Disk background update failed: ");
}

void HardwareMonitorServiceImpl::TriggerMotherboardUpdate() {
  StartRefreshTask(motherboard_cache_, &HardwareMonitorServiceImpl::CollectMotherboardTelemetry,
                   "[ERROR] Motherboard background update failed: ");
}

void HardwareMonitorServiceImpl::TriggerProcessUpdate() {
  StartRefreshTask(process_cache_, &HardwareMonitorServiceImpl::CollectProcessTelemetry,
                   "[ERROR] Process background update failed: ");
}

void HardwareMonitorServiceImpl::WaitForRefreshTasks() {
  for (CachedSnapshot* slot : {&disk_cache_, &motherboard_cache_, &network_cache_, &process_cache_}) {
    std::lock_guard task_lock(slot->task_mutex);
    if (slot->task.valid()) slot->task.wait();
  }
}

TelemetrySnapshot HardwareMonitorServiceImpl::ReadThrough(
    CachedSnapshot& slot, platform::Clock::Duration max_age,
    TelemetrySnapshot (HardwareMonitorServiceImpl::*builder)()) {
  {
    std::lock_guard lock(slot.mutex);
    if (clock_.SteadyNow() - slot.last_update < max_age) return slot.data;
  }
  // Readers that find the slot old build one at a time, as before, but
  // outside `mutex`: a caller that only asks whether the slot may still be
  // served (ServableStores) does not wait for the build.
  std::lock_guard build(slot.build_mutex);
  {
    std::lock_guard lock(slot.mutex);
    if (clock_.SteadyNow() - slot.last_update < max_age) return slot.data;  // built meanwhile
    slot.rebuilding = true;
  }
  TelemetrySnapshot built;
  try {
    built = (this->*builder)();
  } catch (...) {
    std::lock_guard lock(slot.mutex);
    slot.rebuilding = false;
    throw;
  }
  std::lock_guard lock(slot.mutex);
  slot.rebuilding = false;
  StoreSlotSection(slot, built, clock_.SteadyNow());
  return built;
}

std::uint64_t HardwareMonitorServiceImpl::ServableStores(CachedSnapshot& slot,
                                                         platform::Clock::Duration max_age) {
  std::lock_guard lock(slot.mutex);
  if (slot.stores == 0) return 0;
  if (slot.rebuilding || clock_.SteadyNow() - slot.last_update < max_age) return slot.stores;
  return 0;
}

std::uint64_t HardwareMonitorServiceImpl::ProcessRefreshCount() {
  if (!hardware_monitor_ || ServableStores(process_cache_, kProcessMaxAge) == 0) return 0;
  return hardware_monitor_->ProcessRefreshCount();
}

std::uint64_t HardwareMonitorServiceImpl::NetworkRefreshCount() {
  return ServableStores(network_cache_, kNetworkMaxAge);
}

TelemetrySnapshot HardwareMonitorServiceImpl::GetCachedNetworkTelemetry() {
  return ReadThrough(network_cache_, kNetworkMaxAge,
                     &HardwareMonitorServiceImpl::CollectNetworkTelemetry);
}

TelemetrySnapshot HardwareMonitorServiceImpl::GetCachedProcessTelemetry() {
  return ReadThrough(process_cache_, kProcessMaxAge,
                     &HardwareMonitorServiceImpl::CollectProcessTelemetry);
}

TelemetrySnapshot HardwareMonitorServiceImpl::CollectDiskTelemetry(DiskListWait wait) {
  TelemetrySnapshot snapshot;
  StampNow(snapshot.mutable_timestamp());
  AddStorageTelemetry(&snapshot, GetCachedDiskInfo(wait));
  return snapshot;
}

// Cycles on the detail views show the slot until it is a minute old, so it
// never takes the empty list that stands in while the first enumeration
// runs (the start-up build runs beside the collector's first one).
TelemetrySnapshot HardwareMonitorServiceImpl::CollectDiskSlotTelemetry() {
  return CollectDiskTelemetry(DiskListWait::kForFirstEnumeration);
}

TelemetrySnapshot HardwareMonitorServiceImpl::CollectMotherboardTelemetry() {
  TelemetrySnapshot snapshot;
  StampNow(snapshot.mutable_timestamp());
  PopulateMotherboardTelemetry(&snapshot);
  return snapshot;
}

TelemetrySnapshot HardwareMonitorServiceImpl::CollectNetworkTelemetry() {
  TelemetrySnapshot snapshot;
  PopulateNetworkTelemetry(&snapshot);
  return snapshot;
}

TelemetrySnapshot HardwareMonitorServiceImpl::CollectProcessTelemetry() {
  TelemetrySnapshot snapshot;
  StampNow(snapshot.mutable_timestamp());
  if (hardware_monitor_) hardware_monitor_->UpdateProcesses();
  PopulateMultiViewProcessTelemetry(&snapshot);
  return snapshot;
}

}  // namespace kestrune::service
