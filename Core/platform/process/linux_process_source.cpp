#include "Core/platform/process/linux_process_source.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "Core/platform/cpu/cpu_topology.h"
#include "Core/platform/base/file_system.h"
#include "Core/platform/files/sysfs.h"
#include "Core/platform/base/text_fields.h"

namespace kestrune::platform {
namespace fs = std::filesystem;
namespace {

// Field numbers of <proc>/<pid>/stat as proc(5) counts them; the fields after
// the command name start at number 3.
constexpr std::size_t kFirstFieldAfterComm = 3;
constexpr std::size_t kStateField = 3;
constexpr std::size_t kPpidField = 4;
constexpr std::size_t kFlagsField = 9;
constexpr std::size_t kMinorFaultsField = 10;
constexpr std::size_t kMajorFaultsField = 12;
constexpr std::size_t kUtimeField = 14;
constexpr std::size_t kStimeField = 15;
constexpr std::size_t kNumThreadsField = 20;
constexpr std::size_t kStartTimeField = 22;
constexpr std::size_t kVirtualSizeField = 23;
constexpr std::size_t kResidentPagesField = 24;

// Read limits: a stat line is well under 1 KiB, a status file a few KiB
// (longer on hosts with many NUMA nodes); of cmdline only argv[0] is used.
constexpr std::size_t kStatMaxBytes = 8 * 1024;
constexpr std::size_t kStatusMaxBytes = 64 * 1024;
constexpr std::size_t kCmdlineMaxBytes = 64 * 1024;
constexpr std::size_t kUptimeMaxBytes = 4 * 1024;
constexpr std::size_t kStatmMaxBytes = 1024;
constexpr std::size_t kSwapsMaxBytes = 64 * 1024;

// The task flag of a kernel thread (include/linux/sched.h), which has no
// user address space and so no memory lines in its status.
constexpr std::uint64_t kKernelThreadFlag = 0x00200000;

// The kernel cuts comm to 15 bytes (TASK_COMM_LEN 16 with the terminator).
constexpr std::size_t kTruncatedCommLength = 15;

constexpr std::uint64_t k100nsPerSecond = 10'000'000;
constexpr std::uint64_t kBytesPerKilobyte = 1024;

constexpr std::string_view kDeletedSuffix = " (deleted)";
constexpr std::string_view kIdleProcessName = "System Idle Process";

// A field that must fit `T`.
template <typename T>
std::optional<T> ParseField(std::string_view text) {
  const auto value = ParseUnsigned(text);
  if (!value || *value > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(*value);
}

bool HasEnded(char state) { return state == 'Z' || state == 'X'; }

}  // namespace

LinuxProcessSource::LinuxProcessSource(HostRoot root)
    : root_(std::move(root)), ticks_per_second_(0), page_bytes_(0) {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  ticks_per_second_ = ticks > 0 ? static_cast<std::uint64_t>(ticks) : 100;
  const long page = ::sysconf(_SC_PAGESIZE);
  page_bytes_ = page > 0 ? static_cast<std::uint64_t>(page) : 4096;
}

std::optional<ProcStatEntry> LinuxProcessSource::ParseStat(std::string_view text) {
  // comm may itself hold blanks and parentheses; only the last ")" ends it.
  const std::size_t open = text.find('(');
  const std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  const std::vector<std::string_view> fields = SplitFields(text.substr(close + 1));
  const auto field = [&](std::size_t number) { return fields[number - kFirstFieldAfterComm]; };
  if (fields.size() <= kStartTimeField - kFirstFieldAfterComm) return std::nullopt;
  if (field(kStateField).size() != 1) return std::nullopt;

  const auto ppid = ParseField<std::uint32_t>(field(kPpidField));
  const auto utime = ParseUnsigned(field(kUtimeField));
  const auto stime = ParseUnsigned(field(kStimeField));
  const auto threads = ParseField<std::uint32_t>(field(kNumThreadsField));
  const auto start = ParseUnsigned(field(kStartTimeField));
  if (!ppid || !utime || !stime || !threads || !start) return std::nullopt;

  ProcStatEntry entry;
  entry.comm = std::string(text.substr(open + 1, close - open - 1));
  entry.state = field(kStateField).front();
  entry.ppid = *ppid;
  entry.utime = *utime;
  entry.stime = *stime;
  entry.num_threads = *threads;
  entry.starttime = *start;
  if (const auto flags = ParseUnsigned(field(kFlagsField))) {
    entry.kernel_thread = (*flags & kKernelThreadFlag) != 0;
  }
  if (fields.size() > kResidentPagesField - kFirstFieldAfterComm) {
    const auto minor = ParseUnsigned(field(kMinorFaultsField));
    const auto major = ParseUnsigned(field(kMajorFaultsField));
    const auto size = ParseUnsigned(field(kVirtualSizeField));
    const auto resident = ParseUnsigned(field(kResidentPagesField));
    if (minor && major && size && resident) {
      entry.memory_activity = ProcStatEntry::MemoryActivity{*minor, *major, *size, *resident};
    }
  }
  return entry;
}

ProcStatusMemory LinuxProcessSource::ParseStatusMemory(std::string_view text) {
  ProcStatusMemory memory;
  for (const std::string_view line : SplitLines(text)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    std::optional<std::uint64_t>* target = key == "VmRSS"     ? &memory.vm_rss
                                           : key == "RssAnon" ? &memory.rss_anon
                                           : key == "VmSwap"  ? &memory.vm_swap
                                                              : nullptr;
    if (target == nullptr) continue;
    const std::vector<std::string_view> parts = SplitFields(line.substr(colon + 1));
    if (parts.size() != 2 || parts[1] != "kB") continue;
    if (const auto kb = ParseUnsigned(parts[0])) *target = *kb * kBytesPerKilobyte;
  }
  return memory;
}

ProcStatusMemory LinuxProcessSource::ParseStatmMemory(std::string_view text,
                                                     std::uint64_t page_bytes) {
  // "size resident shared text lib data dt"; shared is file and shmem pages.
  ProcStatusMemory memory;
  const std::vector<std::string_view> fields = SplitFields(text);
  if (fields.size() < 3) return memory;
  const auto size = ParseUnsigned(fields[0]);
  const auto resident = ParseUnsigned(fields[1]);
  const auto shared = ParseUnsigned(fields[2]);
  // A process without an address space (exiting) shows only zeros, where
  // its status has no memory lines.
  if (!size || *size == 0 || !resident || !shared || *shared > *resident ||
      *resident > std::numeric_limits<std::uint64_t>::max() / page_bytes) {
    return memory;
  }
  memory.vm_rss = *resident * page_bytes;
  memory.rss_anon = (*resident - *shared) * page_bytes;
  return memory;
}

bool LinuxProcessSource::ListsSwapArea(std::string_view swaps) {
  const std::vector<std::string_view> lines = SplitLines(swaps);
  for (std::size_t i = 1; i < lines.size(); ++i) {  // line 0 is the header
    if (!SplitFields(lines[i]).empty()) return true;
  }
  return false;
}

std::uint64_t LinuxProcessSource::TicksTo100ns(std::uint64_t ticks,
                                               std::uint64_t ticks_per_second) {
  if (ticks_per_second == 0) return 0;
  // Split so that ticks × 10^7 cannot overflow.
  return ticks / ticks_per_second * k100nsPerSecond +
         ticks % ticks_per_second * k100nsPerSecond / ticks_per_second;
}

fs::path LinuxProcessSource::PidPath(std::uint32_t pid, std::string_view file) const {
  return root_.Path("/proc/" + std::to_string(pid) + "/" + std::string(file));
}

std::optional<ProcStatEntry> LinuxProcessSource::ReadStat(std::uint32_t pid) const {
  const auto text = ReadSingleRecordFile(PidPath(pid, "stat"), kStatMaxBytes);
  if (!text) return std::nullopt;
  return ParseStat(*text);
}

std::optional<ProcStatEntry> LinuxProcessSource::ReadCheckedStat(
    const ProcessToken& token) const {
  auto stat = ReadStat(token.pid);
  if (!stat || stat->starttime != token.start_time) return std::nullopt;
  return stat;
}

LinuxProcessSource::CachedName* LinuxProcessSource::FindListed(const ProcessToken& token) const {
  const auto found = names_.find(token.pid);
  if (found == names_.end() || found->second.starttime != token.start_time) return nullptr;
  return &found->second;
}

std::optional<bool> LinuxProcessSource::ListedKernelThread(const ProcessToken& token) const {
  std::lock_guard lock(names_mutex_);
  const CachedName* listed = FindListed(token);
  if (listed == nullptr) return std::nullopt;
  return listed->kernel_thread;
}

std::optional<ProcStatusMemory> LinuxProcessSource::ReadCheckedStatus(
    const ProcessToken& token) const {
  // A task is made a kernel thread at its creation and stays one until it
  // ends, so one the last snapshot listed needs no stat read to say it has
  // no memory lines. (Whether it has ended meanwhile changes nothing: no
  // memory lines fail every memory read, as a process that has gone does.)
  if (ListedKernelThread(token).value_or(false)) return ProcStatusMemory{};
  // The pid is checked before status is read; for another process to take
  // it in between, the pid space would have to wrap within microseconds.
  const auto stat = ReadCheckedStat(token);
  if (!stat) return std::nullopt;
  // A kernel thread's status holds no memory lines: not worth a read.
  if (stat->kernel_thread) return ProcStatusMemory{};
  return ReadMemoryLines(token.pid);
}

std::optional<ProcStatusMemory> LinuxProcessSource::ReadMemoryLines(std::uint32_t pid) const {
  if (swap_free_.load(std::memory_order_relaxed)) {
    // The kernel writes statm from a few counters, status from dozens of
    // lines; without swap they give the same figures.
    if (const auto statm = ReadSingleRecordFile(PidPath(pid, "statm"), kStatmMaxBytes)) {
      ProcStatusMemory memory = ParseStatmMemory(*statm, page_bytes_);
      if (memory.vm_rss) memory.vm_swap = 0;
      return memory;
    }
  }
  const auto text = ReadSingleRecordFile(PidPath(pid, "status"), kStatusMaxBytes);
  if (!text) return std::nullopt;
  return ParseStatusMemory(*text);
}

std::string LinuxProcessSource::DisplayName(std::uint32_t pid, const std::string& comm) const {
  std::error_code ec;
  const fs::path target = fs::read_symlink(PidPath(pid, "exe"), ec);
  if (!ec) {
    std::string_view link = target.native();
    if (link.ends_with(kDeletedSuffix)) link.remove_suffix(kDeletedSuffix.size());
    const std::string_view base = HostPathName(link);
    if (!base.empty()) return std::string(base);
  }
  if (comm.size() == kTruncatedCommLength) {
    if (const auto cmdline = ReadTextFile(PidPath(pid, "cmdline"), kCmdlineMaxBytes)) {
      const std::string_view argv0 = std::string_view(*cmdline).substr(0, cmdline->find('\0'));
      const std::string_view base = HostPathName(argv0);
      if (base.starts_with(comm)) return std::string(base);
    }
  }
  return comm;
}

std::optional<std::vector<ProcessSnapshotEntry>> LinuxProcessSource::Snapshot() const {
  std::error_code ec;
  fs::directory_iterator it(root_.Path("/proc"), ec);
  if (ec) return std::nullopt;

  std::vector<std::uint32_t> pids;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (const auto pid = ParseField<std::uint32_t>(it->path().filename().native());
        pid && *pid != 0) {
      pids.push_back(*pid);
    }
  }
  std::sort(pids.begin(), pids.end());

