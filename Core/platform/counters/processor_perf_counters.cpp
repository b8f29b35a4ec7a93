/*
 * Counter factories for processor time and processor frequency. They turn an instance name into a
 * kernel cpu number through the topology, then return readers that hold the query's shared
 * ProcessorCounterSource by reference. Collect reads the stat snapshot, computes busy percentages
 * against the previous snapshot, and then reads the clocks of the watched CPUs. Readers only
 * return values cached by the last Collect, so they never read files themselves.
 */
#include "Core/platform/counters/processor_perf_counters.h"

#include <charconv>
#include <vector>

#include "Core/platform/cpu/cpu_clock.h"
#include "Core/platform/counters/perf_counter_sources.h"

namespace kestrune::platform {
namespace {

constexpr std::string_view kTotalInstance = "_Total";
// "\Processor Information" instances are "<group>,<n>"; the service asks
// for group 0 and, as fall-back, for "_Total".
constexpr std::string_view kGroupZeroPrefix = "0,";
constexpr std::string_view kGroupTotalPrefix = "_Total,";

// The whole text must be a non-negative decimal number: "3" gives 3, while "", "3x" and "-1" give
// nothing.
std::optional<int> ParsePosition(std::string_view text) {
  int value = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

PerfCounterReader MakeProcessorTime(PerfCounterSources& sources,
                                    std::optional<std::string_view> instance) {
  // A missing instance, or one that resolves to no CPU, yields an empty reader instead of a
  // counter.
  if (!instance) return {};
  ProcessorCounterSource& source = sources.Get<ProcessorCounterSource>();
  if (PerfCounterNamesEqual(*instance, kTotalInstance)) {
    // "_Total" reads the aggregate cpu line, which is selected by passing no kernel cpu.
    return [&source] { return source.BusyPercent(std::nullopt); };
  }
  const auto position = ParsePosition(*instance);
  if (!position) return {};
  // A position is an index into the topology's sorted order. If cpu0 and cpu4 share a core,
  // position 1 maps to kernel cpu 4.
  const auto cpu = source.Topology().KernelCpuAt(*position);
  if (!cpu) return {};
  return [&source, kernel = *cpu] { return source.BusyPercent(kernel); };
}

PerfCounterReader MakeProcessorFrequency(PerfCounterSources& sources,
                                         std::optional<std::string_view> instance) {
  if (!instance) return {};
  std::string_view rest = *instance;
  // The "0," prefix must match exactly, while "_Total," goes through PerfCounterNamesEqual. Both
  // "0,2" and "_Total,2" resolve to position 2, and another group such as "1,2" gives nothing.
  if (rest.substr(0, kGroupZeroPrefix.size()) == kGroupZeroPrefix) {
    rest.remove_prefix(kGroupZeroPrefix.size());
  } else if (PerfCounterNamesEqual(rest.substr(0, kGroupTotalPrefix.size()), kGroupTotalPrefix)) {
    rest.remove_prefix(kGroupTotalPrefix.size());
  } else {
    return {};
  }
  const auto position = ParsePosition(rest);
  if (!position) return {};
  ProcessorCounterSource& source = sources.Get<ProcessorCounterSource>();
  const auto cpu = source.Topology().KernelCpuAt(*position);
  if (!cpu) return {};
  // Registering the CPU before returning lets the next Collect read its clock. Until that Collect
  // runs, FrequencyMhz gives nothing.
  source.WatchFrequency(*cpu);
  return [&source, kernel = *cpu] { return source.FrequencyMhz(kernel); };
}

constexpr PerfCounterDefinition kProcessorCounters[] = {
    {"Processor", "% Processor Time", &MakeProcessorTime},
    {"Processor Information", "Processor Frequency", &MakeProcessorFrequency},
};

}  // namespace

std::span<const PerfCounterDefinition> ProcessorPerfCounterDefinitions() {
  return kProcessorCounters;
}

// The topology is read once here, so positions keep the mapping that was in effect when the source
// was created.
ProcessorCounterSource::ProcessorCounterSource(const PerfCounterHost& host)
    : root_(host.root), topology_(CpuTopologyReader(host.root).Read()) {}

bool ProcessorCounterSource::Collect() {
  bool ok = true;
  auto current = ProcStatReader(root_).Read();
  // A failed read leaves last_ and the busy values untouched and returns false, but the watched
  // clocks are still read below.
  if (!current) {
    ok = false;
  } else {
    if (last_) {
      if (last_->total && current->total) {
        // When BusyPercent gives nothing (no tick passed), the previous busy value stays in place
        // instead of being replaced.
        if (auto busy = platform::BusyPercent(*last_->total, *current->total)) total_busy_ = busy;
      }
      for (const auto& [cpu, times] : current->cpus) {
        const auto before = last_->cpus.find(cpu);
        // A cpu line missing from the previous snapshot, for example a CPU that just came online,
        // gets no value until the next collection.
        if (before == last_->cpus.end()) continue;
        if (auto busy = platform::BusyPercent(before->second, times)) cpu_busy_[cpu] = *busy;
      }
    }
    last_ = std::move(current);
  }

  if (!watched_clocks_.empty()) {
    // The set is copied into a vector because ReadMhz answers by index. clocks[i] belongs to
    // cpus[i], in ascending cpu order.
    const std::vector<int> cpus(watched_clocks_.begin(), watched_clocks_.end());
    const auto clocks = CpuClockReader(root_).ReadMhz(cpus);
    for (std::size_t i = 0; i < cpus.size(); ++i) {
      if (clocks[i]) {
        clocks_mhz_[cpus[i]] = *clocks[i];
      } else {
        // A CPU whose clock can no longer be read is erased, so it reports nothing rather than a
        // stale frequency.
        clocks_mhz_.erase(cpus[i]);
      }
    }
  }
  return ok;
}

std::optional<double> ProcessorCounterSource::BusyPercent(std::optional<int> kernel_cpu) const {
  // Empty kernel_cpu selects the aggregate line. It is nothing until two collections have
  // succeeded.
  if (!kernel_cpu) return total_busy_;
  const auto it = cpu_busy_.find(*kernel_cpu);
  if (it == cpu_busy_.end()) return std::nullopt;
  return it->second;
}

std::optional<double> ProcessorCounterSource::FrequencyMhz(int kernel_cpu) const {
  const auto it = clocks_mhz_.find(kernel_cpu);
  if (it == clocks_mhz_.end()) return std::nullopt;
  return it->second;
}

}  // namespace kestrune::platform
