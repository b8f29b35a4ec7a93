/*
 * Decides whether an outbound destination may be contacted. The gate opens only when one
 * environment variable reads exactly "1"; otherwise only loopback destinations pass. CheckHost
 * tests host text before any lookup and CheckAddress tests a resolved socket address, both through
 * the same IPv4 and IPv6 loopback tests.
 */
#include "Core/platform/net/outbound_network_gate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "Core/platform/base/ascii_case.h"

namespace kestrune::platform {
namespace {

bool IsLoopbackV4(const in_addr& a) { return (ntohl(a.s_addr) >> 24) == 127; }

bool IsLoopbackV6(const in6_addr& a) {
  if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
  // In a v4-mapped address, byte 12 is the first byte of the embedded IPv4 address.
  if (IN6_IS_ADDR_V4MAPPED(&a)) return a.s6_addr[12] == 127;
  return false;
}

}  // namespace

OutboundNetworkGate::OutboundNetworkGate(const Environment& env)
    : open_(env.Get("KESTRUNE_ALLOW_EXTERNAL_NETWORK").value_or("") == "1") {}

const OutboundNetworkGate& OutboundNetworkGate::Instance() {
  // A function-local static, so its initialisation runs once and is thread-safe under the language
  // rules.
  static const OutboundNetworkGate gate(SystemEnvironment());
  return gate;
}

// Lowercases first, then strips brackets only when both ends are present; any text other than
// "localhost" that does not parse as an address, such as "localhost.", is not loopback.
bool OutboundNetworkGate::IsLoopbackHost(std::string_view host) {
  std::string lowered = ToLowerAscii(host);
  if (lowered == "localhost") return true;
  if (lowered.size() >= 2 && lowered.front() == '[' && lowered.back() == ']') {
    lowered = lowered.substr(1, lowered.size() - 2);
  }
  in_addr v4{};
  if (::inet_pton(AF_INET, lowered.c_str(), &v4) == 1) return IsLoopbackV4(v4);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, lowered.c_str(), &v6) == 1) return IsLoopbackV6(v6);
  return false;
}

bool OutboundNetworkGate::IsLoopbackAddress(const sockaddr* address) {
  if (address == nullptr) return false;
  if (address->sa_family == AF_INET) {
    return IsLoopbackV4(reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
  }
  if (address->sa_family == AF_INET6) {
    return IsLoopbackV6(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
  }
  return false;
}

bool OutboundNetworkGate::CheckHost(std::string_view host) const {
  return open_ || IsLoopbackHost(host);
}

bool OutboundNetworkGate::CheckAddress(const sockaddr* address) const {
  if (address == nullptr) return false;
  return open_ || IsLoopbackAddress(address);
}

}  // namespace kestrune::platform
