/*
 * Thin wrappers over POSIX socket calls for a loopback IPv4 TCP server, each returning 0 or the
 * errno of the call that failed. They also provide keep-alive and timeout options, draining before
 * close, classification of errors, and an eventfd that lets another thread wake a poll loop. The
 * callers are expected to create, set options, bind, listen and then poll, in that order.
 */
#include "Core/platform/net/tcp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace kestrune::platform {
namespace {

// Keep-alive on live-event sockets: probe after 30 s of silence, then every
// 10 s, so a vanished browser makes the next write fail with a reset.
constexpr int kKeepAliveIdleSeconds = 30;
constexpr int kKeepAliveIntervalSeconds = 10;

int SetIntOption(int fd, int level, int name, int value) {
  // errno is read straight after setsockopt, before any other call can overwrite it.
  return ::setsockopt(fd, level, name, &value, sizeof(value)) == 0 ? 0 : errno;
}

}  // namespace

TcpSocketResult CreateTcpSocket() {
  TcpSocketResult result;
  result.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  // A failed socket() leaves fd invalid and error holding the cause.
  if (!result.fd) result.error = errno;
  return result;
}

int SetReuseAddress(int fd) { return SetIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1); }

int SetNonBlocking(int fd, bool enabled) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return errno;
  const int wanted = enabled ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  // F_SETFL is skipped when the flag is already in the wanted state.
  if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) != 0) return errno;
  return 0;
}

int BindLoopback(int fd, int port) {
  // Checked before the uint16 cast, so 70000 is rejected instead of wrapping round to port 4464.
  if (port < 0 || port > 65535) return EINVAL;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 ? 0 : errno;
}

int ListenForConnections(int fd) { return ::listen(fd, SOMAXCONN) == 0 ? 0 : errno; }

std::optional<int> LocalPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.sin_family != AF_INET) {
    return std::nullopt;
  }
  return ntohs(address.sin_port);
}

int SetStreamOptions(int fd) {
  // Stops at the first failing option, so the options after it are not set.
  if (const int error = SetIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1)) return error;
  if (const int error = SetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1)) return error;
  if (const int error = SetIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveIdleSeconds)) {
    return error;
  }
  return SetIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
}

int SetIoTimeouts(int fd, std::chrono::milliseconds timeout) {
  // A zero timeval would disable these timeouts, so values below 1 ms become 1 ms; 2500 ms gives 2
  // s and 500000 µs.
  const auto ms = std::max<std::int64_t>(timeout.count(), 1);
  timeval value{};
  value.tv_sec = static_cast<time_t>(ms / 1000);
  value.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof(value)) != 0) return errno;
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof(value)) != 0) return errno;
  return 0;
}

std::string PeerIpv4Address(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  // An unconnected socket or a non-IPv4 peer gives an empty string.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.sin_family != AF_INET) {
    return {};
  }
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text)) == nullptr) return {};
  return text;
}

void ShutdownBoth(int fd) {
  // Negative descriptors are ignored, so a closed or never-opened fd can be passed.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void ShutdownWrite(int fd) {
  if (fd >= 0) ::shutdown(fd, SHUT_WR);
}

void DrainInput(int fd, std::size_t limit) {
  char buffer[4096];
  std::size_t drained = 0;
  while (drained < limit) {
    // MSG_DONTWAIT means this never blocks. Each read is capped by what is left of the limit, so a
    // limit of 10000 reads 4096, 4096 and then 1808.
    const ssize_t got = ::recv(fd, buffer, std::min(sizeof(buffer), limit - drained), MSG_DONTWAIT);
    if (got > 0) {
      drained += static_cast<std::size_t>(got);
      continue;
    }
    // Only EINTR retries; EAGAIN, end of stream and other errors all end the drain.
    if (got < 0 && errno == EINTR) continue;
    return;  // end of stream, nothing more yet, or an error
  }
}

bool IsDeadPeerError(int error) {
  return error == ENETRESET || error == ECONNABORTED || error == ECONNRESET || error == ENOTCONN ||
         error == EPIPE;
}

bool IsAcceptExhaustion(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// If eventfd fails, fd_ is invalid and both Signal and Drain do nothing.
WakeDescriptor::WakeDescriptor() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void WakeDescriptor::Signal() const {
  if (!fd_) return;
  const std::uint64_t one = 1;
  // A full counter (never reached in practice) still leaves the fd readable.
  [[maybe_unused]] const ssize_t written = ::write(fd_.get(), &one, sizeof(one));
}

void WakeDescriptor::Drain() const {
  if (!fd_) return;
  std::uint64_t value = 0;
  // One read resets the eventfd counter to zero, so many Signals are cleared by a single Drain.
  // Being non-blocking, a read on a counter already at zero returns at once.
  [[maybe_unused]] const ssize_t got = ::read(fd_.get(), &value, sizeof(value));
}

int PollReadable(std::vector<PollEntry>& entries, std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    fds[i] = pollfd{entries[i].fd, POLLIN, 0};
    // Cleared before poll, so an interrupted or failed wait leaves nothing marked.
    entries[i].ready = false;
  }
  // Clamped so that a negative timeout becomes 0 (no wait) and large values fit poll's int.
  const int wait = static_cast<int>(std::clamp<std::int64_t>(timeout.count(), 0, 1 << 30));
  const int rc = ::poll(fds.data(), fds.size(), wait);
  if (rc < 0) return errno == EINTR ? 0 : errno;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Any revents counts, including POLLHUP, POLLERR and POLLNVAL. Negative fds are ignored by
    // poll and stay unmarked.
    entries[i].ready = fds[i].fd >= 0 && fds[i].revents != 0;
  }
  return 0;
}

}  // namespace kestrune::platform
