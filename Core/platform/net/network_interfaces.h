#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Core/platform/files/host_root.h"

namespace kestrune::platform {

// Interface types in the system's IANA numbering.
inline constexpr int kIfTypeOther = 1;
inline constexpr int kIfTypeEthernet = 6;
inline constexpr int kIfTypePpp = 23;
inline constexpr int kIfTypeLoopback = 24;
inline constexpr int kIfTypeAtm = 37;
inline constexpr int kIfTypeWireless = 71;
inline constexpr int kIfTypeTunnel = 131;
inline constexpr int kIfTypeFireWire = 144;

// One interface's row of figures, as the system's interface table gives it.
struct NetworkInterfaceRow {
  std::uint32_t index = 0;
  int type = kIfTypeOther;      // IANA type
  int oper_status = 0;          // 1 up, 2 down, 3 testing, 4 unknown, 5 dormant, 6 not present, 7 lower layer down
  int physical_medium = 0;      // 9 wireless, 10 Bluetooth, 11 InfiniBand, 14 Ethernet with a device, else 0
  std::uint64_t transmit_link_speed = 0;  // bit/s
  std::uint32_t mtu = 0;
  std::uint64_t in_octets = 0;
  std::uint64_t out_octets = 0;
  std::uint64_t in_packets = 0;
  std::uint64_t out_packets = 0;
  std::uint64_t in_errors = 0;
  std::uint64_t out_errors = 0;
  std::uint64_t in_discards = 0;
  std::uint64_t out_discards = 0;
};

// One entry of <sys>/class/net.
struct NetworkInterface {
  std::string name;  // friendly name and adapter name alike
  NetworkInterfaceRow row;
  std::vector<std::uint8_t> physical_address;  // addr_len bytes of address
  bool dhcp_enabled = false;                   // a DHCP client holds a lease
};

// The interface inventory under a host root: <sys>/class/net, the route
// table, the resolver configuration and the DHCP clients' lease files.
//
// Threading: immutable; safe from any thread.
class NetworkInterfaceReader {
 public:
  explicit NetworkInterfaceReader(HostRoot root = HostRoot());

  // Every interface with a readable ifindex, ordered by it; loopback and
  // tunnels are listed with their types (24, 131). Nothing when the folder
  // cannot be listed.
  std::optional<std::vector<NetworkInterface>> List() const;

  // The row of the interface whose ifindex is `index`; nothing when none.
  std::optional<NetworkInterfaceRow> ReadRow(std::uint32_t index) const;

  // The default IPv4 gateway of an interface from the route table (the
  // lowest metric, the first on a tie), dotted; nothing when it has none.
  std::optional<std::string> DefaultGateway(const std::string& name) const;

  // The IPv4 resolvers, dotted, in order: resolv.conf's, or systemd-resolved's
  // upstream list when resolv.conf names only its local stub.
  std::vector<std::string> DnsServers() const;

  // "<vendor> <device>" of the PCI function, or "<manufacturer> <product>"
  // of the USB device, behind the interface; nothing otherwise.
  std::optional<std::string> HardwareDescription(const std::string& name) const;

 private:
  std::optional<NetworkInterfaceRow> ReadRowOf(const std::string& name) const;
  bool HasDhcpLease(const std::string& name, std::uint32_t index) const;

  HostRoot root_;
};

// A dotted IPv4 text of four bytes in network order.
std::string DottedQuad(const std::uint8_t bytes[4]);

// One IPv4 address of an interface.
struct InterfaceAddress {
  std::string device;                      // "eth0" for the alias "eth0:1"
  std::uint8_t address[4] = {0, 0, 0, 0};  // network order
  int prefix_length = 0;                   // leading one bits of the netmask
};

// Where the interfaces' IPv4 addresses come from.
//
// Threading: implementations are safe from any thread.
class InterfaceAddressSource {
 public:
  virtual ~InterfaceAddressSource() = default;
  // The IPv4 entries in the system's order; nothing when the call fails.
  virtual std::optional<std::vector<InterfaceAddress>> List() const = 0;
};

// getifaddrs(3).
class SystemInterfaceAddressSource final : public InterfaceAddressSource {
 public:
  std::optional<std::vector<InterfaceAddress>> List() const override;
};

// A network driver's name and version.
struct NetworkDriverInfo {
  std::string driver;
  std::string version;
};

// Asks a network driver who it is.
//
// Threading: implementations are safe from any thread.
class NetworkDriverQuery {
 public:
  virtual ~NetworkDriverQuery() = default;
  // Nothing when the interface is gone, has no driver, or the name does not
  // fit the request.
  virtual std::optional<NetworkDriverInfo> Query(const std::string& interface_name) const = 0;
};

// The ethtool driver-information request on a datagram socket (no traffic).
class EthtoolDriverQuery final : public NetworkDriverQuery {
 public:
  std::optional<NetworkDriverInfo> Query(const std::string& interface_name) const override;
};

}  // namespace kestrune::platform
