// The adapters of this machine through the real facade, compared with what
// `ip` reports.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Core/hardware-monitoring/hardware_monitor.h"
#include "Core/hardware-monitoring/network/network_monitor.h"
#include "Core/platform/net/network_interfaces.h"
#include "Core/platform/net/outbound_network_gate.h"
#include "tests/support/run_program.h"

namespace kestrune::hardware::testing {
namespace {

// Runs ip with the given arguments and parses its standard output as JSON. A parse failure is
// recorded as a test failure, but whatever was parsed is still returned.
Json::Value IpJson(const std::vector<std::string>& args) {
  const auto result = kestrune::testing::RunProgram("/usr/sbin/ip", args, {});
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(result.output);
  if (!Json::parseFromStream(builder, in, &value, &errors)) ADD_FAILURE() << "ip said: " << result.output;
  return value;
}

// Builds a HardwareMonitor with samplers off, no LHM wrapper and a default NetworkMonitor, then
// checks its adapters against the kernel's interface list and against what `ip` prints.
TEST(NetworkMachineTest, AdaptersOfThisMachine) {
  HardwareMonitorOptions options;
  options.create_samplers = false;
  // The wrapper factory returns an empty pointer, so no wrapper is created.
  options.create_lhm_wrapper = [](std::stop_token) { return std::unique_ptr<ILHMWrapper>(); };
  options.create_network_monitor = [] { return std::make_unique<NetworkMonitor>(); };
  HardwareMonitor monitor(std::move(options));
  const auto adapters = monitor.GetNetworkAdapters();

  // Every interface but loopback and tunnels, in ifindex order.
  const auto interfaces = platform::NetworkInterfaceReader().List();
  ASSERT_TRUE(interfaces.has_value());
  std::vector<std::string> expected;
  std::map<std::string, std::string> macs;
  for (const auto& entry : *interfaces) {
    if (entry.row.type == platform::kIfTypeLoopback || entry.row.type == platform::kIfTypeTunnel) continue;
    // Index 0 is expected as an empty id, and any other index as its decimal text.
    expected.push_back(entry.row.index == 0 ? "" : std::to_string(entry.row.index));
    macs[std::to_string(entry.row.index)] = FormatMacAddress(entry.physical_address, entry.physical_address.size());
  }
  std::vector<std::string> ids;
  for (const auto& adapter : adapters) ids.push_back(adapter.adapter_id);
  EXPECT_EQ(ids, expected);

  std::map<std::string, std::pair<std::string, int>> ipv4;  // ifname -> address, prefix
  // Only the first IPv4 address of each interface is kept, which is the address the monitor
  // reports.
  for (const auto& link : IpJson({"-j", "-4", "addr", "show"})) {
    for (const auto& info : link["addr_info"]) {
      if (!ipv4.count(link["ifname"].asString())) {
        ipv4[link["ifname"].asString()] = {info["local"].asString(), info["prefixlen"].asInt()};
      }
    }
  }
  std::map<std::string, std::string> gateways;
  // Only the first default route of each device is kept as its gateway.
  for (const auto& route : IpJson({"-j", "route", "show", "default"})) {
    if (!gateways.count(route["dev"].asString())) gateways[route["dev"].asString()] = route["gateway"].asString();
  }
  const auto dns = platform::NetworkInterfaceReader().DnsServers();
  // The gate state decides whether the latency check below applies.
  const bool gate_open = platform::OutboundNetworkGate::Instance().IsOpen();
  for (const auto& adapter : adapters) {
    EXPECT_EQ(adapter.mac_address, macs[adapter.adapter_id]) << adapter.adapter_name;
    const auto found = ipv4.find(adapter.adapter_name);
    // An adapter with no IPv4 address must read "Not assigned", and its other address fields are
    // not compared.
    if (found == ipv4.end()) {
      EXPECT_EQ(adapter.ip_address, "Not assigned") << adapter.adapter_name;
      continue;
    }
    EXPECT_EQ(adapter.ip_address, found->second.first);
    EXPECT_EQ(adapter.subnet_mask, PrefixToMask(found->second.second));
    EXPECT_EQ(adapter.default_gateway,
              gateways.count(adapter.adapter_name) ? gateways[adapter.adapter_name] : "Not assigned");
    EXPECT_EQ(adapter.dns_servers, dns);
    // With the gate closed, a connected adapter gets the fixed 35 ms labelled "Default".
    if (adapter.is_connected && !gate_open) {
      EXPECT_EQ(adapter.latency_ms, 35.0);
      EXPECT_EQ(adapter.latency_host, "Default");
    }
  }
  // The pause gives the second call an interval over which rates are computed.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (const auto& adapter : monitor.GetNetworkAdapters()) {
    EXPECT_GE(adapter.download_mbps, 0.0);
    EXPECT_GE(adapter.upload_mbps, 0.0);
  }
}

// Eight threads call GetNetworkAdapters for 3 s, and a counting pinger answers 7 ms. Every
// connected adapter must show 7, and the pinger must run at most once.
TEST(NetworkMachineTest, ConcurrentCallers) {
  std::atomic<int> pings{0};
  HardwareMonitorOptions options;
  options.create_samplers = false;
  options.create_lhm_wrapper = [](std::stop_token) { return std::unique_ptr<ILHMWrapper>(); };
  options.create_network_monitor = [&pings] {
    return std::make_unique<NetworkMonitor>(
        platform::SystemClock(),
        NetworkMonitor::Sources{platform::HostRoot(), std::make_shared<platform::SystemInterfaceAddressSource>(),
                                std::make_shared<platform::EthtoolDriverQuery>(),
                                [&pings](const std::string&) {
                                  ++pings;
                                  return 7.0;
                                }});
  };
  HardwareMonitor monitor(std::move(options));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::vector<std::thread> callers;
  std::atomic<int> calls{0};
  // Each thread loops until the shared deadline, so the calls overlap.
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      while (std::chrono::steady_clock::now() < until) {
        for (const auto& adapter : monitor.GetNetworkAdapters()) {
          if (adapter.is_connected) {
            EXPECT_EQ(adapter.latency_ms, 7.0);
          }
        }
        ++calls;
      }
    });
  }
  for (auto& t : callers) t.join();
  // More than 8 calls means the threads did repeat their calls.
  EXPECT_GT(calls.load(), 8);
  EXPECT_LE(pings.load(), 1);  // one probe, then the 120 s interval
}

}  // namespace
}  // namespace kestrune::hardware::testing
