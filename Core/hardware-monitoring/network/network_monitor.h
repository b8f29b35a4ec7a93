#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/hardware-monitoring/network_adapter_info.h"
#include "Core/platform/base/clock.h"
#include "Core/platform/files/host_root.h"
#include "Core/platform/net/icmp_echo.h"
#include "Core/platform/net/network_interfaces.h"
#include "Core/platform/net/outbound_network_gate.h"

namespace kestrune::hardware {

// The monitor's own adapter record: the public record's fields (its 32-bit
// packet counts unused), the full packet sums and the last statistics
// sample.
struct AdapterRecord {
  NetworkAdapterInfo info;
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_received = 0;
  std::uint64_t sample_bytes_sent = 0;
  std::uint64_t sample_bytes_received = 0;
  std::int64_t sample_time = 0;  // steady-clock ns of the last sample; 0: none
};

// A public resolver the latency probe asks.
struct DnsProvider {
  std::string address;
  std::string name;
};

// Round-trip time in ms of one echo to `host`, or -1.
using Pinger = std::function<double(const std::string& host)>;

// What PingHost reaches past the gate: the IPv4 name lookup and the one
// echo. The system layer uses getaddrinfo and platform::IcmpEcho; tests hand
// in counting fakes, so the gate's refusals are seen to stop before either.
struct EchoLayer {
  // The first IPv4 address of `host`, or nothing when the lookup fails.
  std::function<std::optional<sockaddr_in>(const std::string& host)> resolve;
  std::function<platform::IcmpEcho::Result(const sockaddr_in& destination, std::chrono::milliseconds timeout)>
      send;
};

// getaddrinfo (AF_INET) and platform::IcmpEcho::Send.
const EchoLayer& SystemEchoLayer();

// One echo through the outbound gate: a host the gate refuses, a name that
// does not resolve, an address the gate refuses, no socket, no reply within
// 1000 ms or a reply under 1 ms all give -1 (a 0 ms reply counts as none).
double PingHost(const std::string& host,
                const platform::OutboundNetworkGate& gate = platform::OutboundNetworkGate::Instance(),
                const EchoLayer& echo = SystemEchoLayer());

// Pure rules of the adapter record.
std::string InterfaceTypeName(int interface_type);
std::string FormatMacAddress(const std::vector<std::uint8_t>& bytes, std::size_t count);
std::string PrefixToMask(int prefix_length);
std::string AdapterVendor(const std::string& description);
// The name shown for an adapter ("Ethernet" replaced by its description).
std::string DisplayAdapterName(const std::string& name, const std::string& description);
std::string PhysicalMediumText(int physical_medium, int interface_type);
std::string ConnectionStateText(int oper_status);
std::string DuplexText(int interface_type, std::uint64_t link_speed_mbps);

// The inventory and traffic figures of the machine's network adapters, kept
// for 5 seconds, with rates between two statistics samples and one latency
// figure for the connected adapters.
//
// Threading: safe from any thread; one mutex serialises GetAdapters and
// UpdateStats, the latency probe included.
class NetworkMonitor {
 public:
  struct Sources {
    platform::HostRoot root;
    std::shared_ptr<const platform::InterfaceAddressSource> addresses;
    std::shared_ptr<const platform::NetworkDriverQuery> driver;
    Pinger pinger;
  };

  NetworkMonitor();
  NetworkMonitor(const platform::Clock& clock, Sources sources);
  virtual ~NetworkMonitor();

  NetworkMonitor(const NetworkMonitor&) = delete;
  NetworkMonitor& operator=(const NetworkMonitor&) = delete;

  // Nothing to set up; true. Virtual so a test can stand in a failure.
  virtual bool Initialize() { return true; }
  std::vector<AdapterRecord> GetAdapters();
  void UpdateStats();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The public record of a monitor record (packet counts cut to 32 bits).
NetworkAdapterInfo ToNetworkAdapterInfo(const AdapterRecord& record);

}  // namespace kestrune::hardware
