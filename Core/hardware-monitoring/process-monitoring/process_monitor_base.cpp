/*
 * Keeps a map of live processes keyed by pid and publishes five sorted row views built from it.
 * Initialize reads the processor count, starts each optional sampler (performance counters, GPU,
 * network) and drops any that fails, then takes a first list and runs one Update. Each Update
 * refreshes the list on the calling thread every two seconds. It then runs the CPU, memory and GPU
 * passes on their own async threads when their periods have passed, waits for all of them and
 * rebuilds the views. The passes walk the same map at once, each writing its own fields, and none
 * adds or removes entries; readers copy views only under views_mutex_.
 */
#include "Core/hardware-monitoring/process-monitoring/process_monitor_base.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <future>
#include <limits>
#include <source_location>

#include "Core/hardware-monitoring/gpu/d3dkmt_gpu_monitor.h"
#include "Core/hardware-monitoring/network/network_process_monitor.h"
#include "Core/hardware-monitoring/process-monitoring/process_monitor.h"
#include "Core/hardware-monitoring/process-monitoring/process_view_rules.h"
#include "Core/shared-utils/logger.h"

namespace kestrune::hardware {
namespace {

constexpr std::uint32_t kIdlePid = 0;
// The "System interrupts" pseudo-entry: no process can have this id.
constexpr std::uint32_t kInterruptsPid = std::numeric_limits<std::uint32_t>::max();
constexpr std::string_view kInterruptsName = "System interrupts";
constexpr std::string_view kIdleName = "System Idle Process";
constexpr std::string_view kGpuDataSource = "PDH";
constexpr std::string_view kUnknownParent = "Unknown";

constexpr std::int64_t kNsPerMs = 1'000'000;
// Update relists at most every 2 s; the pass periods below are compared in whole milliseconds.
constexpr std::int64_t kRefreshIntervalNs = 2'000 * kNsPerMs;
constexpr std::int64_t kCpuPeriodMs = 1000;
constexpr std::int64_t kMemoryPeriodMs = 1500;
constexpr std::int64_t kGpuPeriodMs = 1500;
constexpr std::int64_t kSlowUpdateMs = 500;
// A DEBUG timing line is logged every 120th update, unless that update was slow and logged a WARN
// instead.
constexpr std::int32_t kDebugEveryNthUpdate = 120;

// The performance-counter list the CPU pass matches names against.
constexpr int kPdhProcessLimit = 50;
// Processor times are in 100-ns units: 10,000 of them make one millisecond.
constexpr std::uint64_t k100nsPerMs = 10'000;

// Estimated private share of a working set when it is not reported.
constexpr double kPrivateShareWithUsage = 0.78;
constexpr double kPrivateShareFallback = 0.75;
// Shifting by 20 divides by 1,048,576 and truncates: 1,572,864 bytes give 1 MiB.
constexpr unsigned kBytesToMiBShift = 20;

constexpr std::string_view kServiceHostName = "svchost.exe";
// Service names past the third are only counted: five names give "a, b, c +2 more".
constexpr std::size_t kMaxListedServices = 3;
// A configured command line of at least this length that names the shared
// service host says nothing about the service itself.
constexpr std::size_t kMinHostCommandLength = 11;
// Prepended to a service host's display name when its image lies outside both system folders.
constexpr std::string_view kSuspiciousPrefix = "?????? SUSPICIOUS: ";

// The default argument captures the caller's location, so log lines point at the caller rather
// than at this helper.
void Log(LogLevel level, std::string_view message,
         std::source_location location = std::source_location::current()) {
  Logger::Instance().Log(LogCategory::sensors, level, message, location);
}

std::string ToLower(std::string_view text) {
  std::string lower(text);
  // Cast through unsigned char, as std::tolower needs a value representable as unsigned char.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// `name` without a trailing ".exe" (exact letter case) when it is longer.
std::string_view WithoutExe(std::string_view name) {
  // The size test keeps a bare ".exe" whole; "app.exe" becomes "app", while "app.EXE" stays as it
  // is.
  if (name.size() >= 5 && name.ends_with(".exe")) name.remove_suffix(4);
  return name;
}

// Whole milliseconds since `stamp`, or "forever" for a stamp that was never
// set.
std::int64_t ElapsedMs(std::int64_t now, std::int64_t stamp) {
  // A never-set stamp reads as INT32_MAX milliseconds, above every period, so each pass runs on
  // the first cycle.
  if (stamp == 0) return std::numeric_limits<std::int32_t>::max();
  // Truncates: 1,999,999 ns count as 1 ms.
  return (now - stamp) / kNsPerMs;
}

// What the log says of one sampler: its name, and what goes missing while it
// is left out.
struct SamplerTexts {
  std::string_view name;
  std::string_view without;
};

constexpr SamplerTexts kPdhSamplerTexts{"PDH monitor", "some process CPU data may be unavailable"};
constexpr SamplerTexts kGpuSamplerTexts{"D3DKMT GPU monitor", "GPU data will be unavailable"};
constexpr SamplerTexts kNetworkSamplerTexts{"Network Process monitor",
                                            "Network data will be unavailable"};

// Creates a sampler with `make` (none without a factory) and starts it with
// `start`; one that fails to start is logged and dropped, and the monitor
// runs on without it.
template <typename Sampler>
void CreateAndKeepIfStarted(std::unique_ptr<Sampler>& sampler,
                            const std::function<std::unique_ptr<Sampler>()>& make,
                            bool (Sampler::*start)(), const SamplerTexts& texts) {
  Log(LogLevel::INFO, fmt::format("[ProcessMonitor] Creating {}...", texts.name));
  // The member is reset on failure, so later code treats a null pointer as an absent sampler.
  sampler = make ? make() : nullptr;
  if (sampler && (*sampler.*start)()) {
    Log(LogLevel::INFO, fmt::format("[ProcessMonitor] {} initialized successfully", texts.name));
  } else {
    Log(LogLevel::WARN, fmt::format("[ProcessMonitor] {} failed to initialize - {}", texts.name,
                                    texts.without));
    sampler.reset();
  }
}

std::uint64_t ToMiB(std::uint64_t bytes) { return bytes >> kBytesToMiBShift; }

std::uint64_t Share(std::uint64_t bytes, double factor) {
  // Truncates toward zero: 1,048,576 bytes at 0.75 give 786,432.
  return static_cast<std::uint64_t>(static_cast<double>(bytes) * factor);
}

}  // namespace

ProcessMonitor::ProcessMonitor()
    : ProcessMonitor(Dependencies{
          platform::SystemProcessSource(), platform::SystemServiceLookup(),
          platform::SystemClock(), [] { return std::make_unique<PDHMonitor>(); },
          [] { return std::make_unique<D3DKMTGpuMonitor>(); },
          [] { return std::make_unique<NetworkProcessMonitor>(); },
          [] { return std::make_unique<SecurityAnalysisWorker>(); }}) {}

// The security worker, and so its thread, exists from construction; samplers are made only in
// Initialize.
ProcessMonitor::ProcessMonitor(Dependencies dependencies)
    : security_worker_(dependencies.make_security_worker ? dependencies.make_security_worker()
                                                         : nullptr),
      source_(dependencies.processes),
      services_(dependencies.services),
      clock_(dependencies.clock),
      make_pdh_monitor_(std::move(dependencies.make_pdh_monitor)),
      make_gpu_monitor_(std::move(dependencies.make_gpu_monitor)),
      make_network_monitor_(std::move(dependencies.make_network_monitor)) {}

ProcessMonitor::~ProcessMonitor() {
  // Shutdown runs only while initialized; the resets then tear down the worker and the samplers in
  // a fixed order, worker first, rather than in member order.
  if (initialized_) Shutdown();
  security_worker_.reset();
  network_monitor_.reset();
  gpu_monitor_.reset();
  pdh_monitor_.reset();
}

std::int64_t ProcessMonitor::NowNs() const {
  // Steady-clock nanoseconds since the clock's epoch, the unit of every stamp in the entries and
  // the monitor.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             clock_.SteadyNow().time_since_epoch())
      .count();
}

bool ProcessMonitor::Initialize() {
  Log(LogLevel::INFO, "[ProcessMonitor] Starting initialization...");
  if (initialized_) {
    Log(LogLevel::INFO, "[ProcessMonitor] Already initialized");
    return true;
  }

  // Read before any pass, since the CPU pass divides by it.
  processor_count_ = source_.LogicalProcessorCount();
  Log(LogLevel::INFO, fmt::format("[ProcessMonitor] Detected {} processors", processor_count_));

  CreateAndKeepIfStarted(pdh_monitor_, make_pdh_monitor_, &PDHMonitor::Initialize,
                         kPdhSamplerTexts);
  CreateAndKeepIfStarted(gpu_monitor_, make_gpu_monitor_, &D3DKMTGpuMonitor::Initialize,
                         kGpuSamplerTexts);
  CreateAndKeepIfStarted(network_monitor_, make_network_monitor_, &NetworkProcessMonitor::Start,
                         kNetworkSamplerTexts);

  // last_refresh_ stays "never", so the first update refreshes once more.
  RefreshProcessList();
  initialized_ = true;

  Log(LogLevel::INFO, "[ProcessMonitor] Performing initial update to populate views...");
  Update();
  Log(LogLevel::INFO, "[ProcessMonitor] Initialized successfully");
  // True even when every sampler was dropped; the monitor then runs on the process source alone.
  return true;
}

void ProcessMonitor::Update() {
  if (!initialized_) return;
  // started times the whole update for the slow-update log; now, taken separately, drives every
  // decision of the cycle.
  const std::int64_t started = NowNs();
  const std::int32_t number = ++update_count_;
  // One time for every decision and stamp of this cycle.
  const std::int64_t now = NowNs();

  // Relists on the first update and then every 2 s; listed also tells the memory pass that every
  // token was just listed.
  const bool listed = last_refresh_ == 0 || now - last_refresh_ >= kRefreshIntervalNs;
  if (listed) {
    RefreshProcessList();
    last_refresh_ = now;
  }

  // A pass sets its stamp only when it returns normally; a pass that threw
  // keeps its old stamp and runs again next cycle. Its exception stays in
  // its future, which is waited on but never read.
  std::vector<std::future<void>> passes;
  if (ElapsedMs(now, last_cpu_update_) >= kCpuPeriodMs) {
    // Each pass captures now, so its stamp is the start of the cycle, not its own finish.
    passes.push_back(std::async(std::launch::async, [this, now] {
      UpdateCpuUsage();
      last_cpu_update_ = now;
    }));
  }
  if (ElapsedMs(now, last_memory_update_) >= kMemoryPeriodMs) {
    passes.push_back(std::async(std::launch::async, [this, now, listed] {
      UpdateMemoryUsage(listed);
      last_memory_update_ = now;
    }));
  }
  if (ElapsedMs(now, last_gpu_update_) >= kGpuPeriodMs) {
    passes.push_back(std::async(std::launch::async, [this, now] {
      UpdateGpuUsage();
      last_gpu_update_ = now;
    }));
  }
  // RebuildViews reads the fields the passes write, so it waits for all of them first.
  for (auto& pass : passes) pass.wait();

  RebuildViews();

  const std::int64_t duration_ms = (NowNs() - started) / kNsPerMs;
  // Example: a 600 ms update logs a WARN; a fast update #240 logs at DEBUG, and #241 logs nothing.
  if (duration_ms > kSlowUpdateMs) {
    Log(LogLevel::WARN, fmt::format("[ProcessMonitor] Update #{} took {}ms (parallel execution)",
                                    number, duration_ms));
  } else if (number % kDebugEveryNthUpdate == 0) {
    Log(LogLevel::DEBUG,
        fmt::format("[ProcessMonitor] Update #{} completed in {}ms (parallel execution)", number,
                    duration_ms));
  }
}

void ProcessMonitor::Shutdown() {
  if (!initialized_) return;
  // Stops the worker thread; the worker object itself stays until the destructor resets it.
  if (security_worker_) security_worker_->Stop();
  // Dropping an entry drops its token; no descriptor is held per process.
  processes_.clear();
  if (pdh_monitor_) {
    pdh_monitor_->Shutdown();
    pdh_monitor_.reset();
  }
  if (gpu_monitor_) {
    gpu_monitor_->Shutdown();
    gpu_monitor_.reset();
  }
  network_monitor_.reset();
  // From here on Update returns at once and the destructor skips Shutdown.
  initialized_ = false;
  Log(LogLevel::INFO, "[ProcessMonitor] Shutdown complete");
}

std::vector<ProcessInfo> ProcessMonitor::CopyView(const std::vector<ProcessInfo>& view,
                                                  std::uint64_t count) const {
  std::lock_guard lock(views_mutex_);
  // Empty until the first RebuildViews; count is clamped to the view size, and 0 gives an empty
  // list.
  if (!views_ready_) return {};
  const std::size_t rows = static_cast<std::size_t>(std::min<std::uint64_t>(count, view.size()));
  return std::vector<ProcessInfo>(view.begin(), view.begin() + static_cast<std::ptrdiff_t>(rows));
}

std::vector<ProcessInfo> ProcessMonitor::GetTopByCpu(std::uint64_t count) const {
  return CopyView(cpu_view_, count);
}
std::vector<ProcessInfo> ProcessMonitor::GetTopByMemory(std::uint64_t count) const {
  return CopyView(memory_view_, count);
}
std::vector<ProcessInfo> ProcessMonitor::GetTopByGpu(std::uint64_t count) const {
  return CopyView(gpu_view_, count);
}
std::vector<ProcessInfo> ProcessMonitor::GetTopByDisk(std::uint64_t count) const {
  return CopyView(disk_view_, count);
}
std::vector<ProcessInfo> ProcessMonitor::GetTopByNetwork(std::uint64_t count) const {
  return CopyView(network_view_, count);
}

// ---------------------------------------------------------------------------
// Views

std::vector<ProcessInfo> ProcessMonitor::BuildProcessSnapshot() const {
  // One row per map entry, the idle process included with a fixed name and no path. Network
  // figures come only from a running network sampler, and the trust screening runs for every row
  // on every rebuild.
  std::vector<ProcessInfo> rows;
  rows.reserve(processes_.size());
  for (const auto& [pid, entry] : processes_) {
    ProcessInfo row;
    row.pid = pid;
    if (pid == kIdlePid) {
      row.name = std::string(kIdleName);
    } else {
      row.name = entry->name;
      row.executable_path = entry->path;
    }
    row.cpu_percent = entry->cpu_percent;
    row.memory_mb = entry->working_set_mb;
    row.private_memory_mb = entry->private_memory_mb;
    row.private_working_set_mb = entry->private_working_set_mb;
    row.gpu_percent = entry->gpu_percent;
    row.gpu_memory_mb = entry->gpu_memory_mb;
    row.gpu_memory_committed = entry->gpu_memory_committed;
    row.gpu_engine = entry->gpu_engine;
    row.gpu_data_source = std::string(kGpuDataSource);
    if (network_monitor_) {
      const NetworkProcessStats network = network_monitor_->GetProcessStats(pid);
      row.network_recv_bytes_per_sec = network.receive_rate;
      row.network_send_bytes_per_sec = network.send_rate;
      row.network_bytes_per_sec = network.receive_rate + network.send_rate;
      row.network_total_recv_bytes = network.total_received;
      row.network_total_send_bytes = network.total_sent;
      row.connections_count = network.connection_count;
    }
    row.parent_name = entry->parent_name;
    AnalyzeProcessPath(row, security_worker_.get());
    row.state = row.trust_verdict;
    rows.push_back(std::move(row));
  }
  return rows;
}

void ProcessMonitor::RebuildViews() {
  // Built beside the published views: a failure here leaves those whole,
  // and the lock is held only for the swap.
  ProcessViews fresh = BuildProcessViews(BuildProcessSnapshot());
  std::lock_guard lock(views_mutex_);
  cpu_view_.swap(fresh.cpu);
  memory_view_.swap(fresh.memory);
  gpu_view_.swap(fresh.gpu);
  disk_view_.swap(fresh.disk);
  network_view_.swap(fresh.network);
  views_ready_ = true;
  // views_ready_ lets CopyView return rows from now on; refresh_count_ counts completed rebuilds.
  ++refresh_count_;
  // The old views leave with `fresh`, after the lock: it is declared first.
}

// ---------------------------------------------------------------------------
// List refresh

void ProcessMonitor::RefreshProcessList() {
  // Every exception is logged and swallowed, and the live map stays as it was, as it also does
  // when no snapshot can be taken.
  try {
    const auto snapshot = source_.Snapshot();
    if (!snapshot) {
      Log(LogLevel::ERROR, "[ProcessMonitor::RefreshProcessList] Failed to create process snapshot");
      return;
    }

    // The new map is built without touching the live one: a known process
    // gets an empty slot now and its entry only once the walk is complete,
    // so an exception leaves the live map as it was.
    ProcessMap next;
    // Known processes whose entries move over from the live map, with the times the snapshot read
    // for them.
    std::vector<std::pair<std::uint32_t, std::optional<platform::ProcessTimes>>> carried;
    // One time stands for the whole listing: it is the idle entry's sample stamp and the carried
    // entries' listed_at.
    const std::int64_t now_for_idle = NowNs();
    // The listing's reads happened just before this time, as a CPU pass's
    // read happens just before the time it takes.
    const std::int64_t listed_at = now_for_idle;
    for (const platform::ProcessSnapshotEntry& seen : *snapshot) {
      const std::uint32_t pid = seen.token.pid;
      // A pid found with the same identity keeps its entry and all of its sampling history.
      if (const auto known = processes_.find(pid); known != processes_.end()) {
        // A pid with another start time is a new process under a reused id.
        if (known->second->identity == seen.token) {
          next.emplace(pid, nullptr);
          carried.emplace_back(pid, seen.times);
          continue;
        }
      }
      // The idle process, when not carried, gets a fresh entry with no token: the memory pass
      // zeroes it and the CPU pass gives it the remainder.
      if (pid == kIdlePid) {
        auto idle = std::make_unique<ProcessEntry>();
        idle->identity = seen.token;
        idle->name = seen.exe_name;
        idle->last_cpu_sample = now_for_idle;
        next.insert_or_assign(pid, std::move(idle));
        continue;
      }
      // A null entry leaves the pid out of this map, so the next refresh meets it as new.
      if (auto entry = CreateEntry(seen, NowNs())) next.insert_or_assign(pid, std::move(entry));
    }

    // This entry never appears in a snapshot, so it is never carried: it is rebuilt on each
    // refresh, and its CPU figure is 0 until the next CPU pass.
    auto interrupts = std::make_unique<ProcessEntry>();
    interrupts->identity = platform::ProcessToken{kInterruptsPid, 0};
    interrupts->name = std::string(kInterruptsName);
    interrupts->last_cpu_sample = NowNs();
    next.insert_or_assign(kInterruptsPid, std::move(interrupts));

    // Hand-over: moves of owners only, nothing that can throw.
    for (const auto& [pid, times] : carried) {
      // Both lookups find their pid: the slot was emplaced above, and carried pids came from the
      // live map.
      auto& entry = next.find(pid)->second;
      entry = std::move(processes_.find(pid)->second);
      entry->listed_times = times;
      entry->listed_at = listed_at;
    }
    // The processes that ended leave with the old map; their tokens go
    // with them.
    processes_.swap(next);

    // Parent names are set after the swap so parents listed in this same snapshot are found; a
    // parent pid of 0 is skipped, and a missing parent reads Unknown.
    for (auto& [pid, entry] : processes_) {
      if (entry->parent_pid == 0) continue;
      const auto parent = processes_.find(entry->parent_pid);
      entry->parent_name =
          parent != processes_.end() ? parent->second->name : std::string(kUnknownParent);
    }
  } catch (const std::exception& e) {
    Log(LogLevel::ERROR,
        fmt::format("[ProcessMonitor::RefreshProcessList] Exception: {}", e.what()));
  } catch (...) {
    Log(LogLevel::ERROR, "[ProcessMonitor::RefreshProcessList] Unknown exception caught");
  }
}

// Builds an entry for a process not in the live map; null means its times could not be read and
// the process is left out of this listing.
std::unique_ptr<ProcessEntry> ProcessMonitor::CreateEntry(
    const platform::ProcessSnapshotEntry& seen, std::int64_t now_ns) const {
  const std::uint32_t pid = seen.token.pid;
  auto entry = std::make_unique<ProcessEntry>();
  entry->identity = seen.token;
  entry->name = seen.exe_name;
  entry->parent_pid = seen.parent_pid;
  // Compared lower-cased, so any letter case of the image name marks a service host.
  const bool service_host = ToLower(seen.exe_name) == kServiceHostName;

  // Two attempts, as with the two access levels of a Windows open; here
  // both are the same check that the process still runs.
  std::optional<platform::ProcessToken> token = source_.Open(seen.token);
  if (!token) token = source_.Open(seen.token);

  // With a token the path is optional but the times are not: they are the baseline the first CPU
  // sample subtracts from.
  if (token) {
    entry->handle = token;
    if (auto path = source_.ReadImagePath(*token)) {
      entry->path = *path;
      if (service_host) DecorateServiceHost(*entry, pid, *path, /*test_path=*/true);
    }
    const auto times = source_.ReadTimes(*token);
    // Not listed this time; the next refresh tries it again as new.
    if (!times) return nullptr;
    entry->last_kernel_time = times->kernel;
    entry->last_user_time = times->user;
    entry->last_cpu_sample = now_ns;
    return entry;
  }

  // No token to keep: one more attempt, for the path only.
  if (const auto path_token = source_.Open(seen.token)) {
    if (auto path = source_.ReadImagePath(*path_token)) {
      entry->path = *path;
      // Without a token, test_path is false, so no suspicious prefix is added.
      if (service_host) DecorateServiceHost(*entry, pid, *path, /*test_path=*/false);
    }
  }
  entry->last_cpu_sample = now_ns;
  return entry;
}

// Renames the entry to "svchost.exe (a, b, c)" when services are found and replaces the image path
// with per-service lines or one of two fallback texts; the prefix is added last so that it leads
// the name.
void ProcessMonitor::DecorateServiceHost(ProcessEntry& entry, std::uint32_t pid,
                                         const std::string& image_path, bool test_path) const {
  const std::string services = GetSvchostServices(pid);
  if (!services.empty()) entry.name = fmt::format("{} ({})", kServiceHostName, services);

  std::string paths = GetServiceDllPaths(pid);
  if (!paths.empty()) {
    entry.path = std::move(paths);
  } else if (!services.empty()) {
    entry.path = fmt::format(
        "Services: {}\n(Unable to retrieve service paths - may require admin rights)", services);
  } else {
    entry.path = "svchost.exe (Unable to enumerate services - requires admin rights)";
  }

  if (test_path && IsSuspiciousSvchostPath(image_path)) {
    entry.name = std::string(kSuspiciousPrefix) + entry.name;
  }
}

// Joins at most three names with ", "; a process with no services gives an empty string.
std::string ProcessMonitor::GetSvchostServices(std::uint32_t pid) const {
  const std::vector<std::string> names = services_.ServicesOfProcess(pid);
  std::string joined;
  for (std::size_t i = 0; i < names.size() && i < kMaxListedServices; ++i) {
    if (i > 0) joined += ", ";
    joined += names[i];
  }
  if (names.size() > kMaxListedServices) {
    joined += fmt::format(" +{} more", names.size() - kMaxListedServices);
  }
  return joined;
}

// One "name: target" line per service whose configuration can be read, with the service DLL
// preferred. A command line naming the shared host (matched case-sensitively) is skipped.
std::string ProcessMonitor::GetServiceDllPaths(std::uint32_t pid) const {
  std::string lines;
  for (const std::string& name : services_.ServicesOfProcess(pid)) {
    const auto config = services_.ReadServiceConfig(name);
    if (!config) continue;
    std::string_view target = config->service_dll;
    if (target.empty()) {
      target = config->command_line;
      if (target.size() >= kMinHostCommandLength &&
          target.find(kServiceHostName) != std::string_view::npos) {
        continue;
      }
    }
    if (!lines.empty()) lines += '\n';
    lines += fmt::format("{}: {}", name, target);
  }
  return lines;
}

// Example: "C:\Windows\System32\svchost.exe" is not suspicious, while "C:\Temp\svchost.exe" is;
// the match ignores case, and an empty path is never suspicious.
bool ProcessMonitor::IsSuspiciousSvchostPath(const std::string& path) {
  if (path.empty()) return false;
  const std::string lower = ToLower(path);
  return lower.find("\\system32\\svchost.exe") == std::string::npos &&
         lower.find("\\syswow64\\svchost.exe") == std::string::npos;
}

// ---------------------------------------------------------------------------
// Sampling passes

double ProcessMonitor::CounterListCpu(std::string_view entry_name,
                                      const std::vector<PdhProcessInfo>& records) {
  // Names are compared without a trailing ".exe", so "app.exe" matches a record named "app"; the
  // first match wins, and no match gives 0.
  const std::string_view wanted = WithoutExe(entry_name);
  for (const PdhProcessInfo& record : records) {
    if (WithoutExe(record.name) == wanted) return record.cpu_percent;
  }
  return 0.0;
}

std::optional<std::pair<platform::ProcessTimes, std::int64_t>> ProcessMonitor::TimesOf(
    ProcessEntry& entry) const {
  // A listing newer than the last sample read the times already; each
  // listing serves one pass.
  if (entry.listed_times && entry.listed_at > entry.last_cpu_sample) {
    const auto listed = std::make_pair(*entry.listed_times, entry.listed_at);
    entry.listed_times.reset();
    return listed;
  }
  const auto times = source_.ReadTimes(*entry.handle);
  if (!times) return std::nullopt;
  return std::make_pair(*times, NowNs());
}

void ProcessMonitor::UpdateCpuUsage() {
  // Collection runs only with a counter sampler; without one, every entry lacking a token reads 0.
  const bool collected = pdh_monitor_ && pdh_monitor_->CollectData();
  // The counter list only serves entries without a token other than the
  // idle process and "System interrupts"; it is taken when one is met.
  std::optional<std::vector<PdhProcessInfo>> counter_list;

  double sum = 0.0;
  for (auto& [pid, entry] : processes_) {
    if (pid == kIdlePid) continue;
    if (!entry->handle) {
      // Both pid and name must match, so only the pseudo-entry takes the interrupt-time share.
      const bool interrupts = pid == kInterruptsPid && entry->name == kInterruptsName;
      double value = 0.0;
      if (!interrupts) {
        if (!counter_list) {
          counter_list = collected ? pdh_monitor_->GetTopProcesses(kPdhProcessLimit, "cpu")
                                   : std::vector<PdhProcessInfo>();
        }
        value = CounterListCpu(entry->name, *counter_list);
      } else if (pdh_monitor_) {
        value = pdh_monitor_->GetSystemStats().interrupt_time_percent;
      }
      entry->cpu_percent = value;
    } else if (const auto times = TimesOf(*entry)) {
      const std::int64_t now = times->second;
      const platform::ProcessTimes& read = times->first;
      // A delta under 1 ms skips the update, keeping the previous percent and baseline.
      const std::int64_t elapsed_ms = (now - entry->last_cpu_sample) / kNsPerMs;
      if (elapsed_ms > 0) {
        const std::uint64_t busy =
            (read.kernel + read.user) - (entry->last_kernel_time + entry->last_user_time);
        // Example: 5,000,000 units busy over 1000 ms on 4 processors give 500 ms / 1000 ms × 100 /
        // 4 = 12.5%.
        const double value = static_cast<double>(busy) / static_cast<double>(k100nsPerMs) /
                             static_cast<double>(elapsed_ms) * 100.0 /
                             static_cast<double>(processor_count_);
        entry->last_kernel_time = read.kernel;
        entry->last_user_time = read.user;
        entry->last_cpu_sample = now;
        entry->cpu_percent = std::clamp(value, 0.0, 100.0);
      }
    }
    // Sums every non-idle figure, including ones kept from earlier passes.
    sum += entry->cpu_percent;
  }

  if (const auto idle = processes_.find(kIdlePid); idle != processes_.end()) {
    // The idle process gets what is left: a sum of 37.5 leaves 62.5.
    idle->second->cpu_percent = std::clamp(100.0 - sum, 0.0, 100.0);
  }
}

// Fills the working set, commit charge and private working set of each entry with a token; entries
// without one keep their values, and the idle process reads 0.
void ProcessMonitor::UpdateMemoryUsage(bool listed_now) {
  for (auto& [pid, entry] : processes_) {
    if (pid == kIdlePid) {
      entry->working_set_mb = 0;
      entry->private_memory_mb = 0;
      entry->private_working_set_mb = 0;
      continue;
    }
    if (!entry->handle) continue;
    const platform::ProcessToken& token = *entry->handle;

    // Right after a list refresh, every entry's process was just listed.
    if (const auto sample = listed_now ? source_.ReadListedMemorySample(token)
                                       : source_.ReadMemorySample(token)) {
      const platform::ProcessMemoryCounters& counters = sample->counters;
      entry->working_set_mb = ToMiB(counters.working_set);
      entry->private_memory_mb = ToMiB(counters.private_usage);
      const std::optional<std::uint64_t>& measured = sample->private_working_set;
      // A measured private working set of 0 counts as absent and falls through to an estimate.
      if (measured && *measured != 0) {
        entry->private_working_set_mb = ToMiB(*measured);
      } else if (const auto again = source_.ReadMemoryCounters(token)) {
        // Example: a 200 MiB working set and 120 MiB of private usage give min(156, 120) = 120
        // MiB.
        entry->private_working_set_mb = ToMiB(std::min(
            Share(again->working_set, kPrivateShareWithUsage), again->private_usage));
      } else {
        entry->private_working_set_mb =
            ToMiB(Share(counters.working_set, kPrivateShareFallback));
      }
    } else if (const auto basic = source_.ReadBasicMemoryCounters(token)) {
      // When no sample can be read, the basic counters stand in, with the pagefile usage used as
      // the commit charge.
      entry->working_set_mb = ToMiB(basic->working_set);
      entry->private_memory_mb = ToMiB(basic->pagefile_usage);
      entry->private_working_set_mb = ToMiB(Share(basic->working_set, kPrivateShareFallback));
    }
  }
}

void ProcessMonitor::UpdateGpuUsage() {
  // Clears the GPU fields of every entry.
  const auto reset_all = [this] {
    for (auto& [pid, entry] : processes_) {
      entry->gpu_percent = 0.0;
      entry->gpu_memory_mb = 0.0;
      entry->gpu_memory_committed = 0.0;
      entry->gpu_engine.clear();
    }
  };
  if (!gpu_monitor_) {
    reset_all();
    return;
  }
  try {
    // Read before the reset: if this read throws, the previous figures stay.
    const std::vector<GpuProcessInfo> records = gpu_monitor_->GetProcessGpuUsage();
    // Processes missing from the records drop to zero in this pass.
    reset_all();
    for (const GpuProcessInfo& record : records) {
      const auto found = processes_.find(record.pid);
      // Records for pids not in the map are ignored.
      if (found == processes_.end()) continue;
      ProcessEntry& entry = *found->second;
      entry.gpu_percent = record.gpu_usage;
      // Divided as doubles, unlike ToMiB: 1,572,864 bytes give 1.5.
      entry.gpu_memory_mb = static_cast<double>(record.dedicated_bytes) / 1024.0 / 1024.0;
      entry.gpu_memory_committed =
          (static_cast<double>(record.dedicated_bytes) + static_cast<double>(record.shared_bytes)) /
          1024.0 / 1024.0;
      entry.gpu_engine = GpuEngineText(record.engine_name, record.running_time);
    }
  } catch (const std::exception& e) {
    Log(LogLevel::ERROR, fmt::format("[ProcessMonitor] Exception in UpdateGpuUsage: {}", e.what()));
  } catch (...) {
    Log(LogLevel::ERROR, "[ProcessMonitor] Unknown exception in UpdateGpuUsage");
  }
}

// Appends a running time given in 100-ns units: 37,230 s give "<engine> / 10h 20m 30s", 3,600 s
// give "<engine> / 1h" and 45 s give "<engine> / 45s". An empty name, or a time under 1 s or over
// 365 days, returns the name alone.
std::string ProcessMonitor::GpuEngineText(const std::string& engine_name,
                                          std::uint64_t running_time) {
  constexpr std::uint64_t k100nsPerSecond = 10'000'000;
  constexpr std::uint64_t kMaxSeconds = 31'536'000;  // 365 days
  const std::uint64_t seconds = running_time / k100nsPerSecond;
  if (engine_name.empty() || seconds < 1 || seconds > kMaxSeconds) return engine_name;
  const std::uint64_t hours = seconds / 3600;
  const std::uint64_t minutes = seconds % 3600 / 60;
  const std::uint64_t rest = seconds % 60;
  std::string text;
  if (hours > 0) {
    text = fmt::format("{}h", hours);
    if (minutes > 0) text += fmt::format(" {}m", minutes);
    if (rest > 0) text += fmt::format(" {}s", rest);
  } else if (minutes > 0) {
    text = fmt::format("{}m", minutes);
    if (rest > 0) text += fmt::format(" {}s", rest);
  } else {
    text = fmt::format("{}s", rest);
  }
  return engine_name + " / " + text;
}

}  // namespace kestrune::hardware
