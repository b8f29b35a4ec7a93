#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Core/platform/process/process_source.h"

namespace kestrune::hardware {

// One live process in the process monitor's map. Steady times are
// nanoseconds since the clock's epoch; processor times are 100-ns units.
struct ProcessEntry {
  // The process as the snapshot named it, kept also when no token could be:
  // a later snapshot with the same pid but another start time is another
  // process.
  platform::ProcessToken identity;
  // The identity kept for sampling; empty when none could be kept (the idle
  // process, the "System interrupts" pseudo-entry, processes that could not
  // be opened).
  std::optional<platform::ProcessToken> handle;
  std::string name;  // snapshot name, decorated for service hosts
  std::string path;  // image path, or a service host's service text
  std::uint32_t parent_pid = 0;
  std::string parent_name;
  double cpu_percent = 0.0;
  std::uint64_t working_set_mb = 0;
  std::uint64_t private_memory_mb = 0;
  std::uint64_t private_working_set_mb = 0;
  double gpu_percent = 0.0;
  double gpu_memory_mb = 0.0;
  double gpu_memory_committed = 0.0;
  std::string gpu_engine;
  std::uint64_t last_kernel_time = 0;
  std::uint64_t last_user_time = 0;
  std::int64_t last_cpu_sample = 0;
  // The times the last list refresh read with the process's identity, and
  // when: a CPU pass after that refresh takes them instead of reading again.
  std::optional<platform::ProcessTimes> listed_times;
  std::int64_t listed_at = 0;
};

}  // namespace kestrune::hardware
