#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Core/platform/files/host_root.h"

namespace kestrune::platform {

// Who a pid is right now: its state letter and its start time (field 22 of
// its stat line, clock ticks after boot). A pid alone can come to mean
// another process once the first one is reaped; the pair (pid, start time)
// cannot.
struct ProcessIdentity {
  char state = '?';
  std::uint64_t start_time = 0;
};

// Nothing when the pid does not exist (or its stat line cannot be read).
std::optional<ProcessIdentity> ReadProcessIdentity(int pid, const HostRoot& root = HostRoot());

// True when `pid` exists, has not ended (a zombie, state Z or X, has) and
// started at `start_time`.
bool IsSameLiveProcess(int pid, std::uint64_t start_time, const HostRoot& root = HostRoot());

// The start time of this process.
std::optional<std::uint64_t> OwnStartTime();

// The kernel's random identity of the running boot
// (/proc/sys/kernel/random/boot_id): a (pid, start time) pair names the same
// process only within one boot, and boots repeat their first pids and
// clock ticks closely. Nothing when it cannot be read.
std::optional<std::string> ReadBootId(const HostRoot& root = HostRoot());

// The addresses of this process's initial environment strings, the block
// the kernel shows as the process's environ file (fields 50 and 51 of the
// stat line).
struct AddressRange {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  bool Contains(const void* p) const {
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    return a >= begin && a < end;
  }
};
std::optional<AddressRange> OwnEnvironmentBlock();

}  // namespace kestrune::platform
