/*
 * Builds the CPU topology. The online CPU list comes from sysfs, with fallbacks to the <proc>/stat
 * cpu lines and finally to cpu 0 alone. Package and core ids are read per CPU from sysfs.
 * BuildCpuTopology sorts logical CPUs by package, core and cpu so that threads of one core are
 * adjacent, then groups them into cores. If any online CPU lacks ids, it keeps ascending cpu order
 * and guesses the cores as equal runs. KernelCpuAt maps a position in that order to a kernel cpu
 * number.
 */
#include "Core/platform/cpu/cpu_topology.h"

#include <algorithm>
#include <string>
#include <tuple>

#include "Core/platform/cpu/proc_stat.h"
#include "Core/platform/files/sysfs.h"

namespace kestrune::platform {
namespace {

// Guards against a corrupt list such as "0-4000000000".
constexpr int kMaxCpuNumber = 1 << 16;

// Accepts 0 to 65536 only, so a corrupt range cannot produce billions of entries.
std::optional<int> ParseCpuNumber(std::string_view text) {
  const auto value = ParseInteger(text);
  if (!value || *value < 0 || *value > kMaxCpuNumber) return std::nullopt;
  return static_cast<int>(*value);
}

}  // namespace

std::optional<int> CpuTopology::KernelCpuAt(int position) const {
  // Positions outside 0 to logical.size() - 1 give nothing.
  if (position < 0 || position >= static_cast<int>(logical.size())) return std::nullopt;
  return logical[static_cast<std::size_t>(position)].cpu;
}

// One or zero CPUs give 1 core; otherwise half rounded down, so 8 gives 4 and 7 gives 3.
int EstimatedCoreCount(int logical_count) { return logical_count < 2 ? 1 : logical_count / 2; }

CpuTopology BuildCpuTopology(std::vector<int> online, const std::map<int, std::pair<int, int>>& ids) {
  std::sort(online.begin(), online.end());
  // Sorting and removing duplicates means a CPU that is listed twice is counted once.
  online.erase(std::unique(online.begin(), online.end()), online.end());

  CpuTopology topology;
  topology.online_count = static_cast<int>(online.size());
  // True only when every online CPU has both ids. An empty list gives false.
  topology.has_topology = !online.empty() && std::all_of(online.begin(), online.end(), [&](int cpu) {
    return ids.count(cpu) != 0;
  });
  for (int cpu : online) {
    LogicalCpu entry;
    entry.cpu = cpu;
    if (auto it = ids.find(cpu); it != ids.end()) {
      entry.package = it->second.first;
      entry.core_id = it->second.second;
    }
    topology.logical.push_back(entry);
  }

  if (topology.has_topology) {
    // For example, cpus 0 to 3 with core ids 0, 1, 0, 1 in package 0 sort to 0, 2, 1, 3, giving
    // the cores {0,2} and {1,3}.
    std::sort(topology.logical.begin(), topology.logical.end(), [](const LogicalCpu& a, const LogicalCpu& b) {
      return std::tie(a.package, a.core_id, a.cpu) < std::tie(b.package, b.core_id, b.cpu);
    });
    for (std::size_t i = 0; i < topology.logical.size(); ++i) {
      const LogicalCpu& cpu = topology.logical[i];
      // A new core starts whenever the package or the core id differs from the previous entry in
      // the sorted order.
      const bool new_core = i == 0 || cpu.package != topology.logical[i - 1].package ||
                            cpu.core_id != topology.logical[i - 1].core_id;
      if (new_core) topology.cores.emplace_back();
      topology.cores.back().push_back(cpu.cpu);
    }
    topology.physical_core_count = static_cast<int>(topology.cores.size());
    return topology;
  }

  // Unknown topology: group adjacent positions the way the service's
  // counters assume (core i watches position i * S).
  const int count = EstimatedCoreCount(topology.online_count);
  // With 7 online CPUs, count is 3 and per_core is 2, giving {0,1}, {2,3} and {4,5}; position 6
  // belongs to no core. With 0 online CPUs, per_core is 0 and no core is built.
  const int per_core = topology.online_count / count;
  for (int core = 0; core < count && per_core > 0; ++core) {
    std::vector<int> threads;
    for (int t = 0; t < per_core; ++t) {
      threads.push_back(topology.logical[static_cast<std::size_t>(core * per_core + t)].cpu);
    }
    topology.cores.push_back(std::move(threads));
  }
  return topology;
}

CpuTopologyReader::CpuTopologyReader(HostRoot root) : root_(std::move(root)) {}

CpuTopology CpuTopologyReader::Read() const {
  std::vector<int> online;
  if (const auto text = ReadAttribute(root_.Path("/sys/devices/system/cpu/online"))) {
    if (auto list = ParseCpuList(*text)) online = std::move(*list);
  }
  // An empty or unparsable online list falls back to the cpu<k> lines of the stat file.
  if (online.empty()) {
    if (const auto stat = ProcStatReader(root_).Read()) {
      for (const auto& [cpu, times] : stat->cpus) online.push_back(cpu);
    }
  }
  // The result always has at least one CPU.
  if (online.empty()) online.push_back(0);

  std::map<int, std::pair<int, int>> ids;
  for (int cpu : online) {
    const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    const auto package = ReadIntegerAttribute(root_.Path(base + "physical_package_id"));
    const auto core = ReadIntegerAttribute(root_.Path(base + "core_id"));
    // A CPU missing either id is left out of ids, which makes has_topology false for the whole
    // machine.
    if (package && core) ids[cpu] = {static_cast<int>(*package), static_cast<int>(*core)};
  }
  return BuildCpuTopology(std::move(online), ids);
}

std::optional<std::vector<int>> CpuTopologyReader::ParseCpuList(std::string_view text) {
  text = TrimSpace(text);
  std::vector<int> cpus;
  // Empty text gives an empty list, not a failure, so Read falls back to the other sources.
  if (text.empty()) return cpus;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    const auto dash = item.find('-');
    const auto first = ParseCpuNumber(item.substr(0, dash));
    // An item without a dash is a single CPU: first and last are the same number.
    const auto last = dash == std::string_view::npos ? first : ParseCpuNumber(item.substr(dash + 1));
    // For example, "0-3,8" gives 0, 1, 2, 3, 8. A reversed range such as "3-1" or any bad number
    // makes the whole list fail.
    if (!first || !last || *last < *first) return std::nullopt;
    for (int cpu = *first; cpu <= *last; ++cpu) cpus.push_back(cpu);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return cpus;
}

}  // namespace kestrune::platform
