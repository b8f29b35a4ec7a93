#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "Bridge/browser/grpc-server/cached_snapshot.h"
#include "Core/hardware-monitoring/disk_info.h"
#include "Core/hardware-monitoring/process-monitoring/process_info.h"
#include "Core/hardware-monitoring/process-monitoring/view_ids.h"
#include "Core/platform/base/clock.h"
#include "hardware_service.grpc.pb.h"
#include "telemetry.pb.h"

namespace kestrune::hardware {
class HardwareMonitor;
}

namespace kestrune::utils {
class SSEBroadcaster;
}

namespace kestrune::service {

class AsyncBuild;
class GrpcServer;
class HttpServer;
class HardwareMonitorServiceTestPeer;

// The telemetry service: implements kestrune.HardwareMonitorService and
// keeps live telemetry available. It owns the hardware facade, runs the
// background collector that publishes one TelemetrySnapshot per cycle, keeps
// four section caches refreshed on asynchronous tasks and a 20-s disk
// inventory cache, and stores the hardware inventory once per run.
//
// Views: "dashboard" 0, "cpu" 1, "gpu" 2, "memory" 3, "network" 4, "disk" 5,
// "motherboard" 6, compared exactly.
//
// Threading: the constructor, Initialize and the destructor run on the
// owner's threads; every other public member may be called from any thread
// (gRPC threads, HTTP connection threads, the collector, refresh tasks).
//  - view_mutex_ guards active_view_; it is held while the HTTP-path
//    SetActiveView starts a refresh task, and the live-event broadcaster
//    (a friend) takes it to read the view.
//  - snapshot_mutex_ guards cached_snapshot_ (one whole copy at a time)
//    and published_snapshots_; has_data_ is set under it.
//  - disk_info_mutex_ guards cached_disk_info_, disk_info_time_,
//    disk_build_running_, disk_enumerated_ and disk_info_generation_. It is
//    never held across a disk collection (which may wait on smartctl): one
//    caller builds, the others get the cached list meanwhile, except that a
//    caller asking for the first enumeration waits on disk_info_built_
//    while that enumeration runs.
//  - each CachedSnapshot has its own locks (see cached_snapshot.h).
//  - collector_state_ is touched by the collector thread only.
//  - stop_mutex_ and stop_cv_ let Shutdown end the collector's cycle sleep
//    and the streams' interval waits at once; they guard no data (the flags
//    are atomics, stored under stop_mutex_ before the notification).
//  No two of these locks are held by one thread at a time, except
//  view_mutex_ around a slot's task_mutex in SetActiveView.
class HardwareMonitorServiceImpl final : public kestrune::HardwareMonitorService::Service {
 public:
  // Creates the hardware facade; logs and rethrows when that fails. The
  // clock measures every interval, age and wall-clock stamp of the service.
  explicit HardwareMonitorServiceImpl(const platform::Clock& clock = platform::SystemClock());
  // Shutdown, then waits for the last refresh task of every slot, then
  // destroys the members (the facade last).
  ~HardwareMonitorServiceImpl() override;

  HardwareMonitorServiceImpl(const HardwareMonitorServiceImpl&) = delete;
  HardwareMonitorServiceImpl& operator=(const HardwareMonitorServiceImpl&) = delete;

  // Starts the first disk and motherboard refreshes and the collector when
  // the facade is ready. True when the collector runs (also when it already
  // ran before this call); false, with a crash-log line, otherwise.
  bool Initialize();
  // Stops the collector and ends open streams. Repeatable.
  void Shutdown();

