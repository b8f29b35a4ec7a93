#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/platform/process/process_source.h"

namespace kestrune::testing {

// A scripted process table. Tests add, change and remove processes between
// updates; the source counts every read per pid so tests can tell which
// passes ran and which processes were read again.
//
// Threading: every member takes mutex_, because the monitor's CPU and memory
// passes read at the same time.
class FakeProcessSource final : public platform::ProcessSource {
 public:
  struct Process {
    std::uint64_t start_time = 1;
    std::uint32_t parent = 0;
    std::string name;
    std::uint32_t threads = 1;
    std::optional<std::string> path;
    std::optional<platform::ProcessTimes> times = platform::ProcessTimes{};
    std::optional<platform::ProcessMemoryCounters> memory;
    std::optional<platform::ProcessBasicMemoryCounters> basic_memory;
    std::optional<std::uint64_t> private_working_set;
    // How many Open calls fail before one succeeds (opens fail for good at
    // a large number).
    int failing_opens = 0;
    // The second extended memory query of one pass fails.
    bool second_memory_read_fails = false;
    std::uint32_t handles = 0;
    std::uint64_t age = 0;
  };

  struct Reads {
    int opens = 0;
    int times = 0;
    int memory = 0;
    int paths = 0;
    int listed_memory = 0;  // samples asked of a process just listed
  };

  // Adds or replaces process `pid` and restarts its read counts.
  void Set(std::uint32_t pid, Process process) {
    std::lock_guard lock(mutex_);
    processes_[pid] = std::move(process);
    reads_.erase(pid);
  }
  void Remove(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    processes_.erase(pid);
  }
  // Changes a process in place.
  void Edit(std::uint32_t pid, const std::function<void(Process&)>& edit) {
    std::lock_guard lock(mutex_);
    edit(processes_.at(pid));
  }
  void SetProcessorCount(std::uint32_t count) {
    std::lock_guard lock(mutex_);
    processor_count_ = count;
  }
  // Whether snapshots carry the processes' times, as the Linux source's do.
  void ListTimes(bool list) {
    std::lock_guard lock(mutex_);
    list_times_ = list;
  }
  void FailSnapshots(bool fail) {
    std::lock_guard lock(mutex_);
    fail_snapshots_ = fail;
  }
  // Runs at the start of every snapshot (for instance to move a fake clock).
  void OnSnapshot(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    on_snapshot_ = std::move(hook);
  }
  // The next `count` reads of processor times throw.
  void ThrowOnTimes(int count) {
    std::lock_guard lock(mutex_);
    throwing_times_ = count;
  }
  // Opening `pid` throws.
  void ThrowOnOpen(std::optional<std::uint32_t> pid) {
    std::lock_guard lock(mutex_);
    throwing_open_ = pid;
  }

  Reads ReadsOf(std::uint32_t pid) const {
    std::lock_guard lock(mutex_);
    const auto it = reads_.find(pid);
    return it == reads_.end() ? Reads{} : it->second;
  }
  int Snapshots() const {
    std::lock_guard lock(mutex_);
    return snapshots_;
  }
  int TimeReads() const {
    std::lock_guard lock(mutex_);
    int total = 0;
    for (const auto& [pid, reads] : reads_) total += reads.times;
    return total;
  }
  int MemoryReads() const {
    std::lock_guard lock(mutex_);
    int total = 0;
    for (const auto& [pid, reads] : reads_) total += reads.memory;
    return total;
  }

