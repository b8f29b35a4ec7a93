#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "Core/platform/base/unique_fd.h"

namespace kestrune::platform {

// The socket calls every local endpoint of the service shares: the
// companion link's AF_UNIX sockets today, the HTTP server later. Keep them
// here; there is no second socket wrapper.
//
// Sends never raise SIGPIPE (MSG_NOSIGNAL). Waits are bounded by a deadline
// on the steady clock, enforced with poll; EINTR is retried. The functions
// work on blocking and non-blocking descriptors alike.
//
// Threading: free functions without shared state; one descriptor must not
// be used for the same direction by two threads at once.

using IoDeadline = std::chrono::steady_clock::time_point;

// Outcome of one transfer.
struct IoResult {
  std::size_t bytes = 0;   // bytes moved before success or failure
  int error = 0;           // errno of the failure, 0 when none
  bool timed_out = false;  // the deadline passed first

  bool ok() const { return error == 0 && !timed_out; }
};

// Sends all of `bytes`, looping over partial sends of stream sockets. On a
// SOCK_SEQPACKET socket one call is one record.
IoResult SendAll(int fd, std::string_view bytes, IoDeadline deadline);

// Waits for data and reads once, at most `capacity` bytes. bytes == 0 with
// ok() means end of stream (or an empty record). A SOCK_SEQPACKET record
// longer than `capacity` is cut and the rest is discarded by the kernel.
IoResult ReceiveOnce(int fd, char* buffer, std::size_t capacity, IoDeadline deadline);

// The credentials the kernel recorded for the other end of a connected
// AF_UNIX socket (SO_PEERCRED).
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
std::optional<PeerCredentials> GetPeerCredentials(int fd);

// A descriptor, or the errno that prevented it.
struct SocketResult {
  UniqueFd fd;
  int error = 0;
};

// The longest path an AF_UNIX address holds (sun_path without its NUL).
inline constexpr std::size_t kMaxUnixSocketPathLength = 107;

// AF_UNIX SOCK_SEQPACKET | SOCK_CLOEXEC, connected to `path`. Fails with
// ENAMETOOLONG when the path does not fit.
SocketResult ConnectSeqPacket(const std::filesystem::path& path);

// AF_UNIX SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, bound to `path`
// and listening. The caller decides about an existing file at `path` and
// about the umask that sets the socket file's mode.
SocketResult ListenSeqPacket(const std::filesystem::path& path, int backlog);

// accept4 with SOCK_CLOEXEC | SOCK_NONBLOCK; EINTR is retried.
SocketResult AcceptConnection(int listen_fd);

}  // namespace kestrune::platform
