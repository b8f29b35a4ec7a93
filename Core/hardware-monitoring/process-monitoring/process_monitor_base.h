#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Core/hardware-monitoring/pdh_monitor.h"
#include "Core/hardware-monitoring/process-monitoring/process_entry.h"
#include "Core/hardware-monitoring/process-monitoring/process_info.h"
#include "Core/platform/base/clock.h"
#include "Core/platform/process/process_source.h"
#include "Core/platform/service/service_lookup.h"

namespace kestrune::hardware {

class D3DKMTGpuMonitor;
class NetworkProcessMonitor;
class SecurityAnalysisWorker;

// Knows every running process and keeps five sorted views of them (by CPU,
// memory, GPU, disk and network use), from which the rest of the system takes
// its "top processes" lists.
//
// A live map holds one ProcessEntry per process. Update brings it up to date
// at fixed cadences (list refresh every 2 s, CPU every 1000 ms, memory and GPU
// every 1500 ms; lower bounds, since passes run only inside Update) and then
// rebuilds the views, which leave only as copies.
//
// Threading:
//  - Initialize, Update and Shutdown are called by the owner, never at the
//    same time; the owner serialises Update calls. The live map, the
//    samplers and the stamps belong to that thread and to the pass tasks an
//    update starts and joins. The passes run in parallel without a lock:
//    each writes only its own fields of the entries (CPU: cpu_percent, the
//    three sample fields and the listed times it consumes; memory: the
//    three memory fields; GPU: the four GPU fields), and none adds or
//    removes entries.
//  - views_mutex_ guards the five views and views_ready_. The GetTopBy*
//    operations may be called from any thread at any time, also during an
//    update; a rebuild swaps in a complete new set under the mutex, so a
//    reader sees the old set or the new one, never a mix. No other lock is
//    taken while views_mutex_ is held.
//  - refresh_count_ is an atomic, raised under views_mutex_ with every swap;
//    RefreshCount reads it from any thread without a lock.
class ProcessMonitor {
 public:
  // What the monitor reads; all references must outlive the monitor.
  struct Dependencies {
    const platform::ProcessSource& processes;
    const platform::ServiceLookup& services;
    const platform::Clock& clock;
    // Creates the performance-counter monitor that Initialize sets up.
    std::function<std::unique_ptr<PDHMonitor>()> make_pdh_monitor;
    // The GPU and network samplers that Initialize sets up, and the trust
    // worker the constructor creates. An empty factory leaves that piece
    // out: no GPU or network figures, and flagged rows stay "CHECKING".
    std::function<std::unique_ptr<D3DKMTGpuMonitor>()> make_gpu_monitor = {};
    std::function<std::unique_ptr<NetworkProcessMonitor>()> make_network_monitor = {};
    std::function<std::unique_ptr<SecurityAnalysisWorker>()> make_security_worker = {};
  };

  // Reads this machine (host root from the environment, real clock) with
  // the real samplers and trust worker.
  ProcessMonitor();
  explicit ProcessMonitor(Dependencies dependencies);
  ~ProcessMonitor();

  ProcessMonitor(const ProcessMonitor&) = delete;
  ProcessMonitor& operator=(const ProcessMonitor&) = delete;
  ProcessMonitor(ProcessMonitor&&) = delete;
  ProcessMonitor& operator=(ProcessMonitor&&) = delete;

  // Creates the samplers (a failing one is logged and left out), refreshes
  // the list and runs a first update. Always true.
  bool Initialize();
  // One update cycle; does nothing before Initialize or after Shutdown. An
  // exception while rebuilding the views reaches the caller; the previous
  // views then stay in force.
  void Update();
  // Stops the trust worker, drops the live map and the samplers. The views
  // stay readable.
  void Shutdown();

  // Copies of the views, cut to `count` rows; empty before the first update.
  std::vector<ProcessInfo> GetTopByCpu(std::uint64_t count) const;
  std::vector<ProcessInfo> GetTopByMemory(std::uint64_t count) const;
  std::vector<ProcessInfo> GetTopByGpu(std::uint64_t count) const;
  std::vector<ProcessInfo> GetTopByDisk(std::uint64_t count) const;
  std::vector<ProcessInfo> GetTopByNetwork(std::uint64_t count) const;
  // How many sets of views have been swapped in (0: none yet). Whoever
  // renders the views can keep what it rendered until this number moves:
  // a reader that takes it before and after copying a view, and sees the
  // same number twice, copied that set's view.
  std::uint64_t RefreshCount() const { return refresh_count_.load(); }