  // --- gRPC methods ---
  grpc::Status StreamTelemetry(grpc::ServerContext* context, const StreamTelemetryRequest* request,
                               grpc::ServerWriter<TelemetrySnapshot>* writer) override;
  grpc::Status GetHardwareInventory(grpc::ServerContext* context,
                                    const GetHardwareInventoryRequest* request,
                                    GetHardwareInventoryResponse* response) override;
  grpc::Status GetHistoricalTelemetry(grpc::ServerContext* context,
                                      const GetHistoricalTelemetryRequest* request,
                                      GetHistoricalTelemetryResponse* response) override;
  grpc::Status HealthCheck(grpc::ServerContext* context, const HealthCheckRequest* request,
                           HealthCheckResponse* response) override;
  grpc::Status GetCpuProcesses(grpc::ServerContext* context, const GetCpuProcessesRequest* request,
                               GetCpuProcessesResponse* response) override;
  grpc::Status GetMemoryProcesses(grpc::ServerContext* context,
                                  const GetMemoryProcessesRequest* request,
                                  GetMemoryProcessesResponse* response) override;
  grpc::Status GetGpuProcesses(grpc::ServerContext* context, const GetGpuProcessesRequest* request,
                               GetGpuProcessesResponse* response) override;
  grpc::Status GetDiskProcesses(grpc::ServerContext* context,
                                const GetDiskProcessesRequest* request,
                                GetDiskProcessesResponse* response) override;
  grpc::Status GetNetworkProcesses(grpc::ServerContext* context,
                                   const GetNetworkProcessesRequest* request,
                                   GetNetworkProcessesResponse* response) override;
  grpc::Status SetActiveView(grpc::ServerContext* context, const SetActiveViewRequest* request,
                             SetActiveViewResponse* response) override;
  // The analysis engine's early warnings and alarms, each list in the
  // engine's order; both empty while its decision pipeline is off. A
  // standard exception answers INTERNAL with its text. The request's
  // include_resolved changes nothing: the engine lists only live records.
  grpc::Status GetDecisionRecords(grpc::ServerContext* context,
                                  const ListDecisionRecordsRequest* request,
                                  ListDecisionRecordsResponse* response) override;

  // --- In-process operations ---
  // The published snapshot; before the first publication a minimal one
  // (timestamp, CPU, memory) collected on the spot.
  TelemetrySnapshot GetCurrentSensors();
  // How many snapshots the collector has published (0: none yet), so a
  // caller can tell whether what it rendered from one is still current.
  std::uint64_t PublishedSnapshotCount();
  // A complete collection on the caller's thread.
  TelemetrySnapshot GetCurrentTelemetry();
  // A snapshot holding a timestamp and the CPU-first process list, cut from
  // the process views as the process lists are (at most 1.5 s old).
  TelemetrySnapshot GetCurrentProcesses();
  // What a caller of GetCachedDiskInfo gets while another one collects and
  // no collection has stored a list yet: the empty cached list at once, or
  // the list of that first enumeration once it lands.
  enum class DiskListWait { kTakeCached, kForFirstEnumeration };

  // The number of the process-view refresh (HardwareMonitor::
  // ProcessRefreshCount) that the process lists and GetCurrentProcesses
  // are now cut from, so a caller can tell whether a list it rendered is
  // still current; 0 while the views are due for a refresh (older than the
  // lists allow and no caller refreshing them), when the caller must ask
  // for the list itself. Never waits for a refresh.
  std::uint64_t ProcessRefreshCount();
  // The same for the network-only snapshot of SnapshotToJson: how many
  // times it was collected, 0 while it is due.
  std::uint64_t NetworkRefreshCount();
  // The disk inventory, collected at most once per 20 s.
  std::vector<hardware::DiskInfo> GetCachedDiskInfo(DiskListWait wait = DiskListWait::kTakeCached);
  // Resets the disk rate baselines and makes the next GetCachedDiskInfo
  // collect. Never throws.
  void RefreshDiskDataWithReset();
  // The view change of the HTTP path: an unknown name selects the
  // dashboard; "dashboard" and "disk" start a disk refresh, "motherboard" a
  // motherboard refresh.
  void SetActiveView(const std::string& view_name);
  // The network-only snapshot (at most 950 ms old) as compact JSON, or
  // {"error":"<why>"} with the reason escaped.
  std::string SnapshotToJson();
  // Hands the CPU, GPU, memory and a fresh disk list to the inventory
  // writer when the database is available.
  void StoreInventoryToDatabase();

  // The analysis engine's documents for the web user interface
  // (grpc_server_che_json.cpp), built from what the process-wide engine
  // answers at the call. They lock nothing of the service. A standard
  // exception gives {"error":"<text>"}; any other one leaves the six
  // getters. GetCHESummary combines them with the decision records and
  // never throws.
  std::string GetCHEStatus();
  std::string GetCHEStatistics();
  std::string GetCHELearningProgress();
  std::string GetCHEv2Ensemble();
  std::string GetCHEv2Feedback();
  std::string GetCHEv2Thresholds();
  std::string GetCHESummary();

