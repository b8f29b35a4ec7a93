#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Core/platform/base/clock.h"
#include "Core/platform/files/host_root.h"
#include "Core/platform/net/socket_owner_lookup.h"

namespace kestrune::platform {

// The kernel's socket diagnostics as a SocketOwnerTable's lister of IPv4
// TCP inodes, each listing a TcpSocketSweeper's sweep (a walk of the
// kernel's socket tables only when sockets were opened since the last).
// The netlink socket is opened at the first call; a failed open or sweep
// lists nothing.
std::function<std::optional<std::vector<std::uint64_t>>()> KernelTcpInodeLister();

// The socket inodes of a /proc/net/tcp or /proc/net/udp text (its 10th
// column), in row order. The header, malformed rows and inode 0 (a socket
// in TIME_WAIT, which no process holds) are left out.
std::vector<std::uint64_t> ParseSocketInodes(std::string_view table);

// The IPv4 TCP and UDP endpoints of the machine and the processes that hold
// them. Inodes map to pids through the "socket:[N]" links in /proc/<pid>/fd;
// the map is a cache that is walked again only when an inode is missing from
// it, and at most once a second. Only root can read other users' fd folders,
// so as another user their sockets have no owner.
//
// The endpoint count and the TCP byte sampler share one table; an inode is
// forgotten once neither of them saw it in its last call. An inode that a
// walk looked for and did not find (held by a process this one cannot see,
// such as one of another PID namespace) starts no further walks; only new
// inodes do.
//
// Threading: every member may be called from any thread; mutex_ guards the
// cache.
class SocketOwnerTable final : public SocketOwnerLookup {
 public:
  // The inodes of the machine's IPv4 TCP sockets (listening ones included,
  // inode 0 left out), or nothing when they cannot be listed.
  using TcpInodeLister = std::function<std::optional<std::vector<std::uint64_t>>()>;

  // Without `list_tcp`, or when it cannot list them (an empty list is a
  // listing), the IPv4 TCP sockets are read from <root>/proc/net/tcp.
  SocketOwnerTable(HostRoot root, const Clock& clock, TcpInodeLister list_tcp = {});

  // Endpoints per owning process: every row of tcp (listening ones
  // included) and udp, counted once for each process that holds it.
  std::map<std::uint32_t, std::uint32_t> CountEndpoints();

  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> OwnersOf(
      const std::vector<std::uint64_t>& inodes) override;
  std::uint64_t WalkCount() const override;

 private:
  // Walks every fd folder again (under mutex_) unless a walk ran less than a
  // second ago, when one of `inodes` is neither in the cache nor known to
  // have no visible holder.
  void WalkIfMissing(const std::vector<std::uint64_t>& inodes);
  // Fills the cache from every /proc/<pid>/fd (under mutex_).
  void Walk();
  // Forgets the inodes that neither caller saw last (under mutex_).
  void Prune();

  HostRoot root_;
  const Clock& clock_;
  std::mutex list_mutex_;  // serialises the calls of list_tcp_
  TcpInodeLister list_tcp_;
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> owners_;  // guarded by mutex_
  std::optional<Clock::SteadyTime> last_walk_;                              // guarded by mutex_
  std::uint64_t walks_ = 0;                                                 // guarded by mutex_
  std::unordered_set<std::uint64_t> unowned_;                               // guarded by mutex_
  std::unordered_set<std::uint64_t> endpoint_inodes_;                       // guarded by mutex_
  std::unordered_set<std::uint64_t> sampled_inodes_;                        // guarded by mutex_
};

}  // namespace kestrune::platform
