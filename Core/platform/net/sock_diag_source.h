#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "Core/platform/base/clock.h"
#include "Core/platform/base/unique_fd.h"
#include "Core/platform/files/host_root.h"
#include "Core/platform/net/tcp_socket.h"

namespace kestrune::platform {

// One TCP socket as the kernel's socket diagnostics describe it: its
// identity and, when the reply carried the socket's tcp_info, the byte
// counters. Addresses are in network order; an IPv4 address fills the
// first 4 bytes.
struct TcpSocketCounters {
  std::uint64_t cookie = 0;
  std::uint64_t inode = 0;  // 0 in a destroy message
  std::uint8_t family = 0;  // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> source_address{};
  std::array<std::uint8_t, 16> destination_address{};
  std::uint16_t source_port = 0;  // host order
  std::uint16_t destination_port = 0;
  std::uint32_t interface_index = 0;  // the device the socket is bound to, or 0
  bool has_counters = false;  // the reply had a tcp_info long enough for all three
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_retrans = 0;
  std::uint64_t bytes_received = 0;
};

// The outcome of one dump: 0 and the sockets, or the errno that ended it.
struct TcpSocketDump {
  int error = 0;
  std::vector<TcpSocketCounters> sockets;
};

// The kernel's TCP socket diagnostics: dumps of every TCP socket of the
// service's network namespace with its byte counters, and the messages the
// kernel sends when a TCP socket is destroyed, carrying its final counters.
//
// Threading: Open, Dump, WaitForDestroyed and Close are called by one thread
// (the sampler's); Interrupt may be called from any thread at any time.
class SockDiagSource {
 public:
  virtual ~SockDiagSource() = default;

  // Opens the dump socket (0, or its errno) and tries to join the destroy
  // groups; without them the sampler runs on dumps alone.
  virtual int Open() = 0;
  // Every TCP socket of AF_INET and AF_INET6 in every state: one walk of
  // the kernel's socket tables, whose cost is their size.
  virtual TcpSocketDump Dump() = 0;
  // The sockets of `known` that are still open, each looked up by its
  // identity (a hash lookup where a dump walks every table), with its
  // current counters; nothing when a lookup fails for any other reason than
  // the socket being gone, or when this source cannot look sockets up.
  virtual std::optional<std::vector<TcpSocketCounters>> Lookup(
      std::span<const TcpSocketCounters> known);
  // How many TCP sockets of both families the namespace holds in its tables
  // with a socket behind them (connecting, connected, closing or
  // listening; not TIME_WAIT or half-open), or nothing when unknown.
  virtual std::optional<std::uint64_t> CountOpen();
  // Waits until destroy messages arrive, Interrupt is called, or `deadline`
  // passes on `clock`; returns the destroyed sockets read (possibly none).
  virtual std::vector<TcpSocketCounters> WaitForDestroyed(Clock::SteadyTime deadline,
                                                          const Clock& clock) = 0;
  // Ends the current or next WaitForDestroyed early.
  virtual void Interrupt() = 0;
  virtual void Close() = 0;
};

// The source on the kernel's NETLINK_SOCK_DIAG. Dumping needs no privilege
// but shows byte counters only for sockets the kernel shares with the
// caller (all of them as root); joining the destroy groups needs
// CAP_NET_ADMIN. CountOpen reads the socket statistics under `root`, which
// must be the machine whose kernel answers the netlink requests.
class LinuxSockDiagSource final : public SockDiagSource {
 public:
  explicit LinuxSockDiagSource(HostRoot root = HostRoot());
  LinuxSockDiagSource(const LinuxSockDiagSource&) = delete;
  LinuxSockDiagSource& operator=(const LinuxSockDiagSource&) = delete;

  int Open() override;
  TcpSocketDump Dump() override;
  std::optional<std::vector<TcpSocketCounters>> Lookup(
      std::span<const TcpSocketCounters> known) override;
  std::optional<std::uint64_t> CountOpen() override;
  std::vector<TcpSocketCounters> WaitForDestroyed(Clock::SteadyTime deadline,
                                                  const Clock& clock) override;
  void Interrupt() override;
  void Close() override;

  // Whether the destroy groups were joined by Open.
  bool ReceivesDestroyMessages() const { return destroy_.valid(); }

 private:
  // Sends `request` (a netlink dump request of `size` bytes) and gathers
  // the sockets of every reply up to the end of the dump.
  TcpSocketDump RunDump(void* request, std::size_t size);
  // Asks for one socket by its identity, receiving into `buffer`: 0 with
  // the socket in `found`, ENOENT when it is gone, or another errno.
  int LookupOne(const TcpSocketCounters& socket, std::vector<std::byte>& buffer,
                std::optional<TcpSocketCounters>& found);

  HostRoot root_;
  UniqueFd dump_;
  UniqueFd destroy_;
  WakeDescriptor wake_;
  std::uint32_t sequence_ = 0;
};

// The socket described by one SOCK_DIAG_BY_FAMILY message payload (an
// inet_diag_msg and its attributes), or nothing when the payload is too
// short. Counters are read only from an INET_DIAG_INFO attribute long
// enough to hold them; a malformed attribute ends the attribute walk.
std::optional<TcpSocketCounters> ParseInetDiagMessage(std::span<const std::byte> payload);

// The messages of one netlink datagram. `done` is set by NLMSG_DONE, and an
// NLMSG_ERROR sets `error` to its errno (a zero code is an acknowledgement).
// Messages of another type, and a truncated tail, are skipped. `sequence`
// is the first message's sequence number, which ties a reply to its
// request.
struct SockDiagBatch {
  std::vector<TcpSocketCounters> sockets;
  bool done = false;
  int error = 0;
  std::uint32_t sequence = 0;
};
SockDiagBatch ParseSockDiagDatagram(std::span<const std::byte> datagram);

// The "inuse" figure of a socket statistics text's line for `protocol`
// ("TCP" in sockstat, "TCP6" in sockstat6), or nothing when it is missing.
std::optional<std::uint64_t> ParseSocketsInUse(std::string_view sockstat,
                                               std::string_view protocol);

}  // namespace kestrune::platform
