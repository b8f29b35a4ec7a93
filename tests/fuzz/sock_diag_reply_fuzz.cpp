// The kernel's socket-diagnostics replies: the whole input is one netlink
// datagram, and also one message payload on its own. Invariants: no crash,
// no sanitizer report; no more sockets than whole messages fit in the
// datagram; a socket without a long enough tcp_info carries no counters.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <linux/inet_diag.h>
#include <linux/netlink.h>

#include "Core/platform/net/sock_diag_source.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

namespace platform = kestrune::platform;

void CheckCounters(const platform::TcpSocketCounters& socket) {
  if (!socket.has_counters) {
    KESTRUNE_FUZZ_CHECK(socket.bytes_sent == 0 && socket.bytes_retrans == 0 &&
                        socket.bytes_received == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);

  const platform::SockDiagBatch batch = platform::ParseSockDiagDatagram(bytes);
  KESTRUNE_FUZZ_CHECK(batch.sockets.size() <= size / (NLMSG_HDRLEN + sizeof(inet_diag_msg)));
  if (batch.error != 0) KESTRUNE_FUZZ_CHECK(batch.done);
  for (const platform::TcpSocketCounters& socket : batch.sockets) CheckCounters(socket);

  if (const std::optional<platform::TcpSocketCounters> socket = platform::ParseInetDiagMessage(bytes)) {
    KESTRUNE_FUZZ_CHECK(size >= sizeof(inet_diag_msg));
    CheckCounters(*socket);
  }
  return 0;
}
