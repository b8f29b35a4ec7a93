#include "Core/platform/net/sock_diag_source.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>  // glibc's <netinet/tcp.h> tcp_info lacks the byte counters
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>

#include "Core/platform/base/file_system.h"
#include "Core/platform/base/text_fields.h"

namespace kestrune::platform {
namespace {

constexpr std::size_t kReceiveBufferBytes = 64 * 1024;
constexpr int kDestroyBufferBytes = 1 << 20;
constexpr timeval kDumpReceiveTimeout{2, 0};
constexpr std::size_t kSockstatMaxBytes = 4096;

// Reads a field of tcp_info from an attribute payload only when the payload
// reaches past it (a kernel may send a shorter or longer struct).
template <typename Field>
bool ReadTcpInfoField(std::span<const std::byte> info, std::size_t offset, Field& field) {
  if (info.size() < offset + sizeof(Field)) return false;
  std::memcpy(&field, info.data() + offset, sizeof(Field));
  return true;
}

// Copies `bytes` into 8-byte aligned storage so that the netlink macros
// may walk it.
std::vector<std::uint64_t> AlignedCopy(std::span<const std::byte> bytes) {
  std::vector<std::uint64_t> storage((bytes.size() + 7) / 8);
  if (!bytes.empty()) std::memcpy(storage.data(), bytes.data(), bytes.size());
  return storage;
}

// A dump request as sent: the netlink header, then the request body.
template <typename Body>
struct DumpRequest {
  nlmsghdr header;
  Body request;
};

template <typename Body>
DumpRequest<Body> MakeRequest(std::uint16_t type, std::uint16_t flags) {
  DumpRequest<Body> message{};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = type;
  message.header.nlmsg_flags = flags;
  return message;
}

int ErrnoOr(int fallback) { return errno != 0 ? errno : fallback; }

// Joins the TCP destroy groups on a new socket, or returns an invalid one.
UniqueFd OpenDestroySocket() {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG));
  if (!fd) return {};
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) return {};
  // A larger queue loses fewer messages when many sockets close at once.
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &kDestroyBufferBytes, sizeof(kDestroyBufferBytes));
  for (const int group : {SKNLGRP_INET_TCP_DESTROY, SKNLGRP_INET6_TCP_DESTROY}) {
    if (::setsockopt(fd.get(), SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof(group)) != 0) {
      return {};
    }
  }
  return fd;
}

// Receives one datagram into `buffer`; 0 with its size, or an errno. A
// datagram from anyone but the kernel, or one cut short, is refused.
int ReceiveFromKernel(int fd, std::vector<std::byte>& buffer, std::size_t& size, int flags) {
  sockaddr_nl sender{};
  iovec io{buffer.data(), buffer.size()};
  msghdr message{};
  message.msg_name = &sender;
  message.msg_namelen = sizeof(sender);
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  const ssize_t got = ::recvmsg(fd, &message, flags);
  if (got < 0) return ErrnoOr(EIO);
  if ((message.msg_flags & MSG_TRUNC) != 0) return EMSGSIZE;
  if (message.msg_namelen < sizeof(sender) || sender.nl_family != AF_NETLINK ||
      sender.nl_pid != 0) {
    size = 0;  // not from the kernel: ignored
    return 0;
  }
  size = static_cast<std::size_t>(got);
  return 0;
}

}  // namespace

