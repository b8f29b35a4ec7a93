// The background collector and the complete on-demand collection.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "Bridge/browser/grpc-server/async_build.h"
#include "Bridge/browser/grpc-server/grpc_database_ops.h"
#include "Bridge/browser/grpc-server/grpc_log.h"
#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Bridge/browser/grpc-server/process_info_to_proto.h"
#include "Bridge/browser/grpc-server/stream_monitor.h"
#include "Core/hardware-monitoring/hardware_monitor.h"
#include "Core/hardware-monitoring/process-monitoring/view_ids.h"
#include "Core/shared-utils/config_manager.h"

namespace kestrune::service {
namespace {

using std::chrono::milliseconds;
using SteadyTime = platform::Clock::SteadyTime;

// Cycle period on the dashboard; detail views use HARDWARE_POLL_MS - 50.
constexpr std::int64_t kDashboardTargetMs = 2450;
constexpr std::int64_t kDetailTargetOffsetMs = 50;
// Bounds of the poll settings as the collector applies them, and the
// shortest sleep of a cycle.
constexpr std::uint32_t kMinPollMs = 100;
constexpr std::uint32_t kMaxPollMs = 60000;
constexpr std::int64_t kMinSleepMs = 100;
// How long a cycle waits for its own disk build.
constexpr auto kDiskBuildWait = milliseconds(500);
// A disk slot older than this makes every cycle build its own disk data.
constexpr std::int64_t kDiskSlotStaleMs = 60000;
// Cadences of the inventory check, the live events and the engine feed.
constexpr auto kDatabaseCheckInterval = std::chrono::seconds(60);
constexpr auto kEventInterval = std::chrono::seconds(5);
constexpr auto kEngineFeedInterval = std::chrono::seconds(5);
// Database checks that are logged, and the checks without GPU data after
// which the inventory is stored anyway.
constexpr int kLoggedDatabaseChecks = 20;
constexpr int kInventoryAttemptsWithoutGpu = 3;
// Processes handed to the engine every feed.
constexpr std::uint64_t kEngineFeedProcesses = 10;

std::int64_t CollectorWholeMs(platform::Clock::Duration d) {
  return std::chrono::duration_cast<milliseconds>(d).count();
}

// Appends the result's storage devices and overwrites its data sources.
void MergeDiskResult(TelemetrySnapshot* snapshot, const TelemetrySnapshot& result) {
  for (const auto& device : result.storage_devices()) *snapshot->add_storage_devices() = device;
  for (const auto& [key, value] : result.data_sources()) (*snapshot->mutable_data_sources())[key] = value;
}

bool HasGpuData(const TelemetrySnapshot& snapshot) {
  if (snapshot.gpus_size() == 0) return false;
  const auto& gpu = snapshot.gpus(0);
  const std::string& id = gpu.device_id();
  return (!id.empty() && id != "GPU0" && id != "GPU Not Detected") || gpu.vram_usage_mb() > 0;
}

}  // namespace

void HardwareMonitorServiceImpl::CollectorSleep(platform::Clock::Duration duration) {
  std::unique_lock lock(stop_mutex_);
  clock_.WaitUntil(stop_cv_, lock, clock_.SteadyNow() + duration,
                   [this] { return !collector_running_.load(); });
}

// What the collector keeps from one cycle to the next (its thread only).
struct HardwareMonitorServiceImpl::CollectorLoop {
  const Kestrune::ConfigSettings& settings;  // read once, at the start
  const std::uint32_t process_interval_ms;
  SteadyTime last_process_trigger;
  bool first_cycle;
  // A disk build that outlived its cycle; the next cycle takes its result.
  std::unique_ptr<AsyncBuild> pending_disk;
};

void HardwareMonitorServiceImpl::BackgroundCollector() {
  GrpcLog(LogLevel::DEBUG, "[BACKGROUND] Collector thread started, starting immediate collection...");
  const Kestrune::ConfigSettings settings = Kestrune::ConfigManager::Instance().GetSettings();
  CollectorLoop loop{.settings = settings,
                     .process_interval_ms =
                         std::clamp(settings.processPollMs, kMinPollMs, kMaxPollMs),
                     .last_process_trigger = clock_.SteadyNow(),
                     .first_cycle = true,
                     .pending_disk = nullptr};
  while (collector_running_.load()) {
    try {
      RunCollectorCycle(loop);
    } catch (const std::exception& e) {
      GrpcLog(LogLevel::ERROR, TimestampPrefix() + "[BACKGROUND] Collection error: " + e.what());
      CollectorSleep(milliseconds(kMinSleepMs));
    } catch (...) {
      GrpcLog(LogLevel::ERROR, TimestampPrefix() + "[BACKGROUND] CRITICAL: Unknown exception!");
      CollectorSleep(milliseconds(kMinSleepMs));
    }
  }

  GrpcLog(LogLevel::DEBUG, "[BACKGROUND] Collector thread exiting");
  loop.pending_disk.reset();
}

void HardwareMonitorServiceImpl::RunCollectorCycle(CollectorLoop& loop) {
  const SteadyTime t0 = clock_.SteadyNow();
  TelemetrySnapshot snapshot;
  StampNow(snapshot.mutable_timestamp());
  hardware_monitor_->StartSensorCycle();
  std::unique_ptr<AsyncBuild> cycle_disk;

  if (loop.first_cycle) {
    CollectFirstCycle(&snapshot, loop);
  } else {
    CollectLaterCycle(&snapshot, cycle_disk);
  }
  const bool disk_merged = TakePendingDisk(&snapshot, loop.pending_disk);
  AddCycleDisk(&snapshot, cycle_disk, loop.pending_disk, disk_merged);
  PublishSnapshot(snapshot);
  StoreInventoryOnce(snapshot);
  if (HttpServer* http = http_server_.load()) SendLiveEvents(http, snapshot);
  FeedEngineWhenDue(&snapshot);

  const std::int64_t elapsed = CollectorWholeMs(clock_.SteadyNow() - t0);
  GrpcLog(LogLevel::DEBUG,
          TimestampPrefix() + fmt::format("[BACKGROUND] Collection completed in {}ms", elapsed));
  RefreshProcessesWhenDue(loop);
  const std::int64_t target = CycleTargetMs(loop);
  SleepRestOfCycle(elapsed, target);
}

std::unique_ptr<AsyncBuild> HardwareMonitorServiceImpl::StartDiskBuild(DiskListWait wait) {
  return std::make_unique<AsyncBuild>([this, wait] { return CollectDiskTelemetry(wait); });
}

std::unique_ptr<AsyncBuild> HardwareMonitorServiceImpl::StartSectionBuild(
    void (HardwareMonitorServiceImpl::*populate)(TelemetrySnapshot*)) {
  return std::make_unique<AsyncBuild>([this, populate] {
    TelemetrySnapshot section;
    (this->*populate)(&section);
    return section;
  });
}

// The first cycle collects only what shows at once; its disk data arrives
// with a later cycle, which nothing hurries: it is the first enumeration's
// list, never the empty one that stands in while that enumeration runs.
void HardwareMonitorServiceImpl::CollectFirstCycle(TelemetrySnapshot* snapshot,
                                                   CollectorLoop& loop) {
  GrpcLog(LogLevel::DEBUG, "[BACKGROUND] First collection - minimal data for instant display");
  loop.pending_disk = StartDiskBuild(DiskListWait::kForFirstEnumeration);
  auto network = StartSectionBuild(&HardwareMonitorServiceImpl::PopulateNetworkTelemetry);
  auto motherboard = StartSectionBuild(&HardwareMonitorServiceImpl::PopulateMotherboardTelemetry);
  PopulateCpuTelemetry(snapshot);
  PopulateMemoryTelemetry(snapshot);
  PopulateGpuTelemetry(snapshot);
  loop.first_cycle = false;
  network.reset();
  motherboard.reset();
}

// Every later cycle: all sections, and a disk build of its own on the views
// that show disks or when the disk slot is stale. That build takes the
// cached list while another one collects rather than wait for it: the
// cycle waits for its own build only briefly, and replacing one it gave up
// on waits for it.
void HardwareMonitorServiceImpl::CollectLaterCycle(TelemetrySnapshot* snapshot,
                                                   std::unique_ptr<AsyncBuild>& cycle_disk) {
  const std::string view = GetActiveViewName();
  std::int64_t age_ms = 0;
  {
    std::lock_guard lock(disk_cache_.mutex);
    age_ms = CollectorWholeMs(clock_.SteadyNow() - disk_cache_.last_update);
  }
  const bool stale = age_ms > kDiskSlotStaleMs;
  if (stale) GrpcLog(LogLevel::DEBUG, fmt::format("[BACKGROUND] Disk cache is stale ({}", age_ms));
  if (view == "dashboard" || view == "disk" || stale) {
    GrpcLog(LogLevel::DEBUG, "[BACKGROUND] Starting async disk collection (view: " + view + ")");
    cycle_disk = StartDiskBuild(DiskListWait::kTakeCached);
  } else {
    GrpcLog(LogLevel::DEBUG, "[BACKGROUND] Skipping disk collection (view: " + view);
  }
  PopulateCpuTelemetry(snapshot);
  PopulateGpuTelemetry(snapshot);
  PopulateMemoryTelemetry(snapshot);
  PopulateNetworkTelemetry(snapshot);
  PopulateMotherboardTelemetry(snapshot);
}

// Adds the result of an earlier cycle's disk build when it has finished;
// returns whether it did.
bool HardwareMonitorServiceImpl::TakePendingDisk(TelemetrySnapshot* snapshot,
                                                 std::unique_ptr<AsyncBuild>& pending_disk) {
  if (!pending_disk || !pending_disk->Ready()) return false;
  try {
    const TelemetrySnapshot result = pending_disk->Take();
    pending_disk.reset();
    MergeDiskResult(snapshot, result);
    GrpcLog(LogLevel::DEBUG, "[BACKGROUND] Disk data from previous collection added");
    return true;
  } catch (const std::exception& e) {
    pending_disk.reset();
    GrpcLog(LogLevel::ERROR,
            TimestampPrefix() + "[BACKGROUND] Failed to get pending disk data: " + e.what());
  }
  return false;
}

// Without a disk build of its own the cycle shows the disk slot (unless an
// earlier build's data was added); with one it waits a while for it, and
// leaves a build that is still running to the next cycle.
void HardwareMonitorServiceImpl::AddCycleDisk(TelemetrySnapshot* snapshot,
                                              std::unique_ptr<AsyncBuild>& cycle_disk,
                                              std::unique_ptr<AsyncBuild>& pending_disk,
                                              bool disk_merged) {
  if (!cycle_disk) {
    std::lock_guard lock(disk_cache_.mutex);
    if (!disk_merged && disk_cache_.data.has_timestamp()) {
      for (const auto& device : disk_cache_.data.storage_devices()) {
        *snapshot->add_storage_devices() = device;
      }
      GrpcLog(LogLevel::DEBUG,
              fmt::format("[BACKGROUND] Using cached disk data (age: {}ms)",
                          CollectorWholeMs(clock_.SteadyNow() - disk_cache_.last_update)));
    }
  } else if (cycle_disk->WaitFor(clock_, kDiskBuildWait)) {
    try {
      const TelemetrySnapshot result = cycle_disk->Take();
      if (disk_merged) {
        GrpcLog(LogLevel::DEBUG,
                "[BACKGROUND] Fresh disk data ready but skipped to avoid duplicates this cycle");
      } else {
        MergeDiskResult(snapshot, result);
        GrpcLog(LogLevel::DEBUG, "[BACKGROUND] Fresh disk data added to snapshot");
      }
    } catch (const std::exception& e) {
      GrpcLog(LogLevel::ERROR,
              TimestampPrefix() + "[BACKGROUND] Failed to get disk data: " + e.what());
    }
    cycle_disk.reset();
  } else {
    // Replacing a still-running older build waits for it.
    pending_disk = std::move(cycle_disk);
    GrpcLog(LogLevel::DEBUG, "[BACKGROUND] Disk collection still running, will check next cycle");
  }
}

void HardwareMonitorServiceImpl::PublishSnapshot(const TelemetrySnapshot& snapshot) {
  std::lock_guard lock(snapshot_mutex_);
  cached_snapshot_.CopyFrom(snapshot);
  ++published_snapshots_;
  has_data_ = true;
}

// The hardware inventory is stored once per service, at the first database
// check (one a minute) that sees GPU data or after a few without.
void HardwareMonitorServiceImpl::StoreInventoryOnce(const TelemetrySnapshot& snapshot) {
  CollectorState& state = collector_state_;
  const SteadyTime now = clock_.SteadyNow();
  if (!state.database_check_started) {
    state.database_check_started = true;
    state.last_database_check = now;
  }
  ++state.database_check_count;
  if (state.database_check_count <= kLoggedDatabaseChecks) {
    GrpcLog(LogLevel::DEBUG,
            fmt::format("[DEBUG] DB Write Check #{}: elapsed={}s, last_write={}",
                        state.database_check_count,
                        std::chrono::duration_cast<std::chrono::seconds>(
                            now - state.last_database_check)
                            .count(),
                        std::chrono::duration_cast<std::chrono::seconds>(
                            state.last_database_check.time_since_epoch())
                            .count()));
  }
  try {
    if (now - state.last_database_check >= kDatabaseCheckInterval &&
        GrpcDatabaseOps::IsDatabaseAvailable()) {
      state.last_database_check = now;
      if (!state.inventory_stored) {
        const bool gpu_present = HasGpuData(snapshot);
        ++state.inventory_attempts;
        if (gpu_present || state.inventory_attempts >= kInventoryAttemptsWithoutGpu) {
          StoreInventoryToDatabase();
          state.inventory_stored = true;
          GrpcLog(LogLevel::DEBUG, TimestampPrefix() + "Hardware inventory stored " +
                                       (gpu_present ? "with GPU data" : "after timeout"));
        }
      }
    }
  } catch (const std::exception& e) {
    GrpcLog(LogLevel::ERROR, TimestampPrefix() + "[DB] ERROR storing inventory: " + e.what());
  } catch (...) {
    GrpcLog(LogLevel::ERROR,
            TimestampPrefix() + "[DB] CRITICAL: Unknown exception in inventory storage!");
  }
}

// The snapshot to the stream clients, and every few seconds the alerts and
// the engine summary.
void HardwareMonitorServiceImpl::SendLiveEvents(HttpServer* http,
                                                const TelemetrySnapshot& snapshot) {
  CollectorState& state = collector_state_;
  PublishLiveTelemetry(http, snapshot);
  const SteadyTime now = clock_.SteadyNow();
  if (now - state.last_alerts_event >= kEventInterval) {
    try {
      const std::string text = BuildAlertsEventText();
      if (!text.empty()) SendLiveEvent(http, "alerts", text);
    } catch (const std::exception& e) {
      GrpcLog(LogLevel::WARN, std::string("[SSE] Alerts broadcast error: ") + e.what());
    } catch (...) {
      GrpcLog(LogLevel::WARN, "[SSE] Alerts broadcast error: unknown exception");
    }
    state.last_alerts_event = now;
  }
  if (now - state.last_summary_event >= kEventInterval) {
    try {
      const std::string text = BuildCheSummaryEventText();
      if (!text.empty()) SendLiveEvent(http, "che-summary", text);
    } catch (const std::exception& e) {
      GrpcLog(LogLevel::WARN, std::string("[SSE] CHE summary broadcast error: ") + e.what());
    } catch (...) {
      GrpcLog(LogLevel::WARN, "[SSE] CHE summary broadcast error: unknown exception");
    }
    state.last_summary_event = now;
  }
}

// Every 5 s the engine gets the snapshot with the top processes added;
// they are added after publication, so they are not published.
void HardwareMonitorServiceImpl::FeedEngineWhenDue(TelemetrySnapshot* snapshot) {
  CollectorState& state = collector_state_;
  const SteadyTime now = clock_.SteadyNow();
  if (!state.engine_feed_started) {
    state.engine_feed_started = true;
    state.last_engine_feed = now;
  }
  if (now - state.last_engine_feed < kEngineFeedInterval) return;
  state.last_engine_feed = now;
  if (hardware_monitor_) {
    const int by_cpu = hardware::TopProcessKind(hardware::kCpuView);
    for (const auto& row : hardware_monitor_->GetTopProcesses(by_cpu, kEngineFeedProcesses)) {
      ProcessInfoToProto(row, snapshot->add_top_processes());
    }
  }
  SendTelemetryToCHE(*snapshot);
}

void HardwareMonitorServiceImpl::RefreshProcessesWhenDue(CollectorLoop& loop) {
  if (CollectorWholeMs(clock_.SteadyNow() - loop.last_process_trigger) >=
      loop.process_interval_ms) {
    TriggerProcessUpdate();
    loop.last_process_trigger = clock_.SteadyNow();
  }
}

// The dashboard's cycle period, or the detail views' one from the poll
// setting.
std::int64_t HardwareMonitorServiceImpl::CycleTargetMs(const CollectorLoop& loop) {
  std::int32_t view = hardware::kDashboardView;
  {
    std::lock_guard lock(view_mutex_);
    view = active_view_;
  }
  if (view == hardware::kDashboardView) return kDashboardTargetMs;
  const std::int64_t poll = std::clamp(loop.settings.hardwarePollMs, kMinPollMs, kMaxPollMs);
  return std::max(poll - kDetailTargetOffsetMs, kMinSleepMs);
}

void HardwareMonitorServiceImpl::SleepRestOfCycle(std::int64_t elapsed, std::int64_t target) {
  std::int64_t sleep = target - elapsed;
  if (sleep < kMinSleepMs) {
    if (elapsed > target) {
      GrpcLog(LogLevel::DEBUG, fmt::format("[BACKGROUND] Collection took {}ms (target: {}ms)",
                                           elapsed, target));
    }
    sleep = kMinSleepMs;
  }
  CollectorSleep(milliseconds(sleep));
}

TelemetrySnapshot HardwareMonitorServiceImpl::CollectCurrentTelemetry() {
  TelemetrySnapshot snapshot;
  snapshot.mutable_timestamp()->set_seconds(
      std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch()).count());

