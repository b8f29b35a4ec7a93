/*
 * Turns the client statistics that DRM drivers publish into per-process GPU records: memory held,
 * the busiest engine, its running time and a usage percent. Initialize lists the adapters once.
 * Each GetProcessGpuUsage call runs SampleProcesses, which reads every process's clients, sums
 * resident memory by region kind and turns each engine's counters into a running time in 100-ns
 * units through EngineRunningTime. It then keeps the busiest engine and compares that time with
 * the process's previous sample. Two maps carry state between calls: engine_history_, keyed by
 * (pid, client, engine), and previous_samples_, keyed by pid. Both are pruned at the end of every
 * sample.
 */
#include "Core/hardware-monitoring/gpu/d3dkmt_gpu_monitor.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "Core/shared-utils/logger.h"

namespace kestrune::hardware {
namespace {

// Ten 365-day years in 100-ns units: a running time this large is a bogus
// counter, not work done.
constexpr std::uint64_t kRunningTimeCap = 3'153'600'000'000'000ull;
// A process whose previous sample is this old starts over.
constexpr std::int64_t kPreviousSampleLifetimeNs = 6'000'000'000;
// Divides nanoseconds into the 100-ns units of the records: 2,500 ns becomes 25.
constexpr std::uint64_t kNsPer100ns = 100;
// Upper bound on the length of an unknown engine key that EngineName returns.
constexpr std::size_t kMaxEngineNameBytes = 31;
constexpr std::string_view kUnknownProcess = "Unknown";

struct EngineNameRow {
  std::string_view key;
  std::string_view name;
};
// DRM engine keys of the drivers that publish client statistics, by the
// engine class they stand for.
constexpr std::array<EngineNameRow, 17> kEngineNames = {{
    {"gfx", "3D"},
    {"render", "3D"},
    {"rcs", "3D"},
    {"gpu", "3D"},
    {"fragment", "3D"},
    {"vertex-tiler", "3D"},
    {"dec", "Video Decode"},
    {"video", "Video Decode"},
    {"vcs", "Video Decode"},
    {"enc", "Video Encode"},
    {"enc_1", "Video Encode"},
    {"video-enhance", "Video Processing"},
    {"vecs", "Video Processing"},
    {"copy", "Copy"},
    {"bcs", "Copy"},
    {"dma", "Copy"},
    {"sdma", "Copy"},
}};

// Regions in the GPU's own memory; everything else (gtt, system, cpu, ...)
// is system memory the GPU maps, the counterpart of an aperture segment.
bool IsDedicatedRegion(std::string_view region) {
  // A prefix match, so a region name with a suffix after one of these words still counts as
  // dedicated memory.
  return region.starts_with("vram") || region.starts_with("local") ||
         region.starts_with("stolen");
}

void LogD3dkmt(LogLevel level, std::string_view message) {
  Logger::Instance().Log(LogCategory::sensors, level, message);
}

}  // namespace

D3DKMTGpuMonitor::D3DKMTGpuMonitor()
    : D3DKMTGpuMonitor(platform::SystemProcessSource(), platform::HostRoot::FromEnvironment(),
                       platform::SystemClock()) {}

D3DKMTGpuMonitor::D3DKMTGpuMonitor(const platform::ProcessSource& processes,
                                   platform::HostRoot root, const platform::Clock& clock)
    : processes_(processes), clients_(std::move(root)), clock_(clock) {}

D3DKMTGpuMonitor::~D3DKMTGpuMonitor() { Shutdown(); }

// Searches the table in order and takes the first exact match, so "rcs" gives "3D". A key missing
// from the table comes back as itself, and a 40-byte key is cut to its first 31 bytes.
std::string D3DKMTGpuMonitor::EngineName(std::string_view key) {
  for (const EngineNameRow& row : kEngineNames) {
    if (row.key == key) return std::string(row.name);
  }
  return std::string(key.substr(0, kMaxEngineNameBytes));
}

// Steady time from the injected clock, in nanoseconds. It is used only for differences, so the
// epoch does not matter.
std::int64_t D3DKMTGpuMonitor::NowNs() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             clock_.SteadyNow().time_since_epoch())
      .count();
}

