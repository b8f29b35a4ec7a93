#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Core/platform/net/socket_io.h"
#include "Core/platform/base/unique_fd.h"

namespace kestrune::platform {

// The TCP pieces of the local web server, beside the generic ones of
// socket_io.h (SendAll, ReceiveOnce, AcceptConnection), which work on TCP
// descriptors as they are. Every socket is created close-on-exec, so a
// spawned child never keeps the port bound after the service ends.
//
// Threading: free functions without shared state. ShutdownBoth may be called
// on a descriptor another thread is reading or writing; that is how blocked
// transfers are ended.

// A descriptor, or the errno that prevented it (same shape as SocketResult).
using TcpSocketResult = SocketResult;

// AF_INET SOCK_STREAM | SOCK_CLOEXEC, not yet bound.
TcpSocketResult CreateTcpSocket();

// Each returns 0 or the errno of the failing call.
int SetReuseAddress(int fd);               // SO_REUSEADDR 1 (never SO_REUSEPORT)
int SetNonBlocking(int fd, bool enabled);  // O_NONBLOCK on or off
int BindLoopback(int fd, int port);        // 127.0.0.1:<port>; 0 picks a free port
int ListenForConnections(int fd);          // listen with SOMAXCONN

// The local port a bound socket ended up on.
std::optional<int> LocalPort(int fd);

// TCP_NODELAY 1 and keep-alive probing after 30 s idle, every 10 s.
// Returns 0 or the errno of the first failing option.
int SetStreamOptions(int fd);

// SO_RCVTIMEO and SO_SNDTIMEO; a second guard beside the poll deadlines.
int SetIoTimeouts(int fd, std::chrono::milliseconds timeout);

// The peer's IPv4 address as dotted text; empty when unknown.
std::string PeerIpv4Address(int fd);

// shutdown(SHUT_RDWR) / shutdown(SHUT_WR); errors are ignored (the peer may
// be gone already).
void ShutdownBoth(int fd);
void ShutdownWrite(int fd);

// Reads and discards what has already arrived, without waiting, at most
// `limit` bytes. Used before close so that unread input does not turn the
// close into a reset that destroys the answer on its way to the client.
void DrainInput(int fd, std::size_t limit);

// Whether a failed send means the other end is gone for good (reset, abort,
// not connected, broken pipe).
bool IsDeadPeerError(int error);

// Whether an accept failure is resource exhaustion that a retry at once
// cannot fix (EMFILE, ENFILE, ENOBUFS, ENOMEM).
bool IsAcceptExhaustion(int error);

// A descriptor to wake a poll loop from another thread (an eventfd). Signal
// may be called from any thread; Drain by the loop after it woke.
class WakeDescriptor {
 public:
  WakeDescriptor();  // fd() is -1 when the eventfd could not be created
  WakeDescriptor(const WakeDescriptor&) = delete;
  WakeDescriptor& operator=(const WakeDescriptor&) = delete;

  int fd() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }
  void Signal() const;
  void Drain() const;

 private:
  UniqueFd fd_;
};

// One descriptor of a poll round: set `fd`; after PollReadable, `ready`
// tells whether it is readable, hung up or in error (a read then reports
// which).
struct PollEntry {
  int fd = -1;
  bool ready = false;
};

// Waits until at least one entry is ready or `timeout` passes, and marks the
// ready ones. Returns 0 (also after a signal interrupted the wait, with
// nothing marked) or the errno of poll.
int PollReadable(std::vector<PollEntry>& entries, std::chrono::milliseconds timeout);

}  // namespace kestrune::platform