std::optional<TcpSocketCounters> ParseInetDiagMessage(std::span<const std::byte> payload) {
  inet_diag_msg message{};
  if (payload.size() < sizeof(message)) return std::nullopt;
  std::memcpy(&message, payload.data(), sizeof(message));

  TcpSocketCounters socket;
  socket.family = message.idiag_family;
  socket.inode = message.idiag_inode;
  socket.cookie = static_cast<std::uint64_t>(message.id.idiag_cookie[0]) |
                  (static_cast<std::uint64_t>(message.id.idiag_cookie[1]) << 32);
  std::memcpy(socket.source_address.data(), message.id.idiag_src, socket.source_address.size());
  std::memcpy(socket.destination_address.data(), message.id.idiag_dst,
              socket.destination_address.size());
  socket.source_port = ntohs(message.id.idiag_sport);
  socket.destination_port = ntohs(message.id.idiag_dport);
  socket.interface_index = message.id.idiag_if;

  const std::size_t attributes_at = NLMSG_ALIGN(sizeof(message));
  if (payload.size() <= attributes_at) return socket;
  const std::span<const std::byte> attributes = payload.subspan(attributes_at);
  std::vector<std::uint64_t> storage = AlignedCopy(attributes);
  auto* attribute = reinterpret_cast<rtattr*>(storage.data());
  auto remaining = static_cast<unsigned int>(attributes.size());
  for (; RTA_OK(attribute, remaining); attribute = RTA_NEXT(attribute, remaining)) {
    if (attribute->rta_type == INET_DIAG_INFO) {
      const std::span<const std::byte> info(static_cast<const std::byte*>(RTA_DATA(attribute)),
                                            RTA_PAYLOAD(attribute));
      socket.has_counters =
          ReadTcpInfoField(info, offsetof(tcp_info, tcpi_bytes_sent), socket.bytes_sent) &&
          ReadTcpInfoField(info, offsetof(tcp_info, tcpi_bytes_retrans), socket.bytes_retrans) &&
          ReadTcpInfoField(info, offsetof(tcp_info, tcpi_bytes_received), socket.bytes_received);
      if (!socket.has_counters) {
        socket.bytes_sent = socket.bytes_retrans = socket.bytes_received = 0;
      }
      break;
    }
    // RTA_NEXT subtracts the padded length, which wraps `remaining` when
    // the last attribute's padding is missing.
    if (RTA_ALIGN(attribute->rta_len) >= remaining) break;
  }
  return socket;
}

SockDiagBatch ParseSockDiagDatagram(std::span<const std::byte> datagram) {
  SockDiagBatch batch;
  std::vector<std::uint64_t> storage = AlignedCopy(datagram);
  auto* header = reinterpret_cast<nlmsghdr*>(storage.data());
  auto remaining = static_cast<unsigned int>(datagram.size());
  if (NLMSG_OK(header, remaining)) batch.sequence = header->nlmsg_seq;
  for (; NLMSG_OK(header, remaining); header = NLMSG_NEXT(header, remaining)) {
    const std::span<const std::byte> payload(static_cast<const std::byte*>(NLMSG_DATA(header)),
                                             header->nlmsg_len - NLMSG_HDRLEN);
    if (header->nlmsg_type == NLMSG_DONE) {
      batch.done = true;
      break;
    }
    if (header->nlmsg_type == NLMSG_ERROR) {
      nlmsgerr error{};
      if (payload.size() >= sizeof(error.error)) {
        std::memcpy(&error.error, payload.data(), sizeof(error.error));
        if (error.error != 0) {
          // The kernel sends a negated errno; INT_MIN has no positive form.
          batch.error = error.error == std::numeric_limits<int>::min() ? EBADMSG
                                                                       : std::abs(error.error);
          batch.done = true;
          break;
        }
      } else {
        batch.error = EBADMSG;
        batch.done = true;
        break;
      }
    } else if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY || header->nlmsg_type == TCPDIAG_GETSOCK) {
      if (auto socket = ParseInetDiagMessage(payload)) batch.sockets.push_back(*socket);
    }
    // NLMSG_NEXT subtracts the padded length, which wraps `remaining` when
    // the last message's padding is missing.
    if (NLMSG_ALIGN(header->nlmsg_len) >= remaining) break;
  }
  return batch;
}

