/*
 * Tests the gate that decides whether outbound connections may leave the machine. It opens only
 * when KESTRUNE_ALLOW_EXTERNAL_NETWORK, read from the environment given to its constructor, is
 * exactly "1". While closed, CheckHost and CheckAddress allow only loopback names and addresses.
 * While open, they allow every host in these cases but still refuse a null address.
 */
#include "Core/platform/net/outbound_network_gate.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "tests/support/fake_environment.h"

namespace kestrune::platform {
namespace {

using kestrune::testing::FakeEnvironment;

// There is no trimming and no truthiness: " 1" and "true" stay closed, like unset and empty.
TEST(OutboundNetworkGateTest, OpensOnlyForExactlyOne) {
  const struct {
    std::optional<std::string> value;
    bool open;
  } cases[] = {{std::nullopt, false}, {"", false}, {"0", false}, {"true", false},
               {" 1", false},         {"1", true}};
  for (const auto& c : cases) {
    FakeEnvironment env;
    if (c.value) env.Set("KESTRUNE_ALLOW_EXTERNAL_NETWORK", *c.value);
    EXPECT_EQ(OutboundNetworkGate(env).IsOpen(), c.open) << c.value.value_or("<unset>");
  }
}

// Loopback is judged on the text. It covers the whole 127/8 range, ::1 with or without brackets,
// IPv4-mapped 127 addresses, and "localhost" in any letter case. A longer name such as
// localhost.example does not count, nor does a mapped 10.x address.
TEST(OutboundNetworkGateTest, HostDecisionsClosedAndOpen) {
  FakeEnvironment closed_env;
  FakeEnvironment open_env{{"KESTRUNE_ALLOW_EXTERNAL_NETWORK", "1"}};
  const OutboundNetworkGate closed(closed_env);
  const OutboundNetworkGate open(open_env);
  const struct {
    const char* host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},   {"127.8.8.8", true},  {"::1", true},
      {"[::1]", true},       {"::ffff:127.0.0.1", true},
      {"localhost", true},   {"LOCALHOST", true},  {"10.0.0.1", false},
      {"8.8.8.8", false},    {"x.invalid", false}, {"", false},
      {"::ffff:10.0.0.1", false}, {"localhost.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // The closed gate answers with the loopback flag. The open gate allows every case, including
    // the empty and unresolvable names.
    EXPECT_EQ(closed.CheckHost(c.host), c.loopback);
    EXPECT_TRUE(open.CheckHost(c.host));
  }
}

// CheckAddress reads the address according to sin_family / sin6_family, so each struct is
// zero-initialized and given its family before the address is filled in.
TEST(OutboundNetworkGateTest, AddressDecisions) {
  FakeEnvironment closed_env;
  FakeEnvironment open_env{{"KESTRUNE_ALLOW_EXTERNAL_NETWORK", "1"}};
  const OutboundNetworkGate closed(closed_env);
  const OutboundNetworkGate open(open_env);

  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.9", &v4.sin_addr);
  EXPECT_TRUE(closed.CheckAddress(reinterpret_cast<sockaddr*>(&v4)));
  inet_pton(AF_INET, "192.168.1.1", &v4.sin_addr);
  EXPECT_FALSE(closed.CheckAddress(reinterpret_cast<sockaddr*>(&v4)));
  EXPECT_TRUE(open.CheckAddress(reinterpret_cast<sockaddr*>(&v4)));

  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "::1", &v6.sin6_addr);
  EXPECT_TRUE(closed.CheckAddress(reinterpret_cast<sockaddr*>(&v6)));
  inet_pton(AF_INET6, "::ffff:127.0.0.1", &v6.sin6_addr);
  EXPECT_TRUE(closed.CheckAddress(reinterpret_cast<sockaddr*>(&v6)));
  inet_pton(AF_INET6, "2001:db8::1", &v6.sin6_addr);
  EXPECT_FALSE(closed.CheckAddress(reinterpret_cast<sockaddr*>(&v6)));

  // A null address is refused even while the gate is open.
  EXPECT_FALSE(closed.CheckAddress(nullptr));
  EXPECT_FALSE(open.CheckAddress(nullptr));
}

}  // namespace
}  // namespace kestrune::platform
