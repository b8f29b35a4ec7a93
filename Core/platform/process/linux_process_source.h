#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Core/platform/files/host_root.h"
#include "Core/platform/process/process_source.h"

namespace kestrune::platform {

// The fields of <proc>/<pid>/stat that the process source uses.
struct ProcStatEntry {
  std::string comm;  // between the first "(" and the last ")"
  char state = '?';
  std::uint32_t ppid = 0;
  std::uint64_t utime = 0;  // clock ticks
  std::uint64_t stime = 0;  // clock ticks
  std::uint32_t num_threads = 0;
  std::uint64_t starttime = 0;  // clock ticks after boot
  bool kernel_thread = false;   // PF_KTHREAD in the flags field
  // What moves whenever the process's memory does: page faults, address
  // space size and resident pages. Nothing when the line lacks them.
  struct MemoryActivity {
    std::uint64_t minor_faults = 0;
    std::uint64_t major_faults = 0;
    std::uint64_t virtual_bytes = 0;
    std::uint64_t resident_pages = 0;
    bool operator==(const MemoryActivity&) const = default;
  };
  std::optional<MemoryActivity> memory_activity;
};

// The memory lines of <proc>/<pid>/status, in bytes; nothing where the line
// is missing or not a number.
struct ProcStatusMemory {
  std::optional<std::uint64_t> vm_rss;
  std::optional<std::uint64_t> rss_anon;
  std::optional<std::uint64_t> vm_swap;
};

// ProcessSource over <root>/proc.
//
//  - Snapshot: the numeric entries of proc in ascending order, each read from
//    its stat file; unreadable or unparsable entries and processes in state
//    Z or X (ended, not yet reaped) are skipped; a synthetic pid 0 "System
//    Idle Process" leads the list.
//  - Names: the base name of the exe link without a trailing " (deleted)";
//    when the link cannot be read (kernel threads, other users' processes),
//    comm; when comm has the kernel's 15-byte limit and argv[0]'s base name
//    begins with it, that base name.
//    A process's name is looked up again only when its start time or comm
//    changed since the last snapshot that saw it.
//    Each entry carries the processor times of the stat it was read from.
//  - Every token read re-reads stat and fails when the start time differs.
//  - Times: utime/stime ticks in 100-ns units. Memory from status: working
//    set VmRSS; private usage and page-file usage RssAnon + VmSwap; private
//    working set RssAnon. A status without VmRSS (kernel threads) fails;
//    a kernel thread the last snapshot listed fails without any read.
//    While the last snapshot found no swap area active (proc/swaps lists
//    none), the same figures come from the much smaller statm, VmSwap
//    being 0; without statm, status is read.
//  - A listed memory read of a process whose stat, in the last snapshot,
//    shows the same faults, size and resident pages as when its memory
//    lines were last read, gives those lines again: its memory cannot have
//    moved without one of them moving (a page comes in only through a
//    fault, and one that leaves lowers the resident count).
//  - Handle count: entries of the fd folder. Age: uptime minus start time.
//  - Logical processors: the online count of CpuTopologyReader.
//
// Threading: every member is safe to call from several threads at once;
// names_mutex_ guards the name cache and the swap state is atomic.
class LinuxProcessSource final : public ProcessSource {
 public:
  explicit LinuxProcessSource(HostRoot root = HostRoot());

