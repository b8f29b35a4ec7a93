#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "Core/platform/base/clock.h"
#include "Core/platform/net/sock_diag_source.h"
#include "Core/platform/net/socket_owner_lookup.h"

namespace kestrune::hardware {

// One send or receive of a process, as the kernel trace's TCP/IP events
// report it: opcode 10/11 (IPv4 send/receive) or 26/27 (IPv6, IPv4-mapped
// sockets included), never more than 99,999,999 bytes.
struct TcpTrafficEvent {
  std::uint8_t opcode = 0;
  std::uint32_t pid = 0;
  std::uint32_t size = 0;
  const platform::TcpSocketCounters* socket = nullptr;  // valid during the callback only
};

// Turns the kernel's per-socket TCP byte counters into per-process send and
// receive events.
//
// - Sent bytes are data written once (bytes sent minus retransmitted);
//   received bytes are bytes received.
// - The first sweep only records baselines, so the history of long-lived
//   connections does not arrive as one burst; a socket first seen later was
//   born since the sweep before and contributes its whole counters.
// - A socket's bytes go to every process that holds its inode. A socket not
//   yet in the owner cache keeps its baseline until a descriptor walk has
//   run after it was first seen; only then do its bytes count as
//   unattributed. A destroyed socket seen in the last sweep gives its final
//   delta to the holders recorded then; bytes of sockets born and gone
//   between two sweeps are unattributed. Unattributed bytes are logged at
//   DEBUG at most once a minute when there are any.
//
// Threading: one thread (the trace session's) calls every member.
class TcpTrafficSampler {
 public:
  using Emit = std::function<void(const TcpTrafficEvent&)>;

  struct Unattributed {
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
  };

  TcpTrafficSampler(platform::SocketOwnerLookup& owners, const platform::Clock& clock);

  // One dump of every TCP socket.
  void Sweep(const std::vector<platform::TcpSocketCounters>& sockets, const Emit& emit);
  // Destroy messages with the sockets' final counters.
  void Destroyed(const std::vector<platform::TcpSocketCounters>& sockets, const Emit& emit);

  // Bytes not attributed since the last DEBUG line.
  Unattributed UnattributedBytes() const { return unattributed_; }

 private:
  struct Tracked {
    std::uint64_t sent_base = 0;
    std::uint64_t received_base = 0;
    std::uint64_t walks_at_first_sight = 0;
    std::vector<std::uint32_t> holders;  // as of the last sweep; empty when unmapped
  };

  void Credit(const platform::TcpSocketCounters& socket, Tracked& tracked,
              const std::vector<std::uint32_t>* holders, const Emit& emit);
  void LogUnattributedIfDue();

  platform::SocketOwnerLookup& owners_;
  const platform::Clock& clock_;
  bool baselined_ = false;
  std::unordered_map<std::uint64_t, Tracked> tracked_;  // by socket cookie
  Unattributed unattributed_;
  platform::Clock::SteadyTime last_log_;
};

}  // namespace kestrune::hardware
