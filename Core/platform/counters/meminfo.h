#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Core/platform/files/host_root.h"

namespace kestrune::platform {

// The fields of <proc>/meminfo. Values are as written: kB for sizes, plain
// counts for the HugePages_ fields.
struct MemInfo {
  std::map<std::string, std::uint64_t, std::less<>> values;

  std::optional<std::uint64_t> Value(std::string_view key) const;
};

// (MemTotal − MemAvailable) / MemTotal · 100. Nothing when either field is
// missing, MemTotal is 0 or MemAvailable exceeds it.
std::optional<double> MemoryLoadPercent(const MemInfo& info);

// The memory load as the system's global memory status call gives it: the
// MemoryLoadPercent of <proc>/meminfo under `root`, rounded to the nearest
// whole percent, halves up. Nothing when the file cannot be read or
// MemoryLoadPercent gives nothing. Safe from any thread.
std::optional<double> ReadMemoryLoad(const HostRoot& root = HostRoot::FromEnvironment());

// The machine's memory status, in kB, as the system's global memory status
// call gives it.
struct MemoryStatus {
  std::uint64_t total_physical_kb = 0;    // MemTotal
  std::uint64_t available_physical_kb = 0;  // MemAvailable
  // The commit limit: RAM plus paging space (MemTotal + SwapTotal); in
  // strict overcommit mode the kernel's CommitLimit, the only mode that
  // enforces one.
  std::uint64_t total_page_file_kb = 0;
  // total_page_file_kb − Committed_AS, not below 0.
  std::uint64_t available_page_file_kb = 0;
};

// The memory status from a parsed meminfo and the vm.overcommit_memory mode
// (2 is strict). Nothing when MemTotal or MemAvailable is missing.
std::optional<MemoryStatus> MemoryStatusFrom(const MemInfo& info, std::optional<int> overcommit_mode);

// Reads <proc>/meminfo under a host root.
//
// Threading: immutable; safe to share.
class MemInfoReader {
 public:
  explicit MemInfoReader(HostRoot root = HostRoot());

  // Nothing when the file cannot be read.
  std::optional<MemInfo> Read() const;

  // <proc>/meminfo with <proc>/sys/vm/overcommit_memory. Nothing when
  // meminfo cannot be read or lacks MemTotal or MemAvailable.
  std::optional<MemoryStatus> ReadMemoryStatus() const;

  // "Key:   value [kB]" lines; malformed lines are skipped.
  static MemInfo Parse(std::string_view text);

 private:
  HostRoot root_;
};

}  // namespace kestrune::platform