  // The services hosted by process `pid`, joined with ", " (after three:
  // " +N more"); empty when none are known.
  std::string GetSvchostServices(std::uint32_t pid) const;
  // One line "name: library or command" per hosted service, joined with
  // line feeds; empty when none.
  std::string GetServiceDllPaths(std::uint32_t pid) const;
  // True unless `path` names the service host of the system folders (letter
  // case ignored); an empty path is not suspicious.
  static bool IsSuspiciousSvchostPath(const std::string& path);
  // The CPU figure the counter list gives a process it cannot measure: the
  // first record whose name equals `entry_name` (both without a trailing
  // ".exe", letter case as written); 0 when none does.
  static double CounterListCpu(std::string_view entry_name,
                               const std::vector<PdhProcessInfo>& records);
  // The GPU engine text of a row: the engine's name with its running time
  // (100-ns units) written as "1h 5m 9s" when that is between 1 s and 365
  // days, else the name alone.
  static std::string GpuEngineText(const std::string& engine_name, std::uint64_t running_time);

 private:
  using ProcessMap = std::unordered_map<std::uint32_t, std::unique_ptr<ProcessEntry>>;

  void RefreshProcessList();
  void UpdateCpuUsage();
  // The processor times of a sampled entry and when they were read: those
  // of the list refresh when it ran since the last sample, otherwise a
  // fresh read (CPU pass only).
  std::optional<std::pair<platform::ProcessTimes, std::int64_t>> TimesOf(
      ProcessEntry& entry) const;
  // `listed_now`: the list refresh ran in this update.
  void UpdateMemoryUsage(bool listed_now);
  void UpdateGpuUsage();
  std::vector<ProcessInfo> BuildProcessSnapshot() const;
  void RebuildViews();

  std::unique_ptr<ProcessEntry> CreateEntry(const platform::ProcessSnapshotEntry& seen,
                                            std::int64_t now_ns) const;
  void DecorateServiceHost(ProcessEntry& entry, std::uint32_t pid, const std::string& image_path,
                           bool test_path) const;
  std::vector<ProcessInfo> CopyView(const std::vector<ProcessInfo>& view,
                                    std::uint64_t count) const;
  std::int64_t NowNs() const;

  std::vector<ProcessInfo> cpu_view_;
  std::vector<ProcessInfo> memory_view_;
  std::vector<ProcessInfo> gpu_view_;
  std::vector<ProcessInfo> disk_view_;
  std::vector<ProcessInfo> network_view_;
  bool views_ready_ = false;
  mutable std::mutex views_mutex_;
  std::atomic<std::uint64_t> refresh_count_{0};
  std::atomic<std::int32_t> update_count_{0};

  ProcessMap processes_;
  std::unique_ptr<PDHMonitor> pdh_monitor_;
  std::unique_ptr<D3DKMTGpuMonitor> gpu_monitor_;
  std::unique_ptr<NetworkProcessMonitor> network_monitor_;
  std::unique_ptr<SecurityAnalysisWorker> security_worker_;
  std::uint32_t processor_count_ = 0;
  // Steady-clock nanoseconds; 0 means "never".
  std::int64_t last_refresh_ = 0;
  std::int64_t last_cpu_update_ = 0;
  std::int64_t last_memory_update_ = 0;
  std::int64_t last_gpu_update_ = 0;
  bool initialized_ = false;

  const platform::ProcessSource& source_;
  const platform::ServiceLookup& services_;
  const platform::Clock& clock_;
  std::function<std::unique_ptr<PDHMonitor>()> make_pdh_monitor_;
  std::function<std::unique_ptr<D3DKMTGpuMonitor>()> make_gpu_monitor_;
  std::function<std::unique_ptr<NetworkProcessMonitor>()> make_network_monitor_;
};

}  // namespace kestrune::hardware