  std::optional<std::vector<ProcessSnapshotEntry>> Snapshot() const override;
  std::optional<ProcessToken> Open(const ProcessToken& seen) const override;
  std::optional<ProcessTimes> ReadTimes(const ProcessToken& token) const override;
  std::optional<ProcessMemoryCounters> ReadMemoryCounters(
      const ProcessToken& token) const override;
  std::optional<ProcessBasicMemoryCounters> ReadBasicMemoryCounters(
      const ProcessToken& token) const override;
  std::optional<std::uint64_t> ReadPrivateWorkingSet(const ProcessToken& token) const override;
  // One stat and one status read for both figures.
  std::optional<ProcessMemorySample> ReadMemorySample(const ProcessToken& token) const override;
  // Without the stat read for a process the last snapshot listed under this
  // token: a pid taken by another process within the same cycle would need
  // the kernel to cycle through its whole pid space in milliseconds.
  std::optional<ProcessMemorySample> ReadListedMemorySample(
      const ProcessToken& token) const override;
  std::optional<std::string> ReadImagePath(const ProcessToken& token) const override;
  std::uint32_t HandleCount(const ProcessToken& token) const override;
  std::optional<ProcessSnapshotEntry> Identify(std::uint32_t pid) const override;
  std::optional<std::uint64_t> AgeSeconds(const ProcessToken& token) const override;
  std::uint32_t LogicalProcessorCount() const override;

  // The text of a stat file; nothing when it is truncated or a used field
  // is not a number.
  static std::optional<ProcStatEntry> ParseStat(std::string_view text);
  // The memory lines of a status file.
  static ProcStatusMemory ParseStatusMemory(std::string_view text);
  // The memory figures of a statm file (sizes in pages of `page_bytes`):
  // VmRSS is resident, RssAnon resident less shared; VmSwap is left unset.
  // Nothing is set for a process without an address space (size 0).
  static ProcStatusMemory ParseStatmMemory(std::string_view text, std::uint64_t page_bytes);
  // Whether a proc/swaps text lists any swap area after its header.
  static bool ListsSwapArea(std::string_view swaps);
  // Clock ticks in 100-ns units for a clock of `ticks_per_second`.
  static std::uint64_t TicksTo100ns(std::uint64_t ticks, std::uint64_t ticks_per_second);

 private:
  std::optional<ProcStatEntry> ReadStat(std::uint32_t pid) const;
  // The stat of the process `token` names; nothing when it has gone or the
  // pid now belongs to another process.
  std::optional<ProcStatEntry> ReadCheckedStat(const ProcessToken& token) const;
  // The memory lines of the process `token` names, checked as ReadCheckedStat
  // does; none (an empty record) for a kernel thread.
  std::optional<ProcStatusMemory> ReadCheckedStatus(const ProcessToken& token) const;
  // Whether the last snapshot listed `token` as a kernel thread; nothing
  // when it did not list that token.
  std::optional<bool> ListedKernelThread(const ProcessToken& token) const;
  std::string DisplayName(std::uint32_t pid, const std::string& comm) const;
  // DisplayName, from the cache while the process keeps its start time and
  // comm. Also records the stat's memory activity for the listed reads.
  std::string CachedDisplayName(std::uint32_t pid, const ProcStatEntry& stat) const;
  std::filesystem::path PidPath(std::uint32_t pid, std::string_view file) const;

  // What the last snapshot learnt of a listed process.
  struct CachedName {
    std::uint64_t starttime = 0;
    std::string comm;
    std::string name;
    bool kernel_thread = false;
    // From the last stat read of the process.
    std::optional<ProcStatEntry::MemoryActivity> activity;
    // The last memory lines read for a listed memory sample, and the
    // activity the snapshot before that read had seen.
    std::optional<ProcStatusMemory> memory;
    std::optional<ProcStatEntry::MemoryActivity> memory_activity;
  };
  // The cache entry of the process `token` names, when the last snapshot
  // listed it under that token. names_mutex_ must be held.
  CachedName* FindListed(const ProcessToken& token) const;
  // The memory lines of a process whose identity is known (status, or
  // statm without swap).
  std::optional<ProcStatusMemory> ReadMemoryLines(std::uint32_t pid) const;

  HostRoot root_;
  std::uint64_t ticks_per_second_;
  std::uint64_t page_bytes_;
  mutable std::mutex names_mutex_;
  mutable std::unordered_map<std::uint32_t, CachedName> names_;  // guarded by names_mutex_
  // Set by each snapshot: whether proc/swaps was read and listed no area.
  mutable std::atomic<bool> swap_free_{false};
};

}  // namespace kestrune::platform