std::optional<std::uint64_t> ParseSocketsInUse(std::string_view sockstat,
                                               std::string_view protocol) {
  for (const std::string_view line : SplitLines(sockstat)) {
    const std::vector<std::string_view> fields = SplitFields(line);
    // "TCP: inuse 5 orphan 0 tw 2 alloc 7 mem 1": the label, then pairs.
    if (fields.empty() || fields[0].size() != protocol.size() + 1 ||
        !fields[0].starts_with(protocol) || !fields[0].ends_with(':')) {
      continue;
    }
    for (std::size_t i = 1; i + 1 < fields.size(); i += 2) {
      if (fields[i] == "inuse") return ParseUnsigned(fields[i + 1]);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::vector<TcpSocketCounters>> SockDiagSource::Lookup(
    std::span<const TcpSocketCounters>) {
  return std::nullopt;
}

std::optional<std::uint64_t> SockDiagSource::CountOpen() { return std::nullopt; }

LinuxSockDiagSource::LinuxSockDiagSource(HostRoot root) : root_(std::move(root)) {}

int LinuxSockDiagSource::Open() {
  Close();
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return ErrnoOr(EIO);
  // A dump is answered at once; the time-out only guards against a kernel
  // that never ends one.
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &kDumpReceiveTimeout, sizeof(kDumpReceiveTimeout));
  dump_ = std::move(fd);
  destroy_ = OpenDestroySocket();
  return 0;
}

TcpSocketDump LinuxSockDiagSource::Dump() {
  // The older request type dumps both address families in one request:
  // the kernel then walks its established-socket table, whose cost is its
  // size and not the number of sockets, once per dump instead of once per
  // family.
  auto message = MakeRequest<inet_diag_req>(TCPDIAG_GETSOCK, NLM_F_REQUEST | NLM_F_DUMP);
  message.request.idiag_family = AF_UNSPEC;
  message.request.idiag_ext = 1u << (INET_DIAG_INFO - 1);
  message.request.idiag_states = ~0u;  // every state
  return RunDump(&message, sizeof(message));
}

std::optional<std::vector<TcpSocketCounters>> LinuxSockDiagSource::Lookup(
    std::span<const TcpSocketCounters> known) {
  std::vector<TcpSocketCounters> open;
  open.reserve(known.size());
  std::vector<std::byte> buffer(kReceiveBufferBytes);  // one for every answer
  for (const TcpSocketCounters& socket : known) {
    std::optional<TcpSocketCounters> found;
    const int error = LookupOne(socket, buffer, found);
    if (error == ENOENT) continue;
    if (error != 0 || !found) return std::nullopt;
    open.push_back(*found);
  }
  return open;
}

int LinuxSockDiagSource::LookupOne(const TcpSocketCounters& socket,
                                   std::vector<std::byte>& buffer,
                                   std::optional<TcpSocketCounters>& found) {
  if (!dump_) return EBADF;
  auto message = MakeRequest<inet_diag_req_v2>(SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST);
  message.header.nlmsg_seq = ++sequence_;
  message.request.sdiag_family = socket.family;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_ext = 1u << (INET_DIAG_INFO - 1);
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = htons(socket.source_port);
  message.request.id.idiag_dport = htons(socket.destination_port);
  std::memcpy(message.request.id.idiag_src, socket.source_address.data(),
              socket.source_address.size());
  std::memcpy(message.request.id.idiag_dst, socket.destination_address.data(),
              socket.destination_address.size());
  message.request.id.idiag_if = socket.interface_index;
  // The cookie makes the kernel answer for this socket only, not for a
  // later one on the same addresses and ports.
  message.request.id.idiag_cookie[0] = static_cast<std::uint32_t>(socket.cookie);
  message.request.id.idiag_cookie[1] = static_cast<std::uint32_t>(socket.cookie >> 32);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(dump_.get(), &message, sizeof(message), 0,
               reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel)) < 0) {
    return ErrnoOr(EIO);
  }
  while (true) {
    std::size_t got = 0;
    if (const int error = ReceiveFromKernel(dump_.get(), buffer, got, 0); error != 0) {
      if (error == EINTR) continue;
      return error;
    }
    if (got == 0) continue;
    SockDiagBatch batch = ParseSockDiagDatagram(std::span(buffer.data(), got));
    // The tail of an earlier request that ended early is not this answer.
    if (batch.sequence != message.header.nlmsg_seq) continue;
    if (batch.error != 0) return batch.error;
    if (batch.sockets.size() != 1) return EBADMSG;
    found = batch.sockets.front();
    return 0;
  }
}

