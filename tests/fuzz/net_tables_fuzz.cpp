// The network tables the platform reads as text, on a copy of the
// "network-adapters" fixture tree. The first byte picks the file, the rest
// is its text: 0 /proc/net/route (the default gateway of "eth0"), 1
// /etc/resolv.conf (the resolvers), 2 a /proc/net/tcp table (its socket
// inodes), 3 a DNS reply to the hash registry's A query. Invariants: no crash, no sanitizer report, no exception; a
// gateway and each resolver are dotted quads.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <arpa/inet.h>

#include "Core/platform/trust/hash_lookup_resolver.h"
#include "Core/platform/net/network_interfaces.h"
#include "Core/platform/net/socket_owner_table.h"
#include "tests/fakes/host_tree_copy.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

namespace platform = kestrune::platform;

bool IsDottedQuad(const std::string& text) {
  in_addr address{};
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const kestrune::testing::HostTreeCopy tree("network-adapters");
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const platform::NetworkInterfaceReader reader(tree.Root());
  switch (data[0] % 4) {
    case 0:
      tree.Write("/proc/net/route", text);
      if (const std::optional<std::string> gateway = reader.DefaultGateway("eth0")) {
        KESTRUNE_FUZZ_CHECK(IsDottedQuad(*gateway));
      }
      break;
    case 1:
      tree.Write("/etc/resolv.conf", text);
      for (const std::string& server : reader.DnsServers()) KESTRUNE_FUZZ_CHECK(IsDottedQuad(server));
      break;
    case 2:
      (void)platform::ParseSocketInodes(text);
      break;
    default:
      (void)platform::ParseHashLookupReply(std::span<const std::uint8_t>(data + 1, size - 1));
      break;
  }
  return 0;
}