bool D3DKMTGpuMonitor::Initialize() {
  // A second call after success does nothing and returns true.
  if (initialized_) return true;
  if (!InitializeD3DKMT()) return false;
  if (EnumerateGpuAdapters()) {
    initialized_ = true;
    return true;
  }
  // A failed enumeration may leave a partial adapter list; Shutdown clears it so
  // GetProcessGpuUsage stays empty.
  Shutdown();
  return false;
}

// The statistics are files the kernel publishes; there is no library to
// load.
bool D3DKMTGpuMonitor::InitializeD3DKMT() { return true; }

// ListAdapters reports failure through the out parameter. A nonzero error is logged and fails,
// while no error with no adapters fails without a log line.
bool D3DKMTGpuMonitor::EnumerateGpuAdapters() {
  int error_number = 0;
  adapters_ = clients_.ListAdapters(error_number);
  if (error_number != 0) {
    LogD3dkmt(LogLevel::ERROR, "[D3DKMT] SetupDiGetClassDevsW failed: " + std::to_string(error_number));
    return false;
  }
  return !adapters_.empty();
}

std::uint64_t D3DKMTGpuMonitor::EngineRunningTime(std::uint32_t pid,
                                                  const platform::DrmClient& client,
                                                  const std::string& engine,
                                                  const platform::DrmEngineCounters& counters,
                                                  std::int64_t now_ns) {
  // The client key is part of the key, so two clients of one process keep separate counters and
  // baselines.
  const EngineKey key{pid, client.key, engine};
  const auto found = engine_history_.find(key);
  const EngineHistory* last = found == engine_history_.end() ? nullptr : &found->second;

  // Busy-nanosecond drivers give a cumulative time directly. For example, 8,000,000 ns busy with
  // capacity 2 gives 8,000,000 / 100 / 2 = 40,000 units.
  if (counters.busy_ns) {
    // A counter must not go back; a driver glitch reads as no progress.
    const std::uint64_t busy = last ? std::max(*counters.busy_ns, last->value) : *counters.busy_ns;
    engine_history_[key] = EngineHistory{busy, 0, 0, now_ns, true};
    return busy / kNsPer100ns / counters.capacity;
  }
  // This path writes no history, so an existing entry for this engine stays unseen and is erased
  // at the end of the sample.
  if (!counters.cycles || !counters.total_cycles) return 0;

  // Cycles tell only the share of the GPU's time the client ran; the
  // running time builds up from the first sample that saw the client.
  EngineHistory next{*counters.cycles, *counters.total_cycles, 0, now_ns, true};
  if (last) {
    next.value = std::max(next.value, last->value);
    next.total_cycles = std::max(next.total_cycles, last->total_cycles);
    next.running_time = last->running_time;
    // Example: cycles rose 300 out of 1,000 total, capacity 1, over 2,000,000,000 ns. The share is
    // 0.3, which adds 0.3 × 2e9 / 100 = 6,000,000 units.
    const std::uint64_t cycles = next.value - last->value;
    const std::uint64_t total = next.total_cycles - last->total_cycles;
    const std::int64_t elapsed_ns = now_ns - last->time_ns;
    // When total cycles or the clock did not advance, the running time stays put but the baseline
    // still moves to this read.
    if (total > 0 && elapsed_ns > 0) {
      const double share = std::min(1.0, static_cast<double>(cycles) /
                                             static_cast<double>(total) /
                                             static_cast<double>(counters.capacity));
      next.running_time += static_cast<std::uint64_t>(
          share * static_cast<double>(elapsed_ns) / static_cast<double>(kNsPer100ns));
    }
  }
  engine_history_[key] = next;
  return next.running_time;
}

