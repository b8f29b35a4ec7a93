// The network adapter inventory: its pure rules, the monitor on the
// network-adapters tree with fake addresses, driver query and pinger on a
// fake clock, the latency probe, and the construction step.
#include "Core/hardware-monitoring/network/network_monitor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/hardware-monitoring/hardware_monitor.h"
#include "Core/hardware-monitoring/hardware_monitor_impl.h"
#include "tests/Core/hardware-monitoring/motherboard_test_support.h"
#include "tests/fakes/host_tree_copy.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_environment.h"

namespace kestrune::hardware::testing {
namespace {

using kestrune::testing::FakeClock;
using kestrune::testing::HostTreeCopy;
using std::chrono::milliseconds;

// Returns its list as set, never nullopt.
class FakeAddresses final : public platform::InterfaceAddressSource {
 public:
  std::optional<std::vector<platform::InterfaceAddress>> List() const override { return list; }
  std::vector<platform::InterfaceAddress> list;
};

// Names not in the map give nullopt, which makes the adapter a driverless one.
class FakeDriverQuery final : public platform::NetworkDriverQuery {
 public:
  std::optional<platform::NetworkDriverInfo> Query(const std::string& name) const override {
    const auto found = drivers.find(name);
    if (found == drivers.end()) return std::nullopt;
    return found->second;
  }
  std::map<std::string, platform::NetworkDriverInfo> drivers;
};

// Builds an IPv4 address from four octets and a prefix length for one device.
platform::InterfaceAddress Address(const std::string& device, std::uint8_t a, std::uint8_t b,
                                   std::uint8_t c, std::uint8_t d, int prefix) {
  platform::InterfaceAddress address;
  address.device = device;
  address.address[0] = a;
  address.address[1] = b;
  address.address[2] = c;
  address.address[3] = d;
  address.prefix_length = prefix;
  return address;
}

// Only the listed type numbers have names; 1 and 131 both fall back to "Other".
TEST(NetworkRulesTest, TextsOfTheRecord) {
  const std::pair<int, const char*> types[] = {
      {6, "Ethernet"}, {23, "PPP"}, {37, "ATM"}, {71, "Wi-Fi"}, {144, "FireWire"}, {1, "Other"}, {131, "Other"}};
  for (const auto& [type, text] : types) EXPECT_EQ(InterfaceTypeName(type), text) << type;

  // Bytes print in lower-case hex joined by colons; a given length of 0 prints nothing even when
  // bytes are present.
  EXPECT_EQ(FormatMacAddress({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, 6), "00:1a:2b:3c:4d:5e");
  EXPECT_EQ(FormatMacAddress({0x00, 0x1A}, 0), "");
  // Prefix 20 is 8 + 8 + 4 set bits, so the third octet is 11110000 = 240; prefix 0 gives all
  // zeros.
  for (const auto& [prefix, mask] : std::vector<std::pair<int, std::string>>{
           {24, "255.255.255.0"}, {20, "255.255.240.0"}, {32, "255.255.255.255"}, {0, "0.0.0.0"}}) {
    EXPECT_EQ(PrefixToMask(prefix), mask) << prefix;
  }
  // When the name is "Ethernet", a product description is shown instead. A description like
  // "Ethernet 2", or an empty one, leaves "Ethernet", and a name that is not plain "Ethernet" is
  // kept whatever the description.
  const std::tuple<const char*, const char*, const char*> names[] = {
      {"Ethernet", "Intel(R) Ethernet Connection I219-V", "Intel(R) Ethernet Connection I219-V"},
      {"Ethernet", "Realtek PCIe GbE Family Controller", "Realtek PCIe GbE Family Controller"},
      {"Ethernet", "Ethernet 2", "Ethernet"},
      {"Ethernet", "", "Ethernet"},
      {"Ethernet 2", "Realtek PCIe GbE Family Controller", "Ethernet 2"},
  };
  for (const auto& [name, description, shown] : names) {
    EXPECT_EQ(DisplayAdapterName(name, description), shown) << description;
  }
  // Intel and Broadcom descriptions give their vendor, while the Qualcomm one gives "Generic".
  EXPECT_EQ(AdapterVendor("Intel(R) Wi-Fi 6 AX201 160MHz"), "Intel");
  EXPECT_EQ(AdapterVendor("Qualcomm Atheros QCA9377 Wireless Network Adapter"), "Generic");
  EXPECT_EQ(AdapterVendor("Broadcom NetXtreme"), "Broadcom");
  // For type 6 the text depends on speed: 1000 gives Full, 100 gives "Full (likely)" and 0 gives
  // Unknown. Type 71 gives the wireless text even at 0, and type 23 gives N/A.
  EXPECT_EQ(DuplexText(6, 100), "Full (likely)");
  EXPECT_EQ(DuplexText(6, 1000), "Full");
  EXPECT_EQ(DuplexText(6, 0), "Unknown");
  EXPECT_EQ(DuplexText(71, 0), "N/A (Wireless)");
  EXPECT_EQ(DuplexText(23, 10), "N/A");
  // A known medium code decides the text whatever the type; medium 0 falls back on the type (71
  // Wireless, 6 Ethernet, others Unknown).
  const std::tuple<int, int, const char*> media[] = {
      {9, 71, "Wireless"}, {6, 6, "Fiber Optic"}, {10, 6, "Bluetooth"}, {11, 1, "InfiniBand"},
      {14, 6, "Ethernet (Copper)"}, {0, 71, "Wireless"}, {0, 6, "Ethernet"}, {0, 23, "Unknown"}};
  for (const auto& [medium, type, text] : media) EXPECT_EQ(PhysicalMediumText(medium, type), text);
  const std::pair<int, const char*> states[] = {{1, "Connected"}, {2, "Disconnected"}, {3, "Testing"},
                                                {4, "Unknown"},   {5, "Dormant"},      {6, "Not Present"},
                                                {7, "Cable Unplugged"}};
  for (const auto& [state, text] : states) EXPECT_EQ(ConnectionStateText(state), text);
}

// eth0 has two addresses, the second a /16 alias, and enx1 has one; drivers are known for eth0,
// enx1 (with an empty version) and br0, while wlan0 and ppp0 have neither addresses nor a driver.
class NetworkMonitorTest : public ::testing::Test {
 protected:
  NetworkMonitorTest() : tree_("network-adapters") {
    addresses_->list = {Address("eth0", 192, 0, 2, 10, 24), Address("eth0", 192, 0, 2, 11, 16),
                        Address("enx1", 10, 1, 0, 5, 20)};
    driver_->drivers = {{"eth0", {"e1000e", "3.2.6-k"}}, {"enx1", {"r8152", ""}}, {"br0", {"bridge", "2.3"}}};
  }

  // The pinger records each host it is asked for and answers from answers_, with -1 for hosts not
  // listed.
  std::unique_ptr<NetworkMonitor> Make() {
    return std::make_unique<NetworkMonitor>(
        clock_, NetworkMonitor::Sources{tree_.Root(), addresses_, driver_, [this](const std::string& host) {
                                          pings_.push_back(host);
                                          const auto found = answers_.find(host);
                                          return found == answers_.end() ? -1.0 : found->second;
                                        }});
  }
  // Writes the sysfs byte counters as decimal text with a trailing newline.
  void SetCounters(const std::string& name, std::uint64_t tx, std::uint64_t rx) {
    tree_.Write("/sys/class/net/" + name + "/statistics/tx_bytes", std::to_string(tx) + "\n");
    tree_.Write("/sys/class/net/" + name + "/statistics/rx_bytes", std::to_string(rx) + "\n");
  }
  // The pointer points into `list`, so it is valid only while that list lives; the tests copy
  // `info` out when the list is a temporary.
  static const AdapterRecord* Find(const std::vector<AdapterRecord>& list, const std::string& name) {
    for (const auto& record : list) {
      if (record.info.adapter_name == name) return &record;
    }
    return nullptr;
  }

  HostTreeCopy tree_;
  FakeClock clock_;
  std::shared_ptr<FakeAddresses> addresses_ = std::make_shared<FakeAddresses>();
  std::shared_ptr<FakeDriverQuery> driver_ = std::make_shared<FakeDriverQuery>();
  std::map<std::string, double> answers_;
  std::vector<std::string> pings_;
};

// The tree holds five adapters, and eth0, the first, gets id "2".
TEST_F(NetworkMonitorTest, AdaptersOfTheTree) {
  const auto list = Make()->GetAdapters();
  std::vector<std::string> names;
  for (const auto& record : list) names.push_back(record.info.adapter_name);
  EXPECT_EQ(names, (std::vector<std::string>{"eth0", "wlan0", "enx1", "br0", "ppp0"}));

  const auto& eth0 = Find(list, "eth0")->info;
  EXPECT_EQ(eth0.adapter_id, "2");
  EXPECT_EQ(eth0.ip_address, "192.0.2.10");  // the first address, not the alias
  EXPECT_EQ(eth0.subnet_mask, "255.255.255.0");
  EXPECT_EQ(eth0.default_gateway, "192.0.2.254");
  EXPECT_EQ(eth0.dns_servers, (std::vector<std::string>{"192.0.2.53", "198.51.100.53"}));
  EXPECT_EQ(eth0.mac_address, "00:1a:2b:3c:4d:5e");
  EXPECT_EQ(eth0.description, "Intel Corporation Ethernet Connection (7) I219-V");
  EXPECT_EQ(eth0.model, eth0.description);
  EXPECT_EQ(eth0.manufacturer, "Intel");
  EXPECT_EQ(eth0.connection_type, "Ethernet");
  EXPECT_EQ(eth0.physical_medium, "Ethernet (Copper)");
  EXPECT_EQ(eth0.connection_state, "Connected");
  EXPECT_EQ(eth0.duplex_mode, "Full");
  EXPECT_EQ(eth0.link_speed_mbps, 1000u);
  EXPECT_TRUE(eth0.is_connected);
  EXPECT_TRUE(eth0.dhcp_enabled);
  EXPECT_EQ(eth0.driver_version, "3.2.6-k");
  // eth0 has a driver, so an unknown date reads "Unknown"; wlan0 has no driver, so its version and
  // date read "N/A".
  EXPECT_EQ(eth0.driver_date, "Unknown");
  EXPECT_EQ(eth0.mtu_size, 1500u);

  const auto& wlan0 = Find(list, "wlan0")->info;
  EXPECT_TRUE(wlan0.is_wireless);
  EXPECT_EQ(wlan0.connection_type, "Wi-Fi");
  EXPECT_EQ(wlan0.connection_state, "Dormant");
  EXPECT_EQ(wlan0.duplex_mode, "N/A (Wireless)");
  EXPECT_EQ(wlan0.ip_address, "Not assigned");  // no IPv4 address: no DNS either
  EXPECT_TRUE(wlan0.dns_servers.empty());
  EXPECT_EQ(wlan0.default_gateway, "Not assigned");
  EXPECT_EQ(wlan0.driver_version, "N/A");
  EXPECT_EQ(wlan0.driver_date, "N/A");

  const auto& enx1 = Find(list, "enx1")->info;
  EXPECT_TRUE(enx1.is_connected);  // "unknown" with a carrier
  EXPECT_EQ(enx1.description, "Realtek USB 10/100/1000 LAN");
  EXPECT_EQ(enx1.duplex_mode, "Full (likely)");
  EXPECT_EQ(enx1.driver_version, "Unknown");  // empty version

  const auto& br0 = Find(list, "br0")->info;
  EXPECT_EQ(br0.description, "bridge");  // no hardware: the driver name
  EXPECT_EQ(br0.physical_medium, "Ethernet");
  EXPECT_EQ(Find(list, "ppp0")->info.connection_type, "PPP");
  // ppp0 has neither hardware nor a driver, so its description is empty.
  EXPECT_EQ(Find(list, "ppp0")->info.description, "");
}

// Between the two samples eth0's tx grows by 25,000,000 bytes in 2 s, which is 12.5 MB/s = 100
// Mbit/s, or 10 % of its 1000 Mbps link. rx stays at 5,000,000, so download is 0, and bytes_sent
// is the new total, 7,000,000 + 25,000,000.
TEST_F(NetworkMonitorTest, FiveSecondCacheAndRates) {
  auto monitor = Make();
  tree_.Remove("/sys/class/net/ppp0");  // keep the listing count simple
  monitor->UpdateStats();
  const auto probes_after_first = pings_.size();
  // 4.9 s later the list is the cached one: no new probe, no new listing.
  clock_.Advance(milliseconds(2000));
  SetCounters("eth0", 7000000 + 25000000, 5000000);
  // The adapter list was fetched under 5 s ago, so this sample reuses the cached list.
  monitor->UpdateStats();
  const auto list = monitor->GetAdapters();
  const auto& eth0 = Find(list, "eth0")->info;
  EXPECT_DOUBLE_EQ(eth0.upload_mbps, 100.0);
  EXPECT_DOUBLE_EQ(eth0.download_mbps, 0.0);
  EXPECT_DOUBLE_EQ(eth0.network_utilization_percent, 10.0);
  EXPECT_EQ(eth0.bytes_sent, 32000000u);

  // Under 1 ms: the rates stay, the counters move on.
  clock_.Advance(std::chrono::microseconds(500));
  // 500 µs is under the 1 ms minimum, so the rates keep their last value while bytes_sent moves on
  // to 40,000,000.
  SetCounters("eth0", 40000000, 5000000);
  monitor->UpdateStats();
  auto again = Find(monitor->GetAdapters(), "eth0")->info;
  EXPECT_DOUBLE_EQ(again.upload_mbps, 100.0);
  EXPECT_EQ(again.bytes_sent, 40000000u);

  // A counter going backwards reads 0 for the interval.
  clock_.Advance(milliseconds(1000));
  // 10 is below the previous 40,000,000, so the interval counts as no traffic rather than a huge
  // rate.
  SetCounters("eth0", 10, 5000000);
  monitor->UpdateStats();
  again = Find(monitor->GetAdapters(), "eth0")->info;
  EXPECT_DOUBLE_EQ(again.upload_mbps, 0.0);
  // About 3 s have passed, far under the 120 s probe interval, so no new probe was made.
  EXPECT_EQ(pings_.size(), probes_after_first);

  // Packet totals of 2^31 and more are negative in the public record.
  const auto info = ToNetworkAdapterInfo(*Find(monitor->GetAdapters(), "eth0"));
  EXPECT_LT(info.packets_received, 0);
  EXPECT_EQ(static_cast<std::uint32_t>(info.packets_received), 3000000000u);
}

// At 4.9 s the cached list still shows MTU 1500; at exactly 5.0 s it is stale and is re-read as
// 9000.
TEST_F(NetworkMonitorTest, CacheBoundaryAndAFailedEnumeration) {
  auto monitor = Make();
  answers_["1.1.1.1"] = 12;
  monitor->GetAdapters();
  tree_.Write("/sys/class/net/eth0/mtu", "9000\n");
  clock_.Advance(milliseconds(4900));
  EXPECT_EQ(Find(monitor->GetAdapters(), "eth0")->info.mtu_size, 1500u);
  clock_.Advance(milliseconds(100));
  EXPECT_EQ(Find(monitor->GetAdapters(), "eth0")->info.mtu_size, 9000u);

  // The folder gone: the earlier list comes back, and every call tries again.
  tree_.Remove("/sys/class/net");
  clock_.Advance(milliseconds(5000));
  // Both calls fall back to the last good listing of five adapters, and the failed listing is not
  // cached.
  EXPECT_EQ(monitor->GetAdapters().size(), 5u);
  EXPECT_EQ(monitor->GetAdapters().size(), 5u);
}

// After enx1's device folder is removed, the counters written just before are not read: the cached
// record stays, with 0 bytes sent and 0 upload, until the next refresh drops it.
TEST_F(NetworkMonitorTest, VanishedInterfaceIsSkippedByTheSample) {
  auto monitor = Make();
  monitor->UpdateStats();
  SetCounters("enx1", 999, 999);
  const std::string device = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/net/enx1";
  tree_.Remove(device);
  clock_.Advance(milliseconds(1000));
  monitor->UpdateStats();  // the cached list still holds enx1: its sample stays
  const auto list = monitor->GetAdapters();
  ASSERT_NE(Find(list, "enx1"), nullptr);
  EXPECT_EQ(Find(list, "enx1")->info.bytes_sent, 0u);
  EXPECT_EQ(Find(list, "enx1")->info.upload_mbps, 0.0);
  // The next refresh lists it no more.
  clock_.Advance(milliseconds(5000));
  EXPECT_EQ(Find(monitor->GetAdapters(), "enx1"), nullptr);
}

TEST_F(NetworkMonitorTest, LatencyProbe) {
  auto monitor = Make();
  answers_["1.1.1.1"] = 12;
  auto list = monitor->GetAdapters();
  EXPECT_EQ(Find(list, "eth0")->info.latency_ms, 12.0);
  EXPECT_EQ(Find(list, "eth0")->info.latency_host, "Cloudflare");
  EXPECT_EQ(Find(list, "wlan0")->info.latency_ms, 0.0);  // not connected
  EXPECT_EQ(Find(list, "wlan0")->info.latency_host, "");

  // 60 s later: no probe, the figure is copied.
  clock_.Advance(std::chrono::seconds(60));
  // 60 s is under the 120 s interval, so the earlier figure is reused without a probe.
  list = monitor->GetAdapters();
  EXPECT_EQ(pings_, std::vector<std::string>{"1.1.1.1"});
  EXPECT_EQ(Find(list, "eth0")->info.latency_ms, 12.0);

  // The providers in turn; a failing one moves to the gateways, and a
  // figure measured earlier stays when nothing answers.
  for (const char* provider : {"8.8.8.8", "208.67.222.222", "9.9.9.9", "1.1.1.1"}) {
    answers_.clear();
    pings_.clear();
    clock_.Advance(std::chrono::seconds(120));
    list = monitor->GetAdapters();
    ASSERT_FALSE(pings_.empty());
    EXPECT_EQ(pings_[0], provider);
    EXPECT_EQ(Find(list, "eth0")->info.latency_ms, 12.0);
  }
  // Gateways of connected adapters are tried, "Not assigned" included.
  EXPECT_EQ(pings_, (std::vector<std::string>{"1.1.1.1", "192.0.2.254", "Not assigned", "Not assigned"}));

  // The provider fails but eth0's gateway answers 2, so the figure becomes 2 ms labelled
  // "Gateway".
  answers_["192.0.2.254"] = 2;
  clock_.Advance(std::chrono::seconds(120));
  list = monitor->GetAdapters();
  EXPECT_EQ(Find(list, "eth0")->info.latency_ms, 2.0);
  EXPECT_EQ(Find(list, "eth0")->info.latency_host, "Gateway");
}

TEST_F(NetworkMonitorTest, NothingAnswersAndZeroMillisecondReplies) {
  answers_["1.1.1.1"] = 0;  // under the timer's resolution: no answer
  tree_.Write("/proc/net/route", "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n"
                                 "eth0\t00000000\t00000000\t0003\t0\t0\t1\t00000000\n");
  auto monitor = Make();
  auto list = monitor->GetAdapters();
  EXPECT_EQ(Find(list, "eth0")->info.latency_ms, 35.0);
  EXPECT_EQ(Find(list, "eth0")->info.latency_host, "Default");
  // "0.0.0.0" is never pinged.
  for (const auto& host : pings_) EXPECT_NE(host, "0.0.0.0");
  // The fixed figure counts as established: the next probe is 120 s later.
  pings_.clear();
  // 119 s is still under the 120 s interval.
  clock_.Advance(std::chrono::seconds(119));
  monitor->GetAdapters();
  EXPECT_TRUE(pings_.empty());
}

// Counts name lookups and echoes; resolves from a table, answers 12 ms.
struct CountingEchoLayer {
  std::map<std::string, std::string> addresses;  // host -> dotted IPv4
  std::vector<std::string> lookups;
  std::vector<std::string> echoed;  // dotted destinations

  EchoLayer Layer() {
    return EchoLayer{[this](const std::string& host) -> std::optional<sockaddr_in> {
                       lookups.push_back(host);
                       const auto found = addresses.find(host);
                       if (found == addresses.end()) return std::nullopt;
                       sockaddr_in address{};
                       address.sin_family = AF_INET;
                       if (::inet_pton(AF_INET, found->second.c_str(), &address.sin_addr) != 1) return std::nullopt;
                       return address;
                     },
                     [this](const sockaddr_in& destination, milliseconds timeout) {
                       EXPECT_EQ(timeout, milliseconds(1000));
                       char text[INET_ADDRSTRLEN] = {};
                       ::inet_ntop(AF_INET, &destination.sin_addr, text, sizeof(text));
                       echoed.emplace_back(text);
                       return platform::IcmpEcho::Result{platform::IcmpEcho::Outcome::kReply, milliseconds(12)};
                     }};
  }
};

// A refusal takes no lookup and no echo, so it ends well within half the
// echo's 1,000-ms time-out, which an echo that got no answer would wait
// out. Not tighter: a busy machine takes over 10 ms to return from a call
// that does nothing.
constexpr milliseconds kRefusedAtOnce{500};

// A closed gate refuses public addresses, host names, "Not assigned" and "" before any lookup or
// echo, and within kRefusedAtOnce. Loopback literals and "localhost" still go through the lookup
// and the echo.
TEST(PingHostTest, ClosedGateRefusesPublicHostsBeforeLookupAndSocket) {
  kestrune::testing::FakeEnvironment environment;
  const platform::OutboundNetworkGate gate(environment);
  ASSERT_FALSE(gate.IsOpen());
  CountingEchoLayer fake;
  fake.addresses = {{"8.8.8.8", "8.8.8.8"},
                    {"192.0.2.1", "192.0.2.1"},
                    {"dns.google", "8.8.4.4"},
                    {"127.0.0.1", "127.0.0.1"},
                    {"localhost", "127.0.0.1"}};
  const EchoLayer layer = fake.Layer();
  for (const char* host : {"8.8.8.8", "192.0.2.1", "dns.google", "Not assigned", ""}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(PingHost(host, gate, layer), -1.0) << host;
    EXPECT_LT(std::chrono::steady_clock::now() - start, kRefusedAtOnce) << host;
  }
  EXPECT_TRUE(fake.lookups.empty());
  EXPECT_TRUE(fake.echoed.empty());

  // Loopback passes the closed gate and reaches the echo layer.
  EXPECT_EQ(PingHost("127.0.0.1", gate, layer), 12.0);
  EXPECT_EQ(PingHost("localhost", gate, layer), 12.0);
  EXPECT_EQ(fake.lookups, (std::vector<std::string>{"127.0.0.1", "localhost"}));
  EXPECT_EQ(fake.echoed, (std::vector<std::string>{"127.0.0.1", "127.0.0.1"}));

  // The real layer behind the closed gate: refused at once too. Loopback
  // gives a reply (0 ms and more) or a failure, never a refusal.
  for (const char* host : {"8.8.8.8", "dns.google"}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(PingHost(host, gate), -1.0) << host;
    EXPECT_LT(std::chrono::steady_clock::now() - start, kRefusedAtOnce) << host;
  }
  // The real loopback echo may reply or fail, so either result is accepted.
  const double local = PingHost("127.0.0.1", gate);
  EXPECT_TRUE(local >= 0.0 || local == -1.0);
}

// The gate also checks the resolved address: "localhost" mapped to a public address takes one
// lookup and is then refused before any echo.
TEST(PingHostTest, NameResolvingToPublicAddressIsRefusedByClosedGate) {
  kestrune::testing::FakeEnvironment environment;
  const platform::OutboundNetworkGate gate(environment);
  CountingEchoLayer fake;
  fake.addresses = {{"localhost", "192.0.2.7"}};
  EXPECT_EQ(PingHost("localhost", gate, fake.Layer()), -1.0);
  EXPECT_EQ(fake.lookups.size(), 1u);
  EXPECT_TRUE(fake.echoed.empty());
}

// Setting the environment flag to "1" opens the gate, and the resolved address, not the name, is
// what reaches the echo. A failed lookup gives -1 with no echo.
TEST(PingHostTest, GateOpenedFromEnvironmentHandsResolvedAddressToEcho) {
  kestrune::testing::FakeEnvironment environment{{"KESTRUNE_ALLOW_EXTERNAL_NETWORK", "1"}};
  const platform::OutboundNetworkGate gate(environment);
  ASSERT_TRUE(gate.IsOpen());
  CountingEchoLayer fake;
  fake.addresses = {{"dns.google", "192.0.2.53"}, {"192.0.2.1", "192.0.2.1"}};
  const EchoLayer layer = fake.Layer();
  EXPECT_EQ(PingHost("dns.google", gate, layer), 12.0);
  EXPECT_EQ(PingHost("192.0.2.1", gate, layer), 12.0);
  // A failed lookup gives -1 and no echo.
  EXPECT_EQ(PingHost("unknown.invalid", gate, layer), -1.0);
  EXPECT_EQ(fake.lookups, (std::vector<std::string>{"dns.google", "192.0.2.1", "unknown.invalid"}));
  EXPECT_EQ(fake.echoed, (std::vector<std::string>{"192.0.2.53", "192.0.2.1"}));
}

// Initialize returns false so the failure branch of construction can be exercised.
class FailingNetworkMonitor final : public NetworkMonitor {
 public:
  using NetworkMonitor::NetworkMonitor;
  bool Initialize() override { return false; }
};

// The options point the monitor at the tree copy, turn samplers off, give no LHM wrapper and take
// the network factory from the test.
class NetworkStepTest : public SensorLogTest {
 protected:
  HardwareMonitorOptions Options(std::function<std::unique_ptr<NetworkMonitor>()> factory) {
    HardwareMonitorOptions options;
    options.host_root = tree_.Root();
    options.create_samplers = false;
    options.create_lhm_wrapper = [](std::stop_token) { return std::unique_ptr<ILHMWrapper>(); };
    options.create_network_monitor = std::move(factory);
    return options;
  }
  // True when any log entry contains `part` as a substring.
  bool Logged(const std::string& part) const {
    for (const auto& entry : log_.Entries()) {
      if (entry.text.find(part) != std::string::npos) return true;
    }
    return false;
  }
  HostTreeCopy tree_{"network-adapters"};
  FakeClock clock_;
};

// Three branches: a monitor that initializes is kept and reports its five adapters. One whose
// Initialize returns false is logged and dropped, so the list is empty. A factory that throws is
// logged with the exception text, and no monitor is kept.
TEST_F(NetworkStepTest, ConstructionBranches) {
  {
    HardwareMonitor monitor(Options([this] {
      return std::make_unique<NetworkMonitor>(
          clock_, NetworkMonitor::Sources{tree_.Root(), nullptr, nullptr, nullptr});
    }));
    EXPECT_TRUE(Logged("[HardwareMonitor] Successfully initialized network monitor"));
    ASSERT_NE(monitor.ImplForTest()->network_monitor, nullptr);
    const auto adapters = monitor.GetNetworkAdapters();
    ASSERT_EQ(adapters.size(), 5u);
    EXPECT_EQ(adapters[0].latency_ms, 35.0);  // no pinger: nothing answers
  }
  {
    HardwareMonitor monitor(Options([this] {
      return std::make_unique<FailingNetworkMonitor>(
          clock_, NetworkMonitor::Sources{tree_.Root(), nullptr, nullptr, nullptr});
    }));
    EXPECT_TRUE(Logged("[HardwareMonitor] Failed to initialize network monitor"));
    EXPECT_TRUE(Logged("Failed to initialize network monitor"));
    // The failed monitor is discarded, not kept half-initialized.
    EXPECT_EQ(monitor.ImplForTest()->network_monitor, nullptr);
    EXPECT_TRUE(monitor.GetNetworkAdapters().empty());
  }
  {
    HardwareMonitor monitor(
        Options([]() -> std::unique_ptr<NetworkMonitor> { throw std::runtime_error("no sockets"); }));
    EXPECT_TRUE(Logged("Exception initializing network monitor: no sockets"));
    EXPECT_EQ(monitor.ImplForTest()->network_monitor, nullptr);
  }
}

}  // namespace
}  // namespace kestrune::hardware::testing