  std::vector<ProcessSnapshotEntry> entries;
  entries.reserve(pids.size() + 1);
  ProcessSnapshotEntry idle;
  idle.exe_name = std::string(kIdleProcessName);
  entries.push_back(std::move(idle));

  const auto swaps = ReadTextFile(root_.Path("/proc/swaps"), kSwapsMaxBytes);
  swap_free_.store(swaps && !ListsSwapArea(*swaps), std::memory_order_relaxed);

  for (const std::uint32_t pid : pids) {
    if (auto entry = Identify(pid)) entries.push_back(std::move(*entry));
  }
  {
    // Names of processes no longer listed are forgotten.
    std::lock_guard lock(names_mutex_);
    std::erase_if(names_, [&](const auto& item) {
      return !std::binary_search(pids.begin(), pids.end(), item.first);
    });
  }
  return entries;
}

std::string LinuxProcessSource::CachedDisplayName(std::uint32_t pid,
                                                  const ProcStatEntry& stat) const {
  {
    std::lock_guard lock(names_mutex_);
    const auto found = names_.find(pid);
    if (found != names_.end() && found->second.starttime == stat.starttime &&
        found->second.comm == stat.comm) {
      found->second.activity = stat.memory_activity;
      return found->second.name;
    }
  }
  // An exec keeps the start time but sets a new comm, which asks again.
  std::string name = DisplayName(pid, stat.comm);
  std::lock_guard lock(names_mutex_);
  CachedName cached;
  cached.starttime = stat.starttime;
  cached.comm = stat.comm;
  cached.name = name;
  cached.kernel_thread = stat.kernel_thread;
  cached.activity = stat.memory_activity;
  names_.insert_or_assign(pid, std::move(cached));
  return name;
}

std::optional<ProcessSnapshotEntry> LinuxProcessSource::Identify(std::uint32_t pid) const {
  if (pid == 0) return std::nullopt;
  const auto stat = ReadStat(pid);
  if (!stat || HasEnded(stat->state)) return std::nullopt;
  ProcessSnapshotEntry entry;
  entry.token = ProcessToken{pid, stat->starttime};
  entry.parent_pid = stat->ppid;
  entry.exe_name = CachedDisplayName(pid, *stat);
  entry.thread_count = stat->num_threads;
  entry.times = ProcessTimes{TicksTo100ns(stat->stime, ticks_per_second_),
                             TicksTo100ns(stat->utime, ticks_per_second_)};
  return entry;
}

std::optional<ProcessToken> LinuxProcessSource::Open(const ProcessToken& seen) const {
  if (seen.pid == 0) return std::nullopt;
  const auto stat = ReadCheckedStat(seen);
  if (!stat || HasEnded(stat->state)) return std::nullopt;
  return seen;
}

std::optional<ProcessTimes> LinuxProcessSource::ReadTimes(const ProcessToken& token) const {
  const auto stat = ReadCheckedStat(token);
  if (!stat) return std::nullopt;
  return ProcessTimes{TicksTo100ns(stat->stime, ticks_per_second_),
                      TicksTo100ns(stat->utime, ticks_per_second_)};
}

namespace {

// The extended counters of a status read; nothing without VmRSS.
std::optional<ProcessMemoryCounters> CountersOf(const ProcStatusMemory& memory) {
  if (!memory.vm_rss) return std::nullopt;
  // Windows reports the commit charge both as private and as page-file
  // usage; anonymous resident plus swapped-out memory is its counterpart.
  const std::uint64_t private_usage = memory.rss_anon.value_or(0) + memory.vm_swap.value_or(0);
  return ProcessMemoryCounters{*memory.vm_rss, private_usage, private_usage};
}

// The sample of a read's memory lines; nothing when the read or its
// counters failed.
std::optional<ProcessMemorySample> SampleOf(const std::optional<ProcStatusMemory>& memory) {
  if (!memory) return std::nullopt;
  const auto counters = CountersOf(*memory);
  if (!counters) return std::nullopt;
  return ProcessMemorySample{*counters, memory->rss_anon};
}

}  // namespace

std::optional<ProcessMemoryCounters> LinuxProcessSource::ReadMemoryCounters(
    const ProcessToken& token) const {
  const auto memory = ReadCheckedStatus(token);
  if (!memory) return std::nullopt;
  return CountersOf(*memory);
}

std::optional<ProcessMemorySample> LinuxProcessSource::ReadMemorySample(
    const ProcessToken& token) const {
  return SampleOf(ReadCheckedStatus(token));
}

std::optional<ProcessMemorySample> LinuxProcessSource::ReadListedMemorySample(
    const ProcessToken& token) const {
  std::optional<bool> kernel_thread;
  std::optional<ProcStatEntry::MemoryActivity> activity;
  {
    std::lock_guard lock(names_mutex_);
    if (const CachedName* listed = FindListed(token)) {
      kernel_thread = listed->kernel_thread;
      activity = listed->activity;
      if (!listed->kernel_thread && listed->memory && activity &&
          listed->memory_activity == activity) {
        return SampleOf(listed->memory);
      }
    }
  }
  // Not listed under this token: the identity is checked as usual.
  if (!kernel_thread) return ReadMemorySample(token);
  if (*kernel_thread) return std::nullopt;
  auto memory = ReadMemoryLines(token.pid);
  if (activity) {
    // Kept with the activity seen before the read: a change after that
    // stat read shows in the next snapshot's stat, which reads again.
    std::lock_guard lock(names_mutex_);
    if (CachedName* listed = FindListed(token)) {
      listed->memory = memory;
      listed->memory_activity = activity;
    }
  }
  return SampleOf(memory);
}

std::optional<ProcessBasicMemoryCounters> LinuxProcessSource::ReadBasicMemoryCounters(
    const ProcessToken& token) const {
  const auto counters = ReadMemoryCounters(token);
  if (!counters) return std::nullopt;
  return ProcessBasicMemoryCounters{counters->working_set, counters->pagefile_usage};
}

std::optional<std::uint64_t> LinuxProcessSource::ReadPrivateWorkingSet(
    const ProcessToken& token) const {
  const auto memory = ReadCheckedStatus(token);
  if (!memory || !memory->vm_rss) return std::nullopt;
  return memory->rss_anon;
}

std::optional<std::string> LinuxProcessSource::ReadImagePath(const ProcessToken& token) const {
  if (!ReadCheckedStat(token)) return std::nullopt;
  std::error_code ec;
  const fs::path target = fs::read_symlink(PidPath(token.pid, "exe"), ec);
  if (ec || target.empty()) return std::nullopt;
  return target.native();
}

std::uint32_t LinuxProcessSource::HandleCount(const ProcessToken& token) const {
  if (!ReadCheckedStat(token)) return 0;
  std::error_code ec;
  fs::directory_iterator it(PidPath(token.pid, "fd"), ec);
  std::uint32_t count = 0;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) ++count;
  return ec ? 0 : count;
}

