#pragma once

#include <map>
#include <optional>
#include <set>
#include <span>

#include "Core/platform/cpu/cpu_topology.h"
#include "Core/platform/counters/perf_counter_source.h"
#include "Core/platform/cpu/proc_stat.h"

namespace kestrune::platform {

// The processor counters:
//   "\Processor(_Total)\% Processor Time"
//   "\Processor(<n>)\% Processor Time"
//   "\Processor Information(0,<n>)\Processor Frequency"
//   "\Processor Information(_Total,<n>)\Processor Frequency"
// <n> is a position in the Windows processor order of CpuTopology (threads
// of one core adjacent), not a kernel cpu number; a position at or past the
// number of online CPUs names no counter.
std::span<const PerfCounterDefinition> ProcessorPerfCounterDefinitions();

// Shared data of the processor counters: the topology (read once), the last
// <proc>/stat snapshot with the busy percentage of every cpu line, and the
// current clock of the CPUs whose frequency is watched.
//
// "% Processor Time" compares the last two collections; with fewer than two
// it is not available. When no tick passed between two collections (several
// callers collecting in a row) the line keeps its last value rather than
// dropping to 0. The frequency is read at collection time, in MHz.
//
// Threading: used under the owning query's mutex only.
class ProcessorCounterSource final : public PerfCounterSource {
 public:
  explicit ProcessorCounterSource(const PerfCounterHost& host);

  bool Collect() override;

  const CpuTopology& Topology() const { return topology_; }

  // Busy percentage of the "cpu" line (kernel_cpu empty) or of "cpu<k>".
  std::optional<double> BusyPercent(std::optional<int> kernel_cpu) const;

  // Adds a CPU whose clock each collection reads.
  void WatchFrequency(int kernel_cpu) { watched_clocks_.insert(kernel_cpu); }
  std::optional<double> FrequencyMhz(int kernel_cpu) const;

 private:
  HostRoot root_;
  CpuTopology topology_;
  std::optional<ProcStatSnapshot> last_;
  std::optional<double> total_busy_;
  std::map<int, double> cpu_busy_;
  std::set<int> watched_clocks_;
  std::map<int, double> clocks_mhz_;
};

}  // namespace kestrune::platform