  struct Section {
    const char* name;
    void (HardwareMonitorServiceImpl::*populate)(TelemetrySnapshot*);
  };
  static constexpr Section kSections[] = {
      {"CPU", &HardwareMonitorServiceImpl::PopulateCpuTelemetry},
      {"GPU", &HardwareMonitorServiceImpl::PopulateGpuTelemetry},
      {"Memory", &HardwareMonitorServiceImpl::PopulateMemoryTelemetry},
      {"Disk", &HardwareMonitorServiceImpl::PopulateStorageTelemetry},
      {"Motherboard", &HardwareMonitorServiceImpl::PopulateMotherboardTelemetry},
      {"Network", &HardwareMonitorServiceImpl::PopulateNetworkTelemetry},
  };
  for (const auto& section : kSections) {
    try {
      (this->*section.populate)(&snapshot);
    } catch (const std::exception& e) {
      GrpcLog(LogLevel::ERROR, TimestampPrefix() + "Error collecting " + section.name +
                                   " telemetry: " + e.what());
    }
  }

  std::int64_t process_ms = 0;
  const auto started = clock_.SteadyNow();
  try {
    PopulateProcessTelemetry(&snapshot);
    process_ms = CollectorWholeMs(clock_.SteadyNow() - started);
  } catch (const std::exception& e) {
    GrpcLog(LogLevel::ERROR, TimestampPrefix() + "Error collecting Process telemetry: " + e.what());
  }
  GrpcLog(LogLevel::DEBUG, monitoring::GetBracketedTime() +
                               fmt::format(" Service updates: processes={}ms", process_ms));
  return snapshot;
}

}  // namespace kestrune::service
