/*
 * Reads a fixed set of memory, kernel and processor performance counters through one counter
 * query, and lists processes from a process snapshot. Initialize opens the query under the host
 * root and adds every path from kCounterPaths at its enum index. It then collects twice so rate
 * counters have an interval. CollectData refreshes the values, and GetMemoryStats and
 * GetSystemStats read whatever the last collection left. GetTopProcesses does not use the query,
 * and Shutdown drops it.
 */
#include "Core/hardware-monitoring/pdh_monitor.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>

#include "Core/platform/counters/perf_counter_query.h"
#include "Core/shared-utils/logger.h"

namespace kestrune::hardware {
namespace {

// The counters in the order Initialize adds them and the results lay them
// out.
enum Counter : std::size_t {
  kPageFaults,
  kCacheFaults,
  kPageReads,
  kPageWrites,
  kStandbyCache,
  kModifiedList,
  kAvailable,
  kCommitted,
  kCommitLimit,
  kPoolPaged,
  kPoolNonpaged,
  kHandleCount,
  kThreadCount,
  kContextSwitches,
  kSystemCalls,
  kInterruptTime,
  kDpcTime,
  kPrivilegedTime,
  // Not a counter: the number of entries, used to size both arrays.
  kCounterCount,
};

// Indexed by Counter, so a path added or moved here must move with its enum entry, or every
// reading shifts.
constexpr std::array<std::string_view, kCounterCount> kCounterPaths = {
    "\\Memory\\Page Faults/sec",
    "\\Memory\\Cache Faults/sec",
    "\\Memory\\Page Reads/sec",
    "\\Memory\\Page Writes/sec",
    "\\Memory\\Standby Cache Core Bytes",
    "\\Memory\\Modified Page List Bytes",
    "\\Memory\\Available MBytes",
    "\\Memory\\Committed Bytes",
    "\\Memory\\Commit Limit",
    "\\Memory\\Pool Paged Bytes",
    "\\Memory\\Pool Nonpaged Bytes",
    "\\Process(_Total)\\Handle Count",
    "\\Process(_Total)\\Thread Count",
    "\\System\\Context Switches/sec",
    "\\System\\System Calls/sec",
    "\\Processor(_Total)\\% Interrupt Time",
    "\\Processor(_Total)\\% DPC Time",
    "\\Processor(_Total)\\% Privileged Time",
};

// The pause between the two priming collections, so that rates have an
// interval.
constexpr auto kPrimingPause = std::chrono::milliseconds(100);
// For example, 1,073,741,824 bytes / 1,048,576 gives 1024 MiB.
constexpr double kBytesPerMiB = 1024.0 * 1024.0;

double BytesToMiB(double bytes) { return bytes / kBytesPerMiB; }
// Overload for the process memory counters, which arrive as integers.
double BytesToMiB(std::uint64_t bytes) { return static_cast<double>(bytes) / kBytesPerMiB; }

}  // namespace

// Kept behind a pointer; clock and processes are references, so both must outlive the monitor.
struct PDHMonitor::State {
  platform::HostRoot root;
  const platform::Clock& clock;
  const platform::ProcessSource& processes;
  std::unique_ptr<platform::PerfCounterQuery> query;
  std::array<platform::PerfCounterQuery::Handle, kCounterCount> counters{};

