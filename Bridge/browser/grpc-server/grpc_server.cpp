// The telemetry service object: construction, start and stop, the published
// snapshot, the disk inventory cache and the active view.
#include "Bridge/browser/grpc-server/grpc_server.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>

#include "Bridge/browser/grpc-server/grpc_log.h"
#include "Bridge/browser/grpc-server/log_crash.h"
#include "Bridge/browser/grpc-server/process_info_to_proto.h"
#include "Bridge/browser/grpc-server/view_names.h"
#include "Core/database/db_operations_handler.h"
#include "Core/hardware-monitoring/disk_performance_counters.h"
#include "Core/hardware-monitoring/hardware_monitor.h"
#include "Core/hardware-monitoring/process-monitoring/view_ids.h"

namespace kestrune::service {
namespace {

using std::chrono::milliseconds;

// A disk inventory younger than this is served from the cache.
constexpr auto kDiskInfoMaxAge = std::chrono::seconds(20);
// RefreshDiskDataWithReset back-dates the cache by this much.
constexpr auto kDiskInfoInvalidation = std::chrono::seconds(3600);
// Disk collections longer than these are reported.
constexpr std::int64_t kDiskCollectionWarnMs = 300;
constexpr std::int64_t kDiskCollectionErrorMs = 3000;
// A copy of the published snapshot that takes this long is reported.
constexpr auto kSlowCopy = milliseconds(6);

// 100-ns ticks since 1970, the resolution of the snapshot stamps.
using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;

std::int64_t WholeMs(platform::Clock::Duration d) {
  return std::chrono::duration_cast<milliseconds>(d).count();
}

}  // namespace

HardwareMonitorServiceImpl::HardwareMonitorServiceImpl(const platform::Clock& clock)
    : clock_(clock), process_converter_(&ProcessInfoToProto), start_time_(clock.SteadyNow()) {
  GrpcLog(LogLevel::DEBUG, "[DEBUG] HardwareMonitorServiceImpl constructor called");
  try {
    GrpcLog(LogLevel::DEBUG, "[DEBUG] Creating HardwareMonitor...");
    hardware_monitor_ = std::make_unique<hardware::HardwareMonitor>();
    GrpcLog(LogLevel::DEBUG, "[DEBUG] HardwareMonitor created successfully");
  } catch (const std::exception& e) {
    GrpcLog(LogLevel::ERROR,
            TimestampPrefix() + "Failed to create hardware monitor: " + e.what());
    throw;
  }
}

HardwareMonitorServiceImpl::~HardwareMonitorServiceImpl() {
  try {
    Shutdown();
  } catch (...) {
    // Only a stop from the collector thread itself can fail here; the
    // collector then ends on its own once it sees the cleared flag.
  }
  // The refresh tasks use the facade: wait for the last one of every slot
  // before any member goes.
  WaitForRefreshTasks();
  // The database's alert capture must not reach the facade once it is gone.
  Kestrune::Database::DbOperationsHandler::GetInstance().ClearHardwareMonitor(
      hardware_monitor_.get());
}

bool HardwareMonitorServiceImpl::Initialize() {
  std::lock_guard lifecycle(lifecycle_mutex_);
  // A retried start must not start a second collector over a running one.
  if (collector_thread_.joinable()) return true;

  const auto t0 = clock_.SteadyNow();
  try {
    GrpcLog(LogLevel::DEBUG, "[STARTUP] Initializing hardware monitor...");
    Kestrune::Database::DbOperationsHandler::GetInstance().SetHardwareMonitor(
        hardware_monitor_.get());

    if (hardware_monitor_ && hardware_monitor_->IsInitialized()) {
      GrpcLog(LogLevel::DEBUG, "[DEBUG] Hardware monitor ready for CHE integration");
      GrpcLog(LogLevel::DEBUG, fmt::format("[STARTUP] Hardware monitor initialized in {}ms",
                                           WholeMs(clock_.SteadyNow() - t0)));
      GrpcLog(LogLevel::DEBUG, "[STARTUP] Starting background cache initialization...");
      TriggerDiskUpdate();
      TriggerMotherboardUpdate();

      service_running_ = true;
      collector_running_ = true;
      try {
        collector_thread_ = std::thread(&HardwareMonitorServiceImpl::BackgroundCollector, this);
      } catch (...) {
        service_running_ = false;
        collector_running_ = false;
        throw;
      }
      GrpcLog(LogLevel::DEBUG, "[BACKGROUND] Sensor collection thread started");
      GrpcLog(LogLevel::DEBUG, fmt::format("[STARTUP] Service initialization completed in {}ms",
                                           WholeMs(clock_.SteadyNow() - t0)));
      return true;
    }

    LogCrash("Failed to initialize hardware monitor");
    GrpcLog(LogLevel::ERROR, TimestampPrefix() + "Failed to initialize hardware monitor");
    return false;
  } catch (const std::exception& e) {
    LogCrash("Exception during hardware monitor initialization", &e);
    GrpcLog(LogLevel::ERROR, TimestampPrefix() +
                                 "Exception during hardware monitor initialization: " + e.what());
    return false;
  } catch (...) {
    LogCrash("Unknown exception during hardware monitor initialization");
    GrpcLog(LogLevel::ERROR,
            TimestampPrefix() + "Unknown exception during hardware monitor initialization");
    return false;
  }
}

void HardwareMonitorServiceImpl::Shutdown() {
  std::lock_guard lifecycle(lifecycle_mutex_);
  {
    std::lock_guard lock(stop_mutex_);
    service_running_ = false;
    collector_running_ = false;
  }
  stop_cv_.notify_all();
  if (collector_thread_.joinable()) {
    collector_thread_.join();
    GrpcLog(LogLevel::DEBUG, "[BACKGROUND] Sensor collection thread stopped");
  }
}

TelemetrySnapshot HardwareMonitorServiceImpl::GetCurrentSensors() {
  const auto t0 = clock_.SteadyNow();
  if (has_data_.load()) {
    TelemetrySnapshot copy;
    {
      std::lock_guard lock(snapshot_mutex_);
      copy.CopyFrom(cached_snapshot_);
    }
    const auto took = clock_.SteadyNow() - t0;
    if (took >= kSlowCopy) {
      GrpcLog(LogLevel::DEBUG,
              fmt::format("[SENSORS] Response time: {}ms (slow copy?)", WholeMs(took)));
    }
    return copy;
  }
  GrpcLog(LogLevel::DEBUG, "[SENSORS] No background data yet - collecting minimal instant data...");
  TelemetrySnapshot minimal;
  StampNow(minimal.mutable_timestamp());
  PopulateCpuTelemetry(&minimal);
  PopulateMemoryTelemetry(&minimal);
  return minimal;
}

std::uint64_t HardwareMonitorServiceImpl::PublishedSnapshotCount() {
  std::lock_guard lock(snapshot_mutex_);
  return published_snapshots_;
}

TelemetrySnapshot HardwareMonitorServiceImpl::GetCurrentTelemetry() { return CollectCurrentTelemetry(); }

TelemetrySnapshot HardwareMonitorServiceImpl::GetCurrentProcesses() {
  TelemetrySnapshot snapshot;
  StampNow(snapshot.mutable_timestamp());
  try {
    // The views of the last process refresh, as the process lists take
    // them: an update of its own per call made every caller wait for the
    // update of the one before.
    GetCachedProcessTelemetry();
    PopulateMultiViewProcessTelemetry(&snapshot);
  } catch (const std::exception& e) {
    GrpcLog(LogLevel::ERROR, TimestampPrefix() + "Error collecting process data: " + e.what());
  }
  return snapshot;
}

std::vector<hardware::DiskInfo> HardwareMonitorServiceImpl::GetCachedDiskInfo(DiskListWait wait) {
  // The lock is taken to test the age and to store the result, never for
  // the build itself: a build can wait on smartctl for seconds, and every
  // snapshot and inventory call would wait with it.
  std::uint64_t generation = 0;
  platform::Clock::SteadyTime now;
  {
    std::unique_lock lock(disk_info_mutex_);
    if (wait == DiskListWait::kForFirstEnumeration && AwaitFirstDiskEnumeration(lock)) {
      return cached_disk_info_;
    }
    now = clock_.SteadyNow();
    const bool stale = cached_disk_info_.empty() || now - disk_info_time_ >= kDiskInfoMaxAge;
    if (!stale || disk_build_running_) return cached_disk_info_;
    disk_build_running_ = true;
    generation = disk_info_generation_;
  }

  const auto started = clock_.SteadyNow();
  std::vector<hardware::DiskInfo> fresh;
  try {
    fresh = hardware_monitor_->GetDiskInfo();
  } catch (...) {
    {
      std::lock_guard lock(disk_info_mutex_);
      disk_build_running_ = false;
    }
    disk_info_built_.notify_all();
    throw;
  }
  {
    std::lock_guard lock(disk_info_mutex_);
    cached_disk_info_ = fresh;
    // A reset during the build keeps the cache stale: this build's figures
    // were sampled against the old baselines.
    if (generation == disk_info_generation_) disk_info_time_ = now;
    disk_build_running_ = false;
    disk_enumerated_ = true;
  }
  disk_info_built_.notify_all();
  const std::int64_t took = WholeMs(clock_.SteadyNow() - started);
  const std::string text = fmt::format("[DISK] Disk info collection took {}ms", took);
  if (took > kDiskCollectionErrorMs) {
    GrpcLog(LogLevel::ERROR, text);
  } else if (took > kDiskCollectionWarnMs) {
    GrpcLog(LogLevel::WARN, text);
  }
  return fresh;
}

// Until the first enumeration has stored its list, the cached list is only
// a stand-in. A failed enumeration ends the wait with nothing stored; the
// caller then collects itself.
bool HardwareMonitorServiceImpl::AwaitFirstDiskEnumeration(std::unique_lock<std::mutex>& lock) {
  if (disk_enumerated_ || !disk_build_running_) return false;
  GrpcLog(LogLevel::DEBUG, "[DISK] Waiting for the first disk enumeration");
  disk_info_built_.wait(lock, [this] { return disk_enumerated_ || !disk_build_running_; });
  return disk_enumerated_;
}

void HardwareMonitorServiceImpl::RefreshDiskDataWithReset() {
  try {
    hardware::ResetDiskPerformanceBaselines();
    std::lock_guard lock(disk_info_mutex_);
    disk_info_time_ = clock_.SteadyNow() - kDiskInfoInvalidation;
    ++disk_info_generation_;
    GrpcLog(LogLevel::DEBUG, "Disk cache invalidated with baseline reset for immediate refresh");
  } catch (const std::exception& e) {
    GrpcLog(LogLevel::ERROR,
            TimestampPrefix() + "Error refreshing disk data with reset: " + e.what());
  } catch (...) {
    GrpcLog(LogLevel::ERROR, TimestampPrefix() + "Unknown error refreshing disk data with reset");
  }
}

void HardwareMonitorServiceImpl::SetActiveView(const std::string& view_name) {
  std::lock_guard lock(view_mutex_);
  active_view_ = ViewNumber(view_name).value_or(hardware::kDashboardView);
  const bool detail = active_view_ != hardware::kDashboardView;
  GrpcLog(LogLevel::DEBUG, "[GRPC] Active view changed to: " + view_name + " - Update interval: " +
                               (detail ? "1s (detail mode)" : "2.5s (optimized)"));
  if (view_name == "dashboard" || view_name == "disk") {
    TriggerDiskUpdate();
  } else if (view_name == "motherboard") {
    TriggerMotherboardUpdate();
  }
}

std::string HardwareMonitorServiceImpl::GetActiveViewName() {
  std::lock_guard lock(view_mutex_);
  return std::string(ViewName(active_view_));
}

void HardwareMonitorServiceImpl::StampNow(google::protobuf::Timestamp* stamp) const {
  const std::int64_t ticks =
      std::chrono::duration_cast<Ticks>(clock_.WallNow().time_since_epoch()).count();
  stamp->set_seconds(ticks / 10'000'000);
  stamp->set_nanos(static_cast<std::int32_t>((ticks * 100) % 1'000'000'000));
}

}  // namespace kestrune::service
