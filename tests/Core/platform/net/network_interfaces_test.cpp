// The interface inventory on the network-adapters tree.
#include "Core/platform/net/network_interfaces.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/fakes/host_tree_copy.h"
#include "tests/support/temp_dir.h"

namespace kestrune::platform {
namespace {

using kestrune::testing::FixturePath;
using kestrune::testing::HostTreeCopy;

// Fixture root for the tests that only read; tests that change files write into a HostTreeCopy of
// the same tree instead of this path.
HostRoot Tree() { return HostRoot(FixturePath("host/network-adapters")); }

// List orders interfaces by index. No interface has index 7 to 9, so tun0 and tap0 at 10 and 11
// show that gaps are kept, not renumbered.
TEST(NetworkInterfacesTest, InterfacesInIndexOrderWithTheirRows) {
  const auto list = NetworkInterfaceReader(Tree()).List();
  ASSERT_TRUE(list.has_value());
  // One expected row; its field order matches the brace lists below.
  struct Want {
    std::string name;
    std::uint32_t index;
    int type;
    int oper_status;
    int medium;
    std::uint64_t speed;
    bool dhcp;
  };
  const std::vector<Want> want = {
      {"lo", 1, kIfTypeLoopback, 1, 0, 0, false},
      {"eth0", 2, kIfTypeEthernet, 1, 14, 1000000000, true},
      {"wlan0", 3, kIfTypeWireless, 5, 9, 0, true},
      {"enx1", 4, kIfTypeEthernet, 1, 14, 100000000, true},   // "unknown" with carrier: up
      {"br0", 5, kIfTypeEthernet, 1, 0, 0, true},              // no device: no medium
      {"ppp0", 6, kIfTypePpp, 4, 0, 0, false},                 // "unknown" without carrier
      {"tun0", 10, kIfTypeTunnel, 1, 0, 0, false},
      {"tap0", 11, kIfTypeTunnel, 2, 0, 0, false},
  };
  // Asserting the size first stops the loop from indexing past the end of a shorter list.
  ASSERT_EQ(list->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& got = (*list)[i];
    // Each message names the position or the interface, so a failing row can be identified.
    EXPECT_EQ(got.name, want[i].name) << i;
    EXPECT_EQ(got.row.index, want[i].index) << got.name;
    EXPECT_EQ(got.row.type, want[i].type) << got.name;
    EXPECT_EQ(got.row.oper_status, want[i].oper_status) << got.name;
    EXPECT_EQ(got.row.physical_medium, want[i].medium) << got.name;
    EXPECT_EQ(got.row.transmit_link_speed, want[i].speed) << got.name;
    EXPECT_EQ(got.dhcp_enabled, want[i].dhcp) << got.name;
  }
  // Position 1 is eth0 because the table above fixes the order; the full counters are checked only
  // for it.
  const auto& eth0 = (*list)[1];
  EXPECT_EQ(eth0.physical_address, (std::vector<std::uint8_t>{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}));
  EXPECT_EQ(eth0.row.mtu, 1500u);
  EXPECT_EQ(eth0.row.in_octets, 5000000u);
  EXPECT_EQ(eth0.row.out_octets, 7000000u);
  // 3000000000 is above 2147483647, so this passes only if the count is held wider than a signed
  // 32-bit int.
  EXPECT_EQ(eth0.row.in_packets, 3000000000u);
  EXPECT_EQ(eth0.row.in_errors, 3u);
  EXPECT_EQ(eth0.row.out_discards, 4u);
  // Position 5 is ppp0 in the order above.
  EXPECT_TRUE((*list)[5].physical_address.empty());  // ppp0: addr_len 0

  // A tree without the adapters data makes List fail as a whole: nullopt, not an empty vector.
  EXPECT_FALSE(NetworkInterfaceReader(HostRoot(FixturePath("host/proc-only"))).List().has_value());
}

// ReadRow takes an interface index (2 is eth0 here) and turns values it cannot parse into 0. Both
// a speed of -1 and a byte count of "lots" come back as 0 instead of failing the row.
TEST(NetworkInterfacesTest, RowsByIndexAndOddFiles) {
  // The copy takes the writes below, so the shared fixture stays as the other tests expect it.
  HostTreeCopy tree("network-adapters");
  tree.Write("/sys/class/net/eth0/speed", "-1\n");
  tree.Write("/sys/class/net/eth0/statistics/tx_bytes", "lots\n");
  const NetworkInterfaceReader reader(tree.Root());
  const auto row = reader.ReadRow(2);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->transmit_link_speed, 0u);
  EXPECT_EQ(row->out_octets, 0u);
  // No interface has index 99.
  EXPECT_FALSE(reader.ReadRow(99).has_value());
  // An interface gone between the listing and the row.
  tree.Remove("/sys/class/net/eth0");
  // The reader was built before the removal, yet the row is now nullopt. ReadRow therefore reads
  // the tree at call time and does not return stale values.
  EXPECT_FALSE(reader.ReadRow(2).has_value());
}

// DefaultGateway picks, for one interface name, among the route-table lines for it.
TEST(NetworkInterfacesTest, GatewaysFromTheRouteTable) {
  const NetworkInterfaceReader reader(Tree());
  // Metric 100 beats 600; on the tie the first; the malformed line skipped.
  EXPECT_EQ(reader.DefaultGateway("eth0"), "192.0.2.254");
  EXPECT_EQ(reader.DefaultGateway("wlan0"), std::nullopt);  // no RTF_GATEWAY
  EXPECT_EQ(reader.DefaultGateway("br0"), std::nullopt);
}

// DnsServers reads nameserver lines and ignores other lines such as options.
TEST(NetworkInterfacesTest, ResolversAndTheStub) {
  EXPECT_EQ(NetworkInterfaceReader(Tree()).DnsServers(),
            (std::vector<std::string>{"192.0.2.53", "198.51.100.53"}));
  HostTreeCopy tree("network-adapters");
  tree.Write("/etc/resolv.conf", "nameserver 127.0.0.53\noptions edns0 trust-ad\n");
  EXPECT_EQ(NetworkInterfaceReader(tree.Root()).DnsServers(), std::vector<std::string>{"127.0.0.53"});
  // With the systemd-resolved file present, its servers replace the stub address, and the fe80::1
  // entry is left out of the result.
  tree.Write("/run/systemd/resolve/resolv.conf", "nameserver 203.0.113.1\nnameserver fe80::1\n");
  EXPECT_EQ(NetworkInterfaceReader(tree.Root()).DnsServers(), std::vector<std::string>{"203.0.113.1"});
  // Without /etc/resolv.conf the list is empty, even though the systemd-resolved file is still
  // there.
  tree.Remove("/etc/resolv.conf");
  EXPECT_TRUE(NetworkInterfaceReader(tree.Root()).DnsServers().empty());
}

// br0 has no device per the row table above; it gets no description, just like a name no interface
// has.
TEST(NetworkInterfacesTest, HardwareDescriptions) {
  const NetworkInterfaceReader reader(Tree());
  EXPECT_EQ(reader.HardwareDescription("eth0"), "Intel Corporation Ethernet Connection (7) I219-V");
  EXPECT_EQ(reader.HardwareDescription("wlan0"), "Intel Corporation Wi-Fi 6 AX201");
  EXPECT_EQ(reader.HardwareDescription("enx1"), "Realtek USB 10/100/1000 LAN");
  EXPECT_EQ(reader.HardwareDescription("br0"), std::nullopt);
  EXPECT_EQ(reader.HardwareDescription("gone"), std::nullopt);
}

// Linux interface names must fit IFNAMSIZ (16 bytes) with the terminating NUL, so 16 characters
// are one too many. A well-formed name that no interface has fails as well.
TEST(NetworkInterfacesTest, DriverQueryRefusesLongNames) {
  const EthtoolDriverQuery query;
  EXPECT_FALSE(query.Query(std::string(16, 'x')).has_value());
  EXPECT_FALSE(query.Query("no-such-if0").has_value());
}

}  // namespace
}  // namespace kestrune::platform
