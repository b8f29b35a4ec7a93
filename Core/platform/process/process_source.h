#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::platform {

// The identity of one process: its id together with its start time (clock
// ticks after boot). A pid can be reused once its process has ended; the
// start time tells the two apart, so every read through a token re-checks it
// and fails when the pid now belongs to someone else. A token holds no file
// descriptor: a busy host would exhaust the descriptor limit if every process
// kept one open.
struct ProcessToken {
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;

  friend bool operator==(const ProcessToken&, const ProcessToken&) = default;
};

// One process as a snapshot lists it.
// Processor times of a process in 100-ns units.
struct ProcessTimes {
  std::uint64_t kernel = 0;
  std::uint64_t user = 0;
};

struct ProcessSnapshotEntry {
  ProcessToken token;
  std::uint32_t parent_pid = 0;
  std::string exe_name;  // executable's base name (see LinuxProcessSource)
  std::uint32_t thread_count = 0;
  // The processor times, where the source reads them with the identity (as
  // ReadTimes gives them); nothing where it does not.
  std::optional<ProcessTimes> times;
};

// The extended memory counters of a process, in bytes.
struct ProcessMemoryCounters {
  std::uint64_t working_set = 0;
  std::uint64_t private_usage = 0;  // commit charge
  std::uint64_t pagefile_usage = 0;
};

// The basic memory counters of a process, in bytes.
struct ProcessBasicMemoryCounters {
  std::uint64_t working_set = 0;
  std::uint64_t pagefile_usage = 0;
};

// Both memory reads of one moment: the extended counters and the private
// part of the working set (nothing or 0 when not reported).
struct ProcessMemorySample {
  ProcessMemoryCounters counters;
  std::optional<std::uint64_t> private_working_set;
};

// The processes of the machine and their figures.
//
// Every read takes a token and fails (nothing, or 0 for the handle count)
// when the process has gone or its pid was reused. No read throws.
//
// Threading: implementations keep no shared mutable state; every member is
// safe to call from several threads at once.
class ProcessSource {
 public:
  virtual ~ProcessSource() = default;

  // Every live process in ascending pid order, led by the synthetic pid 0
  // "System Idle Process". Processes that have ended but were not reaped yet
  // are left out. Nothing only when the process list cannot be read at all.
  virtual std::optional<std::vector<ProcessSnapshotEntry>> Snapshot() const = 0;

  // The snapshot entry of one live process (token, parent, name by the
  // snapshot's rules); nothing when no such process runs.
  virtual std::optional<ProcessSnapshotEntry> Identify(std::uint32_t pid) const = 0;

  // Confirms that the process `seen` in a snapshot still runs and returns
  // the token to keep for it. Nothing once it has gone.
  virtual std::optional<ProcessToken> Open(const ProcessToken& seen) const = 0;

  virtual std::optional<ProcessTimes> ReadTimes(const ProcessToken& token) const = 0;

  // Fails for processes without a user address space (kernel threads).
  virtual std::optional<ProcessMemoryCounters> ReadMemoryCounters(
      const ProcessToken& token) const = 0;
  virtual std::optional<ProcessBasicMemoryCounters> ReadBasicMemoryCounters(
      const ProcessToken& token) const = 0;
  // The private part of the working set in bytes; nothing or 0 when the
  // system does not report it.
  virtual std::optional<std::uint64_t> ReadPrivateWorkingSet(const ProcessToken& token) const = 0;
  // ReadMemoryCounters and ReadPrivateWorkingSet together, nothing when the
  // counters fail; a source that reads both from one place reads it once.
  virtual std::optional<ProcessMemorySample> ReadMemorySample(const ProcessToken& token) const {
    const auto counters = ReadMemoryCounters(token);
    if (!counters) return std::nullopt;
    return ProcessMemorySample{*counters, ReadPrivateWorkingSet(token)};
  }
  // ReadMemorySample of a process that the last Snapshot, taken moments ago
  // in the same cycle, listed under this token: a source may rely on that
  // listing for the process's identity instead of checking it again.
  virtual std::optional<ProcessMemorySample> ReadListedMemorySample(
      const ProcessToken& token) const {
    return ReadMemorySample(token);
  }

  // The executable's full path, unabridged.
  virtual std::optional<std::string> ReadImagePath(const ProcessToken& token) const = 0;

  // Open descriptors of the process; 0 when they cannot be counted.
  virtual std::uint32_t HandleCount(const ProcessToken& token) const = 0;

  // Whole seconds the process has been running, never negative.
  virtual std::optional<std::uint64_t> AgeSeconds(const ProcessToken& token) const = 0;

  // The machine's online logical processors; never 0.
  virtual std::uint32_t LogicalProcessorCount() const = 0;
};

// The source of this machine's processes under the host root taken from the
// environment (KESTRUNE_HOST_ROOT, else "/"). Created on first use, never
// destroyed.
const ProcessSource& SystemProcessSource();

}  // namespace kestrune::platform
