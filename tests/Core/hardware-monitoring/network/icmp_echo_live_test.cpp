// Real echoes: a closed gate sends nothing to public hosts, and one echo to
// 127.0.0.1 goes out once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Core/hardware-monitoring/network/network_monitor.h"
#include "Core/platform/base/file_system.h"
#include "Core/platform/net/icmp_echo.h"
#include "tests/support/fake_environment.h"

namespace kestrune::hardware::testing {
namespace {

// The kernel's count of echo requests sent ("Icmp: ... OutEchos ...").
std::optional<long long> OutEchos() {
  // Reads the kernel's SNMP counter file, capped at 64 KiB (1 << 16); an unreadable file gives
  // nullopt, which the test treats as a failed assertion rather than a zero count.
  const auto text = platform::ReadTextFile("/proc/net/snmp", 1 << 16);
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  std::string names;
  std::string values;
  while (std::getline(lines, names)) {
    // The file pairs a header line of column names with the next line of values, both prefixed
    // "Icmp: "; the trailing space keeps "IcmpMsg:" lines from matching, and a header with no
    // following line is skipped.
    if (names.rfind("Icmp: ", 0) != 0 || !std::getline(lines, values)) continue;
    std::istringstream n(names);
    std::istringstream v(values);
    std::string name;
    std::string value;
    // Names and values are read in step, so "OutEchos" takes the value in its own column; the
    // shared "Icmp:" prefix lines up with itself.
    while (n >> name && v >> value) {
      if (name == "OutEchos") return std::stoll(value);
    }
  }
  return std::nullopt;
}

TEST(IcmpEchoLiveTest, ClosedGateSendsNothingAndLoopbackOneEcho) {
  bool raw = false;
  if (!platform::IcmpEcho::OpenSocket(raw).fd) GTEST_SKIP() << "neither a ping nor a raw ICMP socket opens here";
  const auto before = OutEchos();
  ASSERT_TRUE(before.has_value());
  kestrune::testing::FakeEnvironment environment;
  const platform::OutboundNetworkGate gate(environment);
  // The gate built from an empty environment is closed, so public addresses, a host name, the "Not
  // assigned" text and the empty string must all give -1.
  for (const char* host : {"8.8.8.8", "192.0.2.1", "dns.google", "Not assigned", ""}) {
    EXPECT_EQ(PingHost(host, gate), -1.0) << host;
  }
  // An unchanged kernel counter shows that no echo request left the machine, which a -1 result
  // alone would not prove.
  EXPECT_EQ(OutEchos(), before);

  const double rtt = PingHost("127.0.0.1", gate);
  EXPECT_GE(rtt, 0.0);
  // Exactly one more request: a retried echo would raise the count by two.
  EXPECT_EQ(OutEchos(), *before + 1);
}

}  // namespace
}  // namespace kestrune::hardware::testing
