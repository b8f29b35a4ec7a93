#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Core/platform/net/sock_diag_source.h"

namespace kestrune::platform {

// Every open TCP socket of the namespace with its counters, once per call,
// walking the kernel's socket tables only when the set of sockets may have
// changed. A walk costs the size of the kernel's tables (on a machine with
// memory to spare, hundreds of thousands of buckets) however few sockets
// there are; looking the sockets of the last sweep up one by one costs
// their number. The kernel's count of open sockets then tells whether the
// lookups found them all: when it matches, no socket was opened since, and
// the lookups are the sweep; otherwise the sweep walks.
//
// A sweep made of lookups leaves out what holds no socket (TIME_WAIT and
// half-open connections), which carry no counters. A socket opened while
// another closes in the instant between the lookups and the count is found
// by the next sweep, which sees the closed one gone.
//
// Threading: one thread calls every member; the source is used from that
// thread only.
class TcpSocketSweeper {
 public:
  // Beyond this many sockets a walk costs less than the lookups.
  static constexpr std::size_t kMaxLookups = 256;

  explicit TcpSocketSweeper(SockDiagSource& source) : source_(source) {}
  TcpSocketSweeper(const TcpSocketSweeper&) = delete;
  TcpSocketSweeper& operator=(const TcpSocketSweeper&) = delete;

  // The open sockets, as a dump lists them; a failed walk's error leaves
  // the next sweep to walk again.
  TcpSocketDump Sweep();

  // How many sweeps walked the kernel's tables.
  std::uint64_t Walks() const { return walks_; }

 private:
  SockDiagSource& source_;
  std::vector<TcpSocketCounters> open_;  // the open sockets of the last sweep
  bool known_ = false;                   // open_ is a sweep's result
  std::uint64_t walks_ = 0;
};

}  // namespace kestrune::platform
