#pragma once

#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "Core/platform/files/host_root.h"

namespace kestrune::platform {

// One online logical CPU.
struct LogicalCpu {
  int cpu = 0;            // kernel number (cpu<k>)
  int package = -1;       // topology/physical_package_id, -1 when unknown
  int core_id = -1;       // topology/core_id, -1 when unknown
};

// The processors in the order Windows numbers them: the threads of one core
// are adjacent. Linux often numbers the first thread of every core before
// the second ones (cpu0-3, then their siblings cpu4-7), so position n here
// is what "\Processor(n)" means to the service, and "CPU Core #k" of the
// companion means the core at position k - 1 of `cores`. The CPU counters,
// the stand-in companion and the CPU builder must all use this one order.
struct CpuTopology {
  // Number of online logical CPUs (the system-information count).
  int online_count = 0;
  // True when every online CPU has its topology/ ids.
  bool has_topology = false;
  // Distinct (package, core_id) pairs among the online CPUs; 0 when the
  // topology is unknown (the processor-relation query "needs 0 bytes").
  int physical_core_count = 0;
  // Online CPUs sorted by (package, core_id, cpu number); by cpu number
  // alone when the topology is unknown.
  std::vector<LogicalCpu> logical;
  // The cores in order; each lists its threads' kernel numbers, ascending.
  // Without topology the cores are estimated as the service does: L / 2
  // cores (1 when L < 2) of L / cores adjacent positions each.
  std::vector<std::vector<int>> cores;

  // Kernel cpu number at Windows position `position`, or nothing when out
  // of range.
  std::optional<int> KernelCpuAt(int position) const;
};

// The core count the service assumes when the topology is unknown: half
// the logical processors, at least 1.
int EstimatedCoreCount(int logical_count);

// Builds the order from the online CPU numbers and the (package, core_id)
// of each; `ids` may lack entries, and then the topology counts as unknown.
CpuTopology BuildCpuTopology(std::vector<int> online,
                             const std::map<int, std::pair<int, int>>& ids);

// Reads <sys>/devices/system/cpu under a host root.
//
// Threading: immutable; safe to share.
class CpuTopologyReader {
 public:
  explicit CpuTopologyReader(HostRoot root = HostRoot());

  // Online CPUs from <sys>/devices/system/cpu/online; when that file is
  // missing, the cpu<k> lines of <proc>/stat; else one CPU, number 0.
  CpuTopology Read() const;

  // Parses a kernel cpu list such as "0-3,8,10-11\n". Nothing when the text
  // is malformed.
  static std::optional<std::vector<int>> ParseCpuList(std::string_view text);

 private:
  HostRoot root_;
};

}  // namespace kestrune::platform