void D3DKMTGpuMonitor::SampleProcesses(std::map<std::uint32_t, GpuProcessInfo>& results) {
  // With no snapshot the call returns early, so neither map is pruned and histories stay marked as
  // seen.
  const auto snapshot = processes_.Snapshot();
  if (!snapshot) return;

  // Every entry starts unseen; EngineRunningTime writes seen = true for each engine it reads, and
  // the erase at the end drops the rest.
  for (auto& [key, history] : engine_history_) history.seen = false;

  for (const platform::ProcessSnapshotEntry& process : *snapshot) {
    const std::uint32_t pid = process.token.pid;
    // Pid 0 is never sampled.
    if (pid == 0) continue;
    const auto clients = clients_.ReadClients(pid, adapters_);
    if (!clients || clients->empty()) continue;
    // Taken after ReadClients, so the stamp follows this process's read rather than the start of
    // the snapshot.
    const std::int64_t now = NowNs();

    GpuProcessInfo info;
    info.pid = pid;
    info.process_name = process.exe_name.empty() ? std::string(kUnknownProcess) : process.exe_name;
    // Running time per (adapter, engine key), summed over the clients.
    std::map<std::pair<std::size_t, std::string>, std::uint64_t> engines;
    for (const platform::DrmClient& client : *clients) {
      for (const auto& [region, memory] : client.info.regions) {
        (IsDedicatedRegion(region) ? info.dedicated_bytes : info.shared_bytes) +=
            memory.ResidentBytes();
      }
      for (const auto& [engine, counters] : client.info.engines) {
        engines[{client.adapter, engine}] += EngineRunningTime(pid, client, engine, counters, now);
      }
    }
    // Map order is adapter index, then engine key, and the comparison is strict, so ties keep the
    // first engine. An all-zero process keeps an empty engine_name. Times at or above the cap are
    // ignored.
    for (const auto& [engine, running_time] : engines) {
      if (running_time < kRunningTimeCap && running_time > info.running_time) {
        info.running_time = running_time;
        info.engine_name = EngineName(engine.second);
      }
    }
    // A dropped process keeps its old previous sample, which then ages out.
    if (info.dedicated_bytes == 0 && info.shared_bytes == 0 && info.running_time == 0) continue;

    const auto previous = previous_samples_.find(pid);
    if (previous != previous_samples_.end()) {
      // Elapsed time in 100-ns units, truncated to whole microseconds. Over 1,000,000,000 ns it is
      // 10,000,000 units, so a rise of 2,500,000 in running time gives 25%.
      const std::uint64_t elapsed =
          static_cast<std::uint64_t>(std::max<std::int64_t>(0, now - previous->second.time_ns) /
                                     1000) *
          10;
      // A running time below the previous one (a closed client, a reused
      // pid) is no measure of this interval: 0, and a new baseline.
      if (elapsed != 0 && info.running_time >= previous->second.running_time) {
        const double usage =
            static_cast<double>(info.running_time - previous->second.running_time) /
            static_cast<double>(elapsed) * 100.0;
        info.gpu_usage = std::clamp(usage, 0.0, 100.0);
      }
    }
    // Stored even when no usage was computed, so this read becomes the next baseline.
    previous_samples_[pid] = PreviousSample{info.running_time, now};
    results[pid] = std::move(info);
  }

  std::erase_if(engine_history_, [](const auto& item) { return !item.second.seen; });
  const std::int64_t now = NowNs();
  // Entries written in this sample are stamped at or near now and survive. A pid that is absent
  // for 6 s or more starts over with usage 0.
  std::erase_if(previous_samples_, [now](const auto& item) {
    return now - item.second.time_ns >= kPreviousSampleLifetimeNs;
  });
}

// Samples are keyed by pid, so the stable sort leaves processes with equal total memory in pid
// order.
std::vector<GpuProcessInfo> D3DKMTGpuMonitor::GetProcessGpuUsage() {
  if (!initialized_) return {};
  std::map<std::uint32_t, GpuProcessInfo> samples;
  SampleProcesses(samples);
  std::vector<GpuProcessInfo> records;
  records.reserve(samples.size());
  for (auto& [pid, info] : samples) records.push_back(std::move(info));
  std::stable_sort(records.begin(), records.end(),
                   [](const GpuProcessInfo& a, const GpuProcessInfo& b) {
                     return a.dedicated_bytes + a.shared_bytes > b.dedicated_bytes + b.shared_bytes;
                   });
  return records;
}

void D3DKMTGpuMonitor::Shutdown() {
  // Only the adapters and the flag are reset. The history maps survive, so a later Initialize
  // continues from the old baselines.
  if (!initialized_ && adapters_.empty()) return;
  adapters_.clear();
  initialized_ = false;
}

}  // namespace kestrune::hardware