  // The target of live events; null detaches.
  void SetHttpServer(HttpServer* server) { http_server_.store(server); }

 private:
  friend class GrpcServer;
  friend class kestrune::utils::SSEBroadcaster;
  friend class HardwareMonitorServiceTestPeer;

  // Collector (grpc_server_collector.cpp).
  void BackgroundCollector();
  // The steps of one collector cycle, on the collector thread only, in the
  // order RunCollectorCycle takes them: collect (the first cycle or a later
  // one), add the disk data, publish, store the inventory, live events,
  // engine feed, process refresh, sleep. CollectorLoop is what lives from
  // one cycle to the next.
  struct CollectorLoop;
  // What the collector keeps for the life of the service, across its
  // cycles and restarts: the cadences of the database check, the live
  // events and the engine feed, the inventory's storing and the count of
  // hand-overs to the engine.
  struct CollectorState {
    bool database_check_started = false;
    platform::Clock::SteadyTime last_database_check{};
    int database_check_count = 0;
    bool inventory_stored = false;
    int inventory_attempts = 0;
    platform::Clock::SteadyTime last_alerts_event{};
    platform::Clock::SteadyTime last_summary_event{};
    bool engine_feed_started = false;
    platform::Clock::SteadyTime last_engine_feed{};
    std::int64_t engine_batches_sent = 0;
  };
  void RunCollectorCycle(CollectorLoop& loop);
  std::unique_ptr<AsyncBuild> StartDiskBuild(DiskListWait wait);
  std::unique_ptr<AsyncBuild> StartSectionBuild(
      void (HardwareMonitorServiceImpl::*populate)(TelemetrySnapshot*));
  void CollectFirstCycle(TelemetrySnapshot* snapshot, CollectorLoop& loop);
  void CollectLaterCycle(TelemetrySnapshot* snapshot, std::unique_ptr<AsyncBuild>& cycle_disk);
  bool TakePendingDisk(TelemetrySnapshot* snapshot, std::unique_ptr<AsyncBuild>& pending_disk);
  void AddCycleDisk(TelemetrySnapshot* snapshot, std::unique_ptr<AsyncBuild>& cycle_disk,
                    std::unique_ptr<AsyncBuild>& pending_disk, bool disk_merged);
  void PublishSnapshot(const TelemetrySnapshot& snapshot);
  void StoreInventoryOnce(const TelemetrySnapshot& snapshot);
  void SendLiveEvents(HttpServer* http, const TelemetrySnapshot& snapshot);
  void FeedEngineWhenDue(TelemetrySnapshot* snapshot);
  void RefreshProcessesWhenDue(CollectorLoop& loop);
  std::int64_t CycleTargetMs(const CollectorLoop& loop);
  void SleepRestOfCycle(std::int64_t elapsed, std::int64_t target);
  TelemetrySnapshot CollectCurrentTelemetry();
  // Waits on the stop condition until `duration` has passed or the
  // collector is told to stop.
  void CollectorSleep(platform::Clock::Duration duration);
  std::string GetActiveViewName();

  // Live events and the engine feed: hooks that later components fill
  // (grpc_server_live_events.cpp).
  void PublishLiveTelemetry(HttpServer* server, const TelemetrySnapshot& snapshot);
  std::string BuildAlertsEventText();
  std::string BuildCheSummaryEventText();
  void SendLiveEvent(HttpServer* server, const std::string& name, const std::string& text);
  void SendTelemetryToCHE(const TelemetrySnapshot& snapshot);