  // A counter's value from the last collection, or 0.
  double Read(Counter counter) const {
    // A counter whose value cannot be read gives 0 instead of an error.
    return platform::PerfCounterQuery::ReadDouble(counters[counter]).value_or(0.0);
  }
};

PDHMonitor::PDHMonitor()
    : PDHMonitor(platform::HostRoot::FromEnvironment(), platform::SystemClock(),
                 platform::SystemProcessSource()) {}

PDHMonitor::PDHMonitor(platform::HostRoot root, const platform::Clock& clock,
                       const platform::ProcessSource& processes)
    : state_(std::make_unique<State>(State{std::move(root), clock, processes, nullptr, {}})) {}

PDHMonitor::~PDHMonitor() = default;

bool PDHMonitor::Initialize() {
  int status = 0;
  // status is filled in by Open and logged as is when no query comes back.
  state_->query = platform::PerfCounterQuery::Open({state_->root, &state_->clock}, status);
  if (!state_->query) {
    Logger::Instance().Log(LogCategory::sensors, LogLevel::ERROR,
                           fmt::format("Failed to open PDH query: {}", status));
    return false;
  }
  // Both Windows entry points (English and localised names) map to the one
  // table of the query, so a single lookup stands for the fallback.
  for (std::size_t i = 0; i < kCounterCount; ++i) {
    state_->counters[i] = state_->query->AddEnglishCounter(kCounterPaths[i]);
  }
  // Two collections 100 ms apart: per-second counters need two samples before they can report a
  // rate.
  state_->query->Collect();
  state_->clock.SleepFor(kPrimingPause);
  state_->query->Collect();
  return true;
}

bool PDHMonitor::CollectData() {
  if (!state_->query) return false;
  return state_->query->Collect();
}

PdhMemoryStats PDHMonitor::GetMemoryStats() const {
  const State& s = *state_;
  PdhMemoryStats stats;
  stats.page_faults_per_sec = s.Read(kPageFaults);
  stats.cache_faults_per_sec = s.Read(kCacheFaults);
  stats.page_reads_per_sec = s.Read(kPageReads);
  stats.page_writes_per_sec = s.Read(kPageWrites);
  stats.standby_cache_mb = BytesToMiB(s.Read(kStandbyCache));
  stats.modified_list_mb = BytesToMiB(s.Read(kModifiedList));
  // Not converted: this counter is already in megabytes.
  stats.available_mb = s.Read(kAvailable);
  stats.committed_mb = BytesToMiB(s.Read(kCommitted));
  stats.commit_limit_mb = BytesToMiB(s.Read(kCommitLimit));
  stats.pool_paged_mb = BytesToMiB(s.Read(kPoolPaged));
  stats.pool_nonpaged_mb = BytesToMiB(s.Read(kPoolNonpaged));
  return stats;
}

PdhSystemStats PDHMonitor::GetSystemStats() const {
  const State& s = *state_;
  PdhSystemStats stats;
  // The double is truncated to a whole count.
  stats.handle_count = static_cast<std::uint32_t>(s.Read(kHandleCount));
  stats.thread_count = static_cast<std::uint32_t>(s.Read(kThreadCount));
  stats.context_switches_per_sec = s.Read(kContextSwitches);
  stats.system_calls_per_sec = s.Read(kSystemCalls);
  stats.interrupt_time_percent = s.Read(kInterruptTime);
  stats.dpc_time_percent = s.Read(kDpcTime);
  stats.privileged_time_percent = s.Read(kPrivilegedTime);
  return stats;
}

std::vector<PdhProcessInfo> PDHMonitor::GetTopProcesses(int count,
                                                        const std::string& sort_by) const {
  // A count of 0 or less asks for nothing (and must not become a huge
  // unsigned cut).
  if (count <= 0) return {};
  const platform::ProcessSource& processes = state_->processes;
  const auto snapshot = processes.Snapshot();
  // A failed snapshot gives an empty list rather than partial data.
  if (!snapshot) return {};

  std::vector<PdhProcessInfo> records;
  records.reserve(snapshot->size());
  for (const platform::ProcessSnapshotEntry& seen : *snapshot) {
    PdhProcessInfo record;
    record.pid = seen.token.pid;
    record.name = seen.exe_name;
    record.thread_count = seen.thread_count;
    // When the process cannot be opened, the record keeps pid, name and thread count from the
    // snapshot and defaults for the rest.
    if (const auto token = processes.Open(seen.token)) {
      record.path = processes.ReadImagePath(*token).value_or(std::string());
      if (const auto memory = processes.ReadMemoryCounters(*token)) {
        record.working_set_mb = BytesToMiB(memory->working_set);
        record.pagefile_mb = BytesToMiB(memory->pagefile_usage);
      }
      record.handle_count = processes.HandleCount(*token);
      // An age that cannot be read becomes 0.
      record.age_seconds = static_cast<std::uint32_t>(processes.AgeSeconds(*token).value_or(0));
    }
    records.push_back(std::move(record));
  }

  // Sorting is descending; any other sort_by keeps snapshot order.
  if (sort_by == "cpu") {
    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
      return a.cpu_percent > b.cpu_percent;
    });
  } else if (sort_by == "memory") {
    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
      return a.working_set_mb > b.working_set_mb;
    });
  }
  // Truncating after the sort keeps the first count records, for example 5 of 200.
  if (records.size() > static_cast<std::size_t>(count)) {
    records.resize(static_cast<std::size_t>(count));
  }
  return records;
}

void PDHMonitor::Shutdown() {
  state_->query.reset();
  // Handles are cleared together with the query, so none outlive it.
  state_->counters.fill(nullptr);
}

}  // namespace kestrune::hardware
