/*
 * Provides AF_UNIX SOCK_SEQPACKET endpoints and send and receive calls bounded by a steady-clock
 * deadline. SendAll and ReceiveOnce both go through TransferOnce, which makes a MSG_DONTWAIT
 * attempt and, when it would block, waits in WaitFor with poll before trying again.
 * ConnectSeqPacket and ListenSeqPacket share FillAddress, so a path that does not fit is refused
 * before any socket is created.
 */
#include "Core/platform/net/socket_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kestrune::platform {
namespace {

// Compilation fails if this platform's sun_path is not exactly kMaxUnixSocketPathLength plus one
// byte for the terminating NUL.
static_assert(sizeof(sockaddr_un::sun_path) == kMaxUnixSocketPathLength + 1);

// Waits until `fd` shows `events` or the deadline passes. 0 when ready,
// ETIMEDOUT at the deadline, or the errno of poll.
int WaitFor(int fd, short events, IoDeadline deadline) {
  for (;;) {
    // Rounding up keeps a deadline not yet reached from polling with 0: 0.4 ms left becomes 1 ms,
    // so only a passed deadline gives ETIMEDOUT.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd p{fd, events, 0};
    // Clamping to 2^30 ms keeps the int cast from overflowing for far deadlines; the loop simply
    // polls again afterwards.
    const int timeout = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30));
    // A poll time-out (rc 0) and EINTR both loop, and the recomputed time left then decides
    // whether to report ETIMEDOUT.
    const int rc = ::poll(&p, 1, timeout);
    if (rc > 0) return 0;  // readiness, or an error the next call reports
    if (rc < 0 && errno != EINTR) return errno;
  }
}

bool FillAddress(const std::filesystem::path& path, sockaddr_un& address) {
  const std::string& text = path.native();
  if (text.empty() || text.size() > kMaxUnixSocketPathLength) return false;
  // Zeroing first leaves sun_path NUL-terminated, since the copy is at most 107 bytes.
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, text.data(), text.size());
  return true;
}

// Runs `attempt` (a non-blocking send or recv returning its byte count or
// -1 with errno) until it moves bytes or fails for real, waiting for
// `events` between attempts that would block. EINTR is retried.
template <typename Attempt>
IoResult TransferOnce(int fd, short events, IoDeadline deadline, Attempt attempt) {
  IoResult result;
  for (;;) {
    const ssize_t moved = attempt();
    // Zero bytes counts as success; for recv it means end of stream or an empty record.
    if (moved >= 0) {
      result.bytes = static_cast<std::size_t>(moved);
      return result;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      result.error = errno;
      return result;
    }
    const int wait = WaitFor(fd, events, deadline);
    if (wait == ETIMEDOUT) {
      result.timed_out = true;
      return result;
    }
    if (wait != 0) {
      result.error = wait;
      return result;
    }
  }
}

}  // namespace

IoResult SendAll(int fd, std::string_view bytes, IoDeadline deadline) {
  IoResult total;
  // An empty `bytes` returns ok with 0 without calling send; each pass sends only the part not yet
  // sent.
  while (total.bytes < bytes.size()) {
    const std::string_view rest = bytes.substr(total.bytes);
    const IoResult step = TransferOnce(fd, POLLOUT, deadline, [&] {
      return ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    });
    // A failed step carries 0 bytes, so `total.bytes` still counts exactly what went out before
    // the failure.
    total.bytes += step.bytes;
    if (!step.ok()) {
      total.error = step.error;
      total.timed_out = step.timed_out;
      return total;
    }
  }
  return total;
}

IoResult ReceiveOnce(int fd, char* buffer, std::size_t capacity, IoDeadline deadline) {
  return TransferOnce(fd, POLLIN, deadline, [&] { return ::recv(fd, buffer, capacity, MSG_DONTWAIT); });
}

std::optional<PeerCredentials> GetPeerCredentials(int fd) {
  ucred cred{};
  socklen_t length = sizeof(cred);
  // A length other than sizeof(ucred) is refused rather than read as partly filled credentials.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof(cred)) {
    return std::nullopt;
  }
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

SocketResult ConnectSeqPacket(const std::filesystem::path& path) {
  SocketResult result;
  sockaddr_un address{};
  if (!FillAddress(path, address)) {
    result.error = ENAMETOOLONG;
    return result;
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) {
    result.error = errno;
    return result;
  }
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) break;
    if (errno == EINTR) continue;
    result.error = errno;
    return result;
  }
  result.fd = std::move(fd);
  return result;
}

SocketResult ListenSeqPacket(const std::filesystem::path& path, int backlog) {
  SocketResult result;
  sockaddr_un address{};
  if (!FillAddress(path, address)) {
    result.error = ENAMETOOLONG;
    return result;
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    result.error = errno;
    return result;
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd.get(), backlog) != 0) {
    result.error = errno;
    return result;
  }
  result.fd = std::move(fd);
  return result;
}

SocketResult AcceptConnection(int listen_fd) {
  SocketResult result;
  for (;;) {
    // The listening socket is non-blocking, so with no pending connection this reports EAGAIN
    // instead of waiting.
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      result.fd.reset(fd);
      return result;
    }
    if (errno == EINTR) continue;
    result.error = errno;
    return result;
  }
}

}  // namespace kestrune::platform
