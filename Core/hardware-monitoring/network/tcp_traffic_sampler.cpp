/*
 * Converts successive dumps of the kernel's per-socket TCP counters into per-process send and
 * receive events. Sweep looks up socket owners through the owner lookup and carries each socket's
 * Tracked baseline forward by cookie. It hands deltas to Credit, which emits them in bounded
 * chunks to every holding pid or adds them to the unattributed totals. Destroyed settles the final
 * deltas of closed sockets. All state lives in tracked_, baselined_ and unattributed_.
 */
#include "Core/hardware-monitoring/network/tcp_traffic_sampler.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "Core/shared-utils/logger.h"

namespace kestrune::hardware {
namespace {

// The largest size of one emitted event; EmitChunks splits bigger deltas.
constexpr std::uint32_t kMaxSampleEventBytes = 99'999'999;
constexpr auto kLogInterval = std::chrono::minutes(1);

constexpr std::uint8_t kSendIpv4 = 10;
constexpr std::uint8_t kReceiveIpv4 = 11;
constexpr std::uint8_t kSendIpv6 = 26;
constexpr std::uint8_t kReceiveIpv6 = 27;

std::uint64_t SentOnce(const platform::TcpSocketCounters& socket) {
  // For example, 5000 sent with 200 retransmitted counts as 4800; retransmits above sent give 0.
  return socket.bytes_sent > socket.bytes_retrans ? socket.bytes_sent - socket.bytes_retrans : 0;
}

// The growth of a counter since its baseline; a counter below its baseline
// (never seen from the kernel) gives 0.
std::uint64_t Growth(std::uint64_t now, std::uint64_t base) { return now > base ? now - base : 0; }

// Emits `bytes` for `pid` in events of at most kMaxSampleEventBytes.
void EmitChunks(std::uint8_t opcode, std::uint32_t pid, std::uint64_t bytes,
                const platform::TcpSocketCounters& socket, const TcpTrafficSampler::Emit& emit) {
  while (bytes > 0) {
    // For example, 250,000,000 bytes are emitted as 99,999,999, then 99,999,999, then 50,000,002.
    const auto size = static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes, kMaxSampleEventBytes));
    emit(TcpTrafficEvent{opcode, pid, size, &socket});
    bytes -= size;
  }
}

}  // namespace

TcpTrafficSampler::TcpTrafficSampler(platform::SocketOwnerLookup& owners,
                                     const platform::Clock& clock)
    : owners_(owners), clock_(clock), last_log_(clock.SteadyNow()) {}

void TcpTrafficSampler::Credit(const platform::TcpSocketCounters& socket, Tracked& tracked,
                               const std::vector<std::uint32_t>* holders, const Emit& emit) {
  const std::uint64_t sent = Growth(SentOnce(socket), tracked.sent_base);
  const std::uint64_t received = Growth(socket.bytes_received, tracked.received_base);
  // Baselines advance even when nothing is emitted, so each byte is counted at most once per
  // holder.
  tracked.sent_base = SentOnce(socket);
  tracked.received_base = socket.bytes_received;
  if (holders == nullptr || holders->empty()) {
    unattributed_.sent += sent;
    unattributed_.received += received;
    return;
  }
  const bool ipv6 = socket.family == AF_INET6;
  // Every holder gets the full delta, so a socket shared by two pids counts its bytes for both.
  for (const std::uint32_t pid : *holders) {
    EmitChunks(ipv6 ? kSendIpv6 : kSendIpv4, pid, sent, socket, emit);
    EmitChunks(ipv6 ? kReceiveIpv6 : kReceiveIpv4, pid, received, socket, emit);
  }
}

void TcpTrafficSampler::Sweep(const std::vector<platform::TcpSocketCounters>& sockets,
                              const Emit& emit) {
  std::vector<std::uint64_t> inodes;
  for (const auto& socket : sockets) {
    if (socket.has_counters && socket.inode != 0) inodes.push_back(socket.inode);
  }
  // Comparing WalkCount before and after OwnersOf shows whether this lookup ran a descriptor walk.
  const std::uint64_t walks_before = owners_.WalkCount();
  const auto owners = owners_.OwnersOf(inodes);
  const std::uint64_t walks_after = owners_.WalkCount();

  std::unordered_map<std::uint64_t, Tracked> next;
  for (const auto& socket : sockets) {
    if (!socket.has_counters) continue;
    Tracked tracked;
    if (const auto found = tracked_.find(socket.cookie); found != tracked_.end()) {
      tracked = std::move(found->second);
    } else {
      tracked.walks_at_first_sight = walks_before;
      // Before the first sweep, a new socket's baseline is its current counters; afterwards the
      // baseline stays 0, so its whole counters count.
      if (!baselined_) {
        tracked.sent_base = SentOnce(socket);
        tracked.received_base = socket.bytes_received;
      }
    }
    const auto holders = socket.inode != 0 ? owners.find(socket.inode) : owners.end();
    if (holders != owners.end()) {
      tracked.holders = holders->second;
      Credit(socket, tracked, &tracked.holders, emit);
    } else {
      tracked.holders.clear();
      // Until a walk has looked for it, the socket keeps its baseline.
      if (walks_after > tracked.walks_at_first_sight) Credit(socket, tracked, nullptr, emit);
    }
    next.emplace(socket.cookie, std::move(tracked));
  }
  // Sockets gone without a destroy message lose what moved since the last
  // sweep; nothing is known of it.
  tracked_ = std::move(next);
  baselined_ = true;
  LogUnattributedIfDue();
}

void TcpTrafficSampler::Destroyed(const std::vector<platform::TcpSocketCounters>& sockets,
                                  const Emit& emit) {
  for (const auto& socket : sockets) {
    if (!socket.has_counters) continue;
    const auto found = tracked_.find(socket.cookie);
    // A socket destroyed before the first sweep and never tracked is ignored entirely.
    if (found != tracked_.end()) {
      Credit(socket, found->second, &found->second.holders, emit);
      // Erasing keeps a later sweep from treating this cookie as already known.
      tracked_.erase(found);
    } else if (baselined_) {
      // Born and gone between two sweeps: nobody is known to have held it.
      Tracked unseen;
      Credit(socket, unseen, nullptr, emit);
    }
  }
}

void TcpTrafficSampler::LogUnattributedIfDue() {
  const auto now = clock_.SteadyNow();
  if (now - last_log_ < kLogInterval) return;
  last_log_ = now;
  // last_log_ advances even when there is nothing to log, so the minute window restarts each time.
  if (unattributed_.sent == 0 && unattributed_.received == 0) return;
  Logger::Instance().Log(LogCategory::sensors, LogLevel::DEBUG,
                         "[NetworkProcessMonitor] Unattributed TCP bytes in the last minute: sent " +
                             std::to_string(unattributed_.sent) + ", received " +
                             std::to_string(unattributed_.received));
  // Totals reset only after a line is logged; UnattributedBytes reports what has gathered since
  // then.
  unattributed_ = {};
}

}  // namespace kestrune::hardware