std::optional<std::uint64_t> LinuxSockDiagSource::CountOpen() {
  std::uint64_t total = 0;
  for (const auto& [file, protocol] : {std::pair{"/proc/net/sockstat", "TCP"},
                                       std::pair{"/proc/net/sockstat6", "TCP6"}}) {
    const std::filesystem::path path = root_.Path(file);
    const auto text = ReadTextFile(path, kSockstatMaxBytes);
    // A kernel without IPv6 has no sockstat6, and no IPv6 sockets.
    std::error_code ec;
    if (!text && protocol == std::string_view("TCP6") && !std::filesystem::exists(path, ec) &&
        !ec) {
      continue;
    }
    if (!text) return std::nullopt;
    const auto in_use = ParseSocketsInUse(*text, protocol);
    if (!in_use) return std::nullopt;
    total += *in_use;
  }
  return total;
}

TcpSocketDump LinuxSockDiagSource::RunDump(void* request, std::size_t size) {
  TcpSocketDump dump;
  if (!dump_) {
    dump.error = EBADF;
    return dump;
  }
  static_cast<nlmsghdr*>(request)->nlmsg_seq = ++sequence_;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(dump_.get(), request, size, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof(kernel)) < 0) {
    dump.error = ErrnoOr(EIO);
    return dump;
  }
  std::vector<std::byte> buffer(kReceiveBufferBytes);
  for (bool done = false; !done;) {
    std::size_t got = 0;
    if (const int error = ReceiveFromKernel(dump_.get(), buffer, got, 0); error != 0) {
      if (error == EINTR) continue;
      dump.error = error;
      return dump;
    }
    SockDiagBatch batch = ParseSockDiagDatagram(std::span(buffer.data(), got));
    if (batch.error != 0) {
      dump.error = batch.error;
      return dump;
    }
    done = batch.done;
    dump.sockets.insert(dump.sockets.end(), batch.sockets.begin(), batch.sockets.end());
  }
  return dump;
}

std::vector<TcpSocketCounters> LinuxSockDiagSource::WaitForDestroyed(Clock::SteadyTime deadline,
                                                                      const Clock& clock) {
  std::vector<TcpSocketCounters> destroyed;
  std::vector<std::byte> buffer(kReceiveBufferBytes);
  while (true) {
    const auto remaining = deadline - clock.SteadyNow();
    if (remaining <= Clock::Duration::zero()) return destroyed;
    std::vector<PollEntry> entries{{wake_.fd(), false}};
    if (destroy_) entries.push_back({destroy_.get(), false});
    const auto timeout = std::chrono::ceil<std::chrono::milliseconds>(remaining);
    if (PollReadable(entries, timeout) != 0) return destroyed;
    if (entries[0].ready) {
      wake_.Drain();
      return destroyed;
    }
    if (entries.size() > 1 && entries[1].ready) {
      // Everything queued now; an overflowed queue (ENOBUFS) lost messages,
      // which then count as sockets that vanished between two dumps.
      while (true) {
        std::size_t size = 0;
        const int error = ReceiveFromKernel(destroy_.get(), buffer, size, MSG_DONTWAIT);
        if (error == EAGAIN || error == EWOULDBLOCK) break;
        if (error == ENOBUFS || error == EINTR || error == EMSGSIZE) continue;
        if (error != 0) {
          destroy_.reset();  // a broken socket: dumps alone from here on
          break;
        }
        const SockDiagBatch batch = ParseSockDiagDatagram(std::span(buffer.data(), size));
        destroyed.insert(destroyed.end(), batch.sockets.begin(), batch.sockets.end());
      }
      if (!destroyed.empty()) return destroyed;
    }
  }
}

void LinuxSockDiagSource::Interrupt() { wake_.Signal(); }

void LinuxSockDiagSource::Close() {
  dump_.reset();
  destroy_.reset();
}

}  // namespace kestrune::platform