  // Caches (grpc_server_caches.cpp).
  void TriggerDiskUpdate();
  void TriggerMotherboardUpdate();
  void TriggerProcessUpdate();
  void StartRefreshTask(CachedSnapshot& slot, TelemetrySnapshot (HardwareMonitorServiceImpl::*builder)(),
                        const char* error_text);
  TelemetrySnapshot ReadThrough(CachedSnapshot& slot, platform::Clock::Duration max_age,
                                TelemetrySnapshot (HardwareMonitorServiceImpl::*builder)());
  // The slot's store count while what it holds may be served as it is
  // (younger than `max_age`, or being rebuilt by a reader); 0 otherwise.
  std::uint64_t ServableStores(CachedSnapshot& slot, platform::Clock::Duration max_age);
  TelemetrySnapshot GetCachedNetworkTelemetry();
  TelemetrySnapshot GetCachedProcessTelemetry();
  TelemetrySnapshot CollectDiskTelemetry(DiskListWait wait);
  TelemetrySnapshot CollectDiskSlotTelemetry();
  TelemetrySnapshot CollectMotherboardTelemetry();
  TelemetrySnapshot CollectNetworkTelemetry();
  TelemetrySnapshot CollectProcessTelemetry();
  void WaitForRefreshTasks();
  // Under disk_info_mutex_ (held by `lock`): waits while the first disk
  // enumeration runs; true when it waited and that enumeration stored its
  // list.
  bool AwaitFirstDiskEnumeration(std::unique_lock<std::mutex>& lock);

  // Population (grpc_server_population.cpp).
  void PopulateCpuTelemetry(TelemetrySnapshot* snapshot);
  void PopulateGpuTelemetry(TelemetrySnapshot* snapshot);
  void PopulateMemoryTelemetry(TelemetrySnapshot* snapshot);
  void PopulateStorageTelemetry(TelemetrySnapshot* snapshot);
  void AddStorageTelemetry(TelemetrySnapshot* snapshot,
                           const std::vector<hardware::DiskInfo>& disks);
  void PopulateMotherboardTelemetry(TelemetrySnapshot* snapshot);
  void PopulateNetworkTelemetry(TelemetrySnapshot* snapshot);
  void PopulateMultiViewProcessTelemetry(TelemetrySnapshot* snapshot);
  void PopulateProcessTelemetry(TelemetrySnapshot* snapshot);

  // Wall-clock time now into a message timestamp (seconds and nanoseconds).
  void StampNow(google::protobuf::Timestamp* stamp) const;

  // RPC helpers (grpc_server_rpc.cpp).
  // The CPU (kind 0), GPU (1) and memory (2) process lists, with their two
  // inner guards and the outer one.
  template <typename Response>
  grpc::Status RankedProcesses(int kind, std::uint32_t limit, const char* tag, const char* method,
                               Response* response);
  // Waits one stream interval in steps of at most 100 ms; false when the
  // service stops or the client cancels meanwhile.
  bool WaitStreamInterval(grpc::ServerContext* context, platform::Clock::Duration interval);
  std::uint64_t WallMillis() const;

  const platform::Clock& clock_;
  // Turns one row of the CPU, GPU and memory lists into its message; only
  // tests replace it, to make the conversion fail.
  void (*process_converter_)(const hardware::ProcessInfo&, ProcessMetrics*);

  std::int32_t active_view_ = hardware::kDashboardView;  // guarded by view_mutex_
  std::mutex view_mutex_;
  std::unique_ptr<hardware::HardwareMonitor> hardware_monitor_;
  std::atomic<bool> service_running_{false};
  const platform::Clock::SteadyTime start_time_;
  std::thread collector_thread_;
  std::atomic<bool> collector_running_{false};
  CollectorState collector_state_;  // the collector thread's only
  std::mutex snapshot_mutex_;
  TelemetrySnapshot cached_snapshot_;  // guarded by snapshot_mutex_
  std::uint64_t published_snapshots_ = 0;  // guarded by snapshot_mutex_
  std::atomic<bool> has_data_{false};
  std::atomic<HttpServer*> http_server_{nullptr};
  std::mutex disk_info_mutex_;
  std::vector<hardware::DiskInfo> cached_disk_info_;  // guarded by disk_info_mutex_
  platform::Clock::SteadyTime disk_info_time_{};       // guarded by disk_info_mutex_
  bool disk_build_running_ = false;                    // guarded by disk_info_mutex_
  // Guarded by disk_info_mutex_; set by the first collection that stores.
  bool disk_enumerated_ = false;
  std::condition_variable disk_info_built_;            // notified when a collection ends
  std::uint64_t disk_info_generation_ = 0;             // guarded by disk_info_mutex_; bumped by a reset
  CachedSnapshot disk_cache_;
  CachedSnapshot motherboard_cache_;
  CachedSnapshot network_cache_;
  CachedSnapshot process_cache_;

  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  // Serialises Initialize and Shutdown (the collector thread handle).
  std::mutex lifecycle_mutex_;
};

}  // namespace kestrune::service
