#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Core/platform/base/clock.h"
#include "Core/platform/files/host_root.h"
#include "Core/platform/process/process_source.h"

namespace kestrune::hardware {

// The eleven memory counters. Rates are per second; the byte counters are
// MiB; available_mb is passed through as the counter gives it.
struct PdhMemoryStats {
  double page_faults_per_sec = 0.0;
  double cache_faults_per_sec = 0.0;
  double page_reads_per_sec = 0.0;
  double page_writes_per_sec = 0.0;
  double standby_cache_mb = 0.0;
  double modified_list_mb = 0.0;
  double available_mb = 0.0;
  double committed_mb = 0.0;
  double commit_limit_mb = 0.0;
  double pool_paged_mb = 0.0;
  double pool_nonpaged_mb = 0.0;
};

// The seven system counters.
struct PdhSystemStats {
  std::uint32_t handle_count = 0;
  std::uint32_t thread_count = 0;
  double context_switches_per_sec = 0.0;
  double system_calls_per_sec = 0.0;
  double interrupt_time_percent = 0.0;
  double dpc_time_percent = 0.0;
  double privileged_time_percent = 0.0;
};

// One process of GetTopProcesses.
struct PdhProcessInfo {
  std::uint32_t pid = 0;
  std::string name;
  std::string path;          // empty when it cannot be read
  double cpu_percent = 0.0;  // not measured; always 0
  double working_set_mb = 0.0;
  std::uint32_t handle_count = 0;
  std::uint32_t thread_count = 0;
  double pagefile_mb = 0.0;
  std::uint32_t age_seconds = 0;
};

// One performance-counter query with eighteen system-wide counters (eleven
// about memory, seven about the system), plus a process list taken straight
// from the process source. Rates and percentages need two collections;
// Initialize makes the first two. A counter that could not be added or read
// gives 0.
//
// Threading: no locks and no threads. An instance is used by one owner at a
// time (the process monitor's CPU pass, or the hardware monitor's memory
// reader); two instances are independent.
class PDHMonitor {
 public:
  // Reads this machine (host root from the environment, real clock).
  PDHMonitor();
  // Reads the tree under `root`; the clock times collections and the
  // pause between the two priming collections. `clock` and `processes` must
  // outlive the monitor.
  PDHMonitor(platform::HostRoot root, const platform::Clock& clock,
             const platform::ProcessSource& processes);
  ~PDHMonitor();

  PDHMonitor(const PDHMonitor&) = delete;
  PDHMonitor& operator=(const PDHMonitor&) = delete;

  // Opens the query and adds the counters. False (with an ERROR line) when
  // the query cannot be opened.
  bool Initialize();
  // False when no query is open or the collection failed.
  bool CollectData();
  // From the last collection; neither collects.
  PdhMemoryStats GetMemoryStats() const;
  PdhSystemStats GetSystemStats() const;
  // Every process, sorted by `sort_by` ("cpu" or "memory", exactly as
  // written; anything else keeps snapshot order) and cut to `count`. A
  // count of 0 or less gives an empty list. Works without a query.
  std::vector<PdhProcessInfo> GetTopProcesses(int count, const std::string& sort_by) const;
  // Closes the query; later collections fail and reads give 0.
  void Shutdown();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kestrune::hardware