  std::optional<std::vector<platform::ProcessSnapshotEntry>> Snapshot() const override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      ++snapshots_;
      hook = on_snapshot_;
    }
    if (hook) hook();
    std::lock_guard lock(mutex_);
    if (fail_snapshots_) return std::nullopt;
    std::vector<platform::ProcessSnapshotEntry> entries;
    for (const auto& [pid, process] : processes_) {
      entries.push_back({{pid, process.start_time}, process.parent, process.name, process.threads,
                         list_times_ ? process.times : std::nullopt});
    }
    return entries;
  }

  std::optional<platform::ProcessSnapshotEntry> Identify(std::uint32_t pid) const override {
    std::lock_guard lock(mutex_);
    const auto found = processes_.find(pid);
    if (pid == 0 || found == processes_.end()) return std::nullopt;
    const Process& process = found->second;
    return platform::ProcessSnapshotEntry{
        {pid, process.start_time}, process.parent, process.name, process.threads,
        list_times_ ? process.times : std::nullopt};
  }

  std::optional<platform::ProcessToken> Open(const platform::ProcessToken& seen) const override {
    std::lock_guard lock(mutex_);
    if (throwing_open_ == seen.pid) throw std::runtime_error("open exploded");
    ++reads_[seen.pid].opens;
    Process* process = Find(seen);
    if (process == nullptr) return std::nullopt;
    if (process->failing_opens > 0) {
      --process->failing_opens;
      return std::nullopt;
    }
    return seen;
  }

  std::optional<platform::ProcessTimes> ReadTimes(
      const platform::ProcessToken& token) const override {
    std::lock_guard lock(mutex_);
    ++reads_[token.pid].times;
    if (throwing_times_ > 0) {
      --throwing_times_;
      throw std::runtime_error("times exploded");
    }
    const Process* process = Find(token);
    return process ? process->times : std::nullopt;
  }

  std::optional<platform::ProcessMemoryCounters> ReadMemoryCounters(
      const platform::ProcessToken& token) const override {
    std::lock_guard lock(mutex_);
    Reads& reads = reads_[token.pid];
    ++reads.memory;
    Process* process = Find(token);
    if (process == nullptr) return std::nullopt;
    if (process->second_memory_read_fails && reads.memory % 2 == 0) return std::nullopt;
    return process->memory;
  }

  std::optional<platform::ProcessMemorySample> ReadListedMemorySample(
      const platform::ProcessToken& token) const override {
    {
      std::lock_guard lock(mutex_);
      ++reads_[token.pid].listed_memory;
    }
    return ReadMemorySample(token);
  }

  std::optional<platform::ProcessBasicMemoryCounters> ReadBasicMemoryCounters(
      const platform::ProcessToken& token) const override {
    std::lock_guard lock(mutex_);
    const Process* process = Find(token);
    return process ? process->basic_memory : std::nullopt;
  }

  std::optional<std::uint64_t> ReadPrivateWorkingSet(
      const platform::ProcessToken& token) const override {
    std::lock_guard lock(mutex_);
    const Process* process = Find(token);
    return process ? process->private_working_set : std::nullopt;
  }

  std::optional<std::string> ReadImagePath(const platform::ProcessToken& token) const override {
    std::lock_guard lock(mutex_);
    ++reads_[token.pid].paths;
    const Process* process = Find(token);
    return process ? process->path : std::nullopt;
  }

  std::uint32_t HandleCount(const platform::ProcessToken& token) const override {
    std::lock_guard lock(mutex_);
    const Process* process = Find(token);
    return process ? process->handles : 0;
  }

  std::optional<std::uint64_t> AgeSeconds(const platform::ProcessToken& token) const override {
    std::lock_guard lock(mutex_);
    const Process* process = Find(token);
    if (process == nullptr) return std::nullopt;
    return process->age;
  }

  std::uint32_t LogicalProcessorCount() const override {
    std::lock_guard lock(mutex_);
    return processor_count_;
  }

 private:
  // The process a token names, or null once it has gone or its pid was
  // reused.
  Process* Find(const platform::ProcessToken& token) const {
    const auto it = processes_.find(token.pid);
    if (it == processes_.end() || it->second.start_time != token.start_time) return nullptr;
    return &it->second;
  }

  mutable std::mutex mutex_;
  mutable std::map<std::uint32_t, Process> processes_;
  mutable std::map<std::uint32_t, Reads> reads_;
  mutable int snapshots_ = 0;
  mutable int throwing_times_ = 0;
  std::optional<std::uint32_t> throwing_open_;
  std::uint32_t processor_count_ = 4;
  bool fail_snapshots_ = false;
  bool list_times_ = false;
  std::function<void()> on_snapshot_;
};

}  // namespace kestrune::testing