std::optional<std::uint64_t> LinuxProcessSource::AgeSeconds(const ProcessToken& token) const {
  const auto stat = ReadCheckedStat(token);
  if (!stat) return std::nullopt;
  const auto uptime_text = ReadTextFile(root_.Path("/proc/uptime"), kUptimeMaxBytes);
  if (!uptime_text) return std::nullopt;
  const std::vector<std::string_view> fields = SplitFields(*uptime_text);
  if (fields.empty()) return std::nullopt;
  const auto uptime = ParseDecimal(fields[0]);
  if (!uptime) return std::nullopt;
  // Both sides count from boot, so a change of the wall clock does not
  // move the age.
  const double age = *uptime - static_cast<double>(stat->starttime) /
                                   static_cast<double>(ticks_per_second_);
  return age > 0 ? static_cast<std::uint64_t>(std::floor(age)) : 0;
}

std::uint32_t LinuxProcessSource::LogicalProcessorCount() const {
  // The whole machine's online CPUs, not the cgroup quota or the affinity
  // mask: CPU figures are shares of the whole machine.
  const int online = CpuTopologyReader(root_).Read().online_count;
  return online > 0 ? static_cast<std::uint32_t>(online) : 1;
}

const ProcessSource& SystemProcessSource() {
  static const auto* source = new LinuxProcessSource(HostRoot::FromEnvironment());
  return *source;
}

}  // namespace kestrune::platform
