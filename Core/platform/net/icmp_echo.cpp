/*
 * Sends one ICMP echo request to an IPv4 address and waits for the matching reply. OpenSocket
 * tries an unprivileged datagram ICMP socket first and falls back to a raw one. Send builds a
 * 40-byte request stamped with a process-wide sequence number. For a datagram socket it binds,
 * reads back the kernel-chosen identifier and connects before sending. It then reads packets until
 * one deadline passes, skipping any whose type, code, identifier or sequence differ; with a raw
 * socket it also strips the IP header and filters by source address.
 */
#include "Core/platform/net/icmp_echo.h"

#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace kestrune::platform {
namespace {

constexpr std::size_t kPayloadSize = 32;

// Adds the buffer as big-endian 16-bit words, pads an odd last byte with a zero low byte, folds
// carries back into 16 bits and returns the complement. Example: bytes 08 00 00 00 sum to 0x0800,
// giving 0xF7FF.
std::uint16_t Checksum(const std::uint8_t* data, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  if (size % 2 != 0) sum += static_cast<std::uint32_t>(data[size - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// Shared by every Send call; the atomic increment gives concurrent calls distinct values and wraps
// from 65535 to 0.
std::atomic<std::uint16_t> g_sequence{0};

}  // namespace

SocketResult IcmpEcho::OpenSocket(bool& raw) {
  SocketResult result;
  raw = false;
  // raw is set before the second attempt, so it reads true when both attempts fail.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) {
    raw = true;
    fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  }
  if (fd < 0) {
    // The errno of the raw attempt, the last one made.
    result.error = errno;
    return result;
  }
  result.fd = UniqueFd(fd);
  return result;
}

IcmpEcho::Result IcmpEcho::Send(const sockaddr_in& destination, std::chrono::milliseconds timeout) {
  Result result;
  bool raw = false;
  SocketResult opened = OpenSocket(raw);
  if (!opened.fd) {
    result.outcome = Outcome::kNoSocket;
    return result;
  }
  const int fd = opened.fd.get();
  // A ping socket's identifier is its port, set by the kernel; a raw one
  // carries ours.
  const std::uint16_t identifier = static_cast<std::uint16_t>(::getpid() & 0xFFFF);
  // Pre-increment, so the first request of the process carries sequence 1.
  const std::uint16_t sequence = ++g_sequence;

  // The 8-byte ICMP header plus 32 payload bytes, zero-filled, so the code and checksum fields
  // start at zero and the payload after the 11 text bytes stays zero.
  std::uint8_t packet[8 + kPayloadSize] = {};
  packet[0] = ICMP_ECHO;
  packet[4] = static_cast<std::uint8_t>(identifier >> 8);
  packet[5] = static_cast<std::uint8_t>(identifier);
  packet[6] = static_cast<std::uint8_t>(sequence >> 8);
  packet[7] = static_cast<std::uint8_t>(sequence);
  std::memcpy(packet + 8, "Data Buffer", 11);
  // Computed while the checksum field is still zero, then stored big-endian in bytes 2 and 3.
  const std::uint16_t sum = Checksum(packet, sizeof(packet));
  packet[2] = static_cast<std::uint8_t>(sum >> 8);
  packet[3] = static_cast<std::uint8_t>(sum);

  std::uint16_t expected_identifier = identifier;
  if (!raw) {
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    // The kernel assigns the identifier at the first send; bind to learn it.
    local.sin_family = AF_INET;
    // Connected, so only the destination's answers arrive.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&destination), sizeof(destination)) != 0) {
      // Leaves the default outcome, kNoReply.
      return result;
    }
    // The bound port, converted to host order, is the identifier the replies will carry.
    expected_identifier = ntohs(local.sin_port);
  }

  const auto start = std::chrono::steady_clock::now();
  // A single deadline for the whole wait, so skipped packets never extend it.
  const IoDeadline deadline = start + timeout;
  if (::sendto(fd, packet, sizeof(packet), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&destination),
               sizeof(destination)) != static_cast<ssize_t>(sizeof(packet))) {
    return result;
  }
  char buffer[1500];
  for (;;) {
    const IoResult received = ReceiveOnce(fd, buffer, sizeof(buffer), deadline);
    // A timeout or receive error ends the wait as kNoReply.
    if (!received.ok()) return result;
    std::size_t offset = 0;
    if (raw) {
      if (received.bytes < sizeof(iphdr)) continue;
      iphdr header{};
      std::memcpy(&header, buffer, sizeof(header));
      if (header.saddr != destination.sin_addr.s_addr) continue;
      // ihl counts 32-bit words: ihl 5 puts the ICMP message at byte 20.
      offset = static_cast<std::size_t>(header.ihl) * 4;
    }
    if (received.bytes < offset + 8) continue;
    const auto* icmp = reinterpret_cast<const std::uint8_t*>(buffer + offset);
    if (icmp[0] != ICMP_ECHOREPLY || icmp[1] != 0) continue;  // our own request on loopback, or other
    const std::uint16_t got_identifier = static_cast<std::uint16_t>(icmp[4] << 8 | icmp[5]);
    const std::uint16_t got_sequence = static_cast<std::uint16_t>(icmp[6] << 8 | icmp[7]);
    if (got_identifier != expected_identifier || got_sequence != sequence) continue;
    result.outcome = Outcome::kReply;
    result.round_trip =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return result;
  }
}

}  // namespace kestrune::platform
