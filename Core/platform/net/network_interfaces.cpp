/*
 * Builds the host's network interface inventory from files reached through a HostRoot. List walks
 * the net class folder, turns each interface's attributes into a row through ReadRowOf, adds its
 * hardware address and a DHCP flag from HasDhcpLease, then orders the result by ifindex. Missing
 * or unreadable attributes become zero or nothing, so one bad file does not fail the listing.
 * Default gateways come from the route table and DNS servers from resolver files. getifaddrs
 * supplies IPv4 addresses and an ethtool ioctl supplies a driver's name and version.
 */
#include "Core/platform/net/network_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "Core/platform/base/file_system.h"
#include "Core/platform/firmware/pci_ids.h"
#include "Core/platform/files/sysfs.h"
#include "Core/platform/base/text_fields.h"
#include "Core/platform/base/unique_fd.h"

namespace kestrune::platform {
namespace {

// Cap, 1 MiB, on the size of resolver, route and lease files read here.
constexpr std::size_t kTextLimit = 1 << 20;

// Hardware type numbers as found in an interface's "type" attribute.
constexpr int kArphrdEther = 1;
constexpr int kArphrdAtm = 19;
constexpr int kArphrdIeee1394 = 24;
constexpr int kArphrdInfiniband = 32;
constexpr int kArphrdPpp = 512;
constexpr int kArphrdTunnel = 768;
constexpr int kArphrdTunnel6 = 769;
constexpr int kArphrdLoopback = 772;
constexpr int kArphrdSit = 776;
constexpr int kArphrdIpgre = 778;
constexpr int kArphrdIp6gre = 823;
constexpr int kArphrdNone = 65534;

// kIffUp tests the "flags" attribute; kRtfUp and kRtfGateway test the Flags column of the route
// table.
constexpr std::uint64_t kIffUp = 0x1;
constexpr unsigned kRtfUp = 0x1;
constexpr unsigned kRtfGateway = 0x2;

// Uses the error_code overload, so an unreadable path counts as absent and nothing is thrown.
bool Exists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

// A missing or non-numeric counter reads 0.
std::uint64_t Counter(const std::filesystem::path& folder, const char* name) {
  const auto text = ReadAttribute(folder / "statistics" / name);
  if (!text) return 0;
  return ParseUnsigned(*text).value_or(0);
}

// Maps operstate text to the numbering documented on NetworkInterfaceRow; unrecognised text, or
// "unknown" that fails the carrier test, gives 4.
int OperStatus(const std::filesystem::path& folder) {
  const std::string state = ReadAttribute(folder / "operstate").value_or("");
  if (state == "up") return 1;
  if (state == "down") return 2;
  if (state == "testing") return 3;
  if (state == "dormant") return 5;
  if (state == "notpresent") return 6;
  if (state == "lowerlayerdown") return 7;
  if (state == "unknown") {
    // Drivers without an operational state: up when the carrier is there
    // and the interface is up.
    const auto carrier = ReadIntegerAttribute(folder / "carrier");
    const auto flags = ReadHexAttribute(folder / "flags");
    // Example: carrier 1 and flags 0x1003 have bit 0 set, so the interface reports 1.
    if (carrier == 1 && flags && (*flags & kIffUp) != 0) return 1;
  }
  return 4;
}

// The order of the checks decides the type: loopback first, then the wireless folders whatever the
// hardware type, then tunnel hardware types, then tun_flags, then the remaining link types, with
// kIfTypeOther for anything else.
int IanaType(const std::filesystem::path& folder, int arphrd) {
  if (arphrd == kArphrdLoopback) return kIfTypeLoopback;
  if (Exists(folder / "wireless") || Exists(folder / "phy80211")) return kIfTypeWireless;
  switch (arphrd) {
    case kArphrdNone:
    case kArphrdTunnel:
    case kArphrdTunnel6:
    case kArphrdSit:
    case kArphrdIpgre:
    case kArphrdIp6gre:
      return kIfTypeTunnel;
    default:
      break;
  }
  // Reached only for hardware types not already returned as tunnels, such as Ethernet-typed
  // interfaces.
  if (Exists(folder / "tun_flags")) return kIfTypeTunnel;  // tap
  switch (arphrd) {
    case kArphrdEther: return kIfTypeEthernet;
    case kArphrdPpp: return kIfTypePpp;
    case kArphrdAtm: return kIfTypeAtm;
    case kArphrdIeee1394: return kIfTypeFireWire;
    default: return kIfTypeOther;
  }
}

// Reads hex pairs every three characters without checking the separator, stopping at length bytes,
// at the end of the text or at the first non-hex pair. Example: "aa:bb:cc" with length 2 gives
// {0xAA, 0xBB}.
std::vector<std::uint8_t> ParseHardwareAddress(std::string_view text, std::size_t length) {
  std::vector<std::uint8_t> bytes;
  std::size_t at = 0;
  while (bytes.size() < length && at + 2 <= text.size()) {
    const auto high = std::string_view("0123456789abcdef").find(static_cast<char>(std::tolower(text[at])));
    const auto low = std::string_view("0123456789abcdef").find(static_cast<char>(std::tolower(text[at + 1])));
    if (high == std::string_view::npos || low == std::string_view::npos) break;
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    at += 3;  // two digits and the ':'
  }
  return bytes;
}

// Up to eight hex digits in either case, with no prefix, so the value always fits 32 bits; empty
// or longer text gives nothing. Example: "0101A8C0" gives 0x0101A8C0.
std::optional<std::uint32_t> ParseHexWord(std::string_view text) {
  if (text.empty() || text.size() > 8) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    const auto digit = std::string_view("0123456789ABCDEF").find(static_cast<char>(std::toupper(c)));
    if (digit == std::string_view::npos) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value;
}

// The IPv4 nameserver lines of a resolver file, in order.
std::vector<std::string> NameServers(const std::filesystem::path& file) {
  std::vector<std::string> servers;
  const auto text = ReadTextFile(file, kTextLimit);
  if (!text) return servers;
  for (const auto line : SplitLines(*text)) {
    const auto fields = SplitFields(line);
    // Any fields after the address are ignored.
    if (fields.size() < 2 || fields[0] != "nameserver") continue;
    in_addr address{};
    const std::string value(fields[1]);
    // inet_pton drops IPv6 and malformed entries; accepted addresses are kept as written.
    if (inet_pton(AF_INET, value.c_str(), &address) == 1) servers.push_back(value);
  }
  return servers;
}

}  // namespace

std::string DottedQuad(const std::uint8_t bytes[4]) {
  return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) +
         "." + std::to_string(bytes[3]);
}

NetworkInterfaceReader::NetworkInterfaceReader(HostRoot root) : root_(std::move(root)) {}

std::optional<NetworkInterfaceRow> NetworkInterfaceReader::ReadRowOf(const std::string& name) const {
  const auto folder = root_.Path("/sys/class/net/" + name);
  const auto index = ReadIntegerAttribute(folder / "ifindex");
  // The ifindex must be readable and fit 32 bits; folder entries without one yield nothing, and
  // List skips them.
  if (!index || *index < 0 || *index > 0xFFFFFFFFLL) return std::nullopt;
  NetworkInterfaceRow row;
  row.index = static_cast<std::uint32_t>(*index);
  // A missing type reads 0, which matches no constant, so the interface ends up wireless, tunnel
  // or kIfTypeOther.
  const int arphrd = static_cast<int>(ReadIntegerAttribute(folder / "type").value_or(0));
  row.type = IanaType(folder, arphrd);
  row.oper_status = OperStatus(folder);
  if (row.type == kIfTypeWireless) {
    row.physical_medium = 9;
  } else if (arphrd == kArphrdInfiniband) {
    row.physical_medium = 11;
  } else if (const auto device = ResolveHostPath(root_, "/sys/class/net/" + name + "/device")) {
    if (device->find("/bluetooth/") != std::string::npos) {
      row.physical_medium = 10;
    } else if (arphrd == kArphrdEther) {
      row.physical_medium = 14;
    }
  }
  // -1 (no link), an unreadable file or EINVAL on a down link all read 0.
  const auto speed = ReadIntegerAttribute(folder / "speed");
  // The attribute is in Mb/s: 1000 becomes 1,000,000,000 bit/s.
  if (speed && *speed > 0) row.transmit_link_speed = static_cast<std::uint64_t>(*speed) * 1000000u;
  const auto mtu = ReadIntegerAttribute(folder / "mtu");
  // A value outside 1..4294967295 leaves mtu at 0.
  if (mtu && *mtu > 0 && *mtu <= 0xFFFFFFFFLL) row.mtu = static_cast<std::uint32_t>(*mtu);
  row.in_octets = Counter(folder, "rx_bytes");
  row.out_octets = Counter(folder, "tx_bytes");
  row.in_packets = Counter(folder, "rx_packets");
  row.out_packets = Counter(folder, "tx_packets");
  row.in_errors = Counter(folder, "rx_errors");
  row.out_errors = Counter(folder, "tx_errors");
  row.in_discards = Counter(folder, "rx_dropped");
  row.out_discards = Counter(folder, "tx_dropped");
  return row;
}

std::optional<std::vector<NetworkInterface>> NetworkInterfaceReader::List() const {
  const auto folder = root_.Path("/sys/class/net");
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) return std::nullopt;
  std::vector<NetworkInterface> interfaces;
  for (const std::string& name : ListFolder(folder)) {
    auto row = ReadRowOf(name);
    if (!row) continue;  // bonding_masters, or a vanished interface
    NetworkInterface entry;
    entry.name = name;
    entry.row = *row;
    // An addr_len outside 1..32 leaves the address empty; short or malformed address text yields
    // fewer bytes.
    const auto length = ReadIntegerAttribute(folder / name / "addr_len").value_or(0);
    if (length > 0 && length <= 32) {
      entry.physical_address = ParseHardwareAddress(
          ReadAttribute(folder / name / "address").value_or(""), static_cast<std::size_t>(length));
    }
    // Uses the index from the row just read, which the systemd lease file name needs.
    entry.dhcp_enabled = HasDhcpLease(name, row->index);
    interfaces.push_back(std::move(entry));
  }
  // stable_sort keeps the folder's order among interfaces with equal indexes.
  std::stable_sort(interfaces.begin(), interfaces.end(),
                   [](const auto& a, const auto& b) { return a.row.index < b.row.index; });
  return interfaces;
}

// Rescans the folder on every call and reads the first entry whose ifindex matches; if that entry
// vanishes before ReadRowOf, the result is nothing.
std::optional<NetworkInterfaceRow> NetworkInterfaceReader::ReadRow(std::uint32_t index) const {
  for (const std::string& name : ListFolder(root_.Path("/sys/class/net"))) {
    const auto found = ReadIntegerAttribute(root_.Path("/sys/class/net/" + name + "/ifindex"));
    if (found && *found == static_cast<std::int64_t>(index)) return ReadRowOf(name);
  }
  return std::nullopt;
}

// Skips the first line as the column header, then keeps only up routes with a gateway whose
// destination and mask are both zero, that is, default routes.
std::optional<std::string> NetworkInterfaceReader::DefaultGateway(const std::string& name) const {
  const auto text = ReadTextFile(root_.Path("/proc/net/route"), kTextLimit);
  if (!text) return std::nullopt;
  std::optional<std::uint32_t> best_gateway;
  std::uint64_t best_metric = 0;
  bool header = true;
  for (const auto line : SplitLines(*text)) {
    if (header) {
      header = false;
      continue;
    }
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
    const auto fields = SplitFields(line);
    // Matches the interface name exactly; lines with fewer than eight fields are skipped.
    if (fields.size() < 8 || fields[0] != name) continue;
    const auto destination = ParseHexWord(fields[1]);
    const auto gateway = ParseHexWord(fields[2]);
    const auto flags = ParseHexWord(fields[3]);
    const auto metric = ParseUnsigned(fields[6]);
    const auto mask = ParseHexWord(fields[7]);
    if (!destination || !gateway || !flags || !metric || !mask) continue;  // malformed
    if (*destination != 0 || *mask != 0) continue;
    if ((*flags & kRtfUp) == 0 || (*flags & kRtfGateway) == 0) continue;
    // The strict comparison keeps the earlier route when metrics are equal.
    if (!best_gateway || *metric < best_metric) {
      best_gateway = *gateway;
      best_metric = *metric;
    }
  }
  if (!best_gateway) return std::nullopt;
  // The kernel writes the address as a native-endian word.
  std::uint8_t bytes[4];
  std::memcpy(bytes, &*best_gateway, 4);
  return DottedQuad(bytes);
}

std::vector<std::string> NetworkInterfaceReader::DnsServers() const {
  auto servers = NameServers(root_.Path("/etc/resolv.conf"));
  const auto upstream = root_.Path("/run/systemd/resolve/resolv.conf");
  // An empty resolv.conf is not stub-only and yields an empty list; when the upstream file is
  // absent the stub address itself is returned.
  const bool stub_only = !servers.empty() && std::all_of(servers.begin(), servers.end(), [](const auto& s) {
    return s == "127.0.0.53";
  });
  if (stub_only && Exists(upstream)) return NameServers(upstream);
  return servers;
}

// Probes several DHCP clients' lease locations in turn and returns true at the first hit. Only the
// presence of a lease or a mention of the interface counts; lease contents and expiry are not
// read.
bool NetworkInterfaceReader::HasDhcpLease(const std::string& name, std::uint32_t index) const {
  if (Exists(root_.Path("/run/systemd/netif/leases/" + std::to_string(index)))) return true;
  const auto ends_with = [](const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  };
  for (const auto& file : ListFolder(root_.Path("/var/lib/NetworkManager"))) {
    if (ends_with(file, "-" + name + ".lease")) return true;
  }
  if (Exists(root_.Path("/var/lib/dhcp/dhclient." + name + ".leases"))) return true;
  // The shared dhclient file counts only when it contains the exact text interface "NAME"; with
  // the quotes and semicolon.
  if (const auto leases = ReadTextFile(root_.Path("/var/lib/dhcp/dhclient.leases"), kTextLimit)) {
    if (leases->find("interface \"" + name + "\";") != std::string::npos) return true;
  }
  for (const auto& file : ListFolder(root_.Path("/var/lib/dhcpcd"))) {
    if (file == name + ".lease") return true;
    // Accepts NAME.lease and names that start with NAME- and end in .lease.
    if (file.rfind(name + "-", 0) == 0 && ends_with(file, ".lease")) return true;
  }
  return false;
}

// Walks from the resolved device link toward the root, staying under /sys/devices. The first
// folder with vendor, device and class is treated as PCI and named through the cached ID lookup.
// The first folder with idVendor is treated as USB and named from its manufacturer and product
// text. Either way, a missing name ends the search with nothing instead of trying further up.
std::optional<std::string> NetworkInterfaceReader::HardwareDescription(const std::string& name) const {
  auto device = ResolveHostPath(root_, "/sys/class/net/" + name + "/device");
  while (device && device->size() > 1 && device->rfind("/sys/devices", 0) == 0) {
    const auto folder = root_.Path(*device);
    const auto vendor = ReadHexAttribute(folder / "vendor");
    const auto product = ReadHexAttribute(folder / "device");
    if (vendor && product && Exists(folder / "class")) {
      const auto names = CachedPciIdsLookup(root_, static_cast<std::uint16_t>(*vendor),
                                            static_cast<std::uint16_t>(*product));
      if (!names.vendor || !names.device) return std::nullopt;
      return *names.vendor + " " + *names.device;
    }
    if (Exists(folder / "idVendor")) {
      const auto maker = ReadAttribute(folder / "manufacturer");
      const auto model = ReadAttribute(folder / "product");
      if (!maker || !model) return std::nullopt;
      return *maker + " " + *model;
    }
    // Drops the last path component, so /sys/devices/a/b becomes /sys/devices/a; the loop ends
    // once the path leaves /sys/devices.
    const auto slash = device->rfind('/');
    if (slash == std::string::npos || slash == 0) break;
    device = device->substr(0, slash);
  }
  return std::nullopt;
}

// Keeps only IPv4 entries that have both an address and a name. The alias suffix is cut at the
// first ':'. The list is freed after every entry is copied.
std::optional<std::vector<InterfaceAddress>> SystemInterfaceAddressSource::List() const {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<InterfaceAddress> addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || entry->ifa_name == nullptr) {
      continue;
    }
    InterfaceAddress address;
    address.device = entry->ifa_name;
    address.device = address.device.substr(0, address.device.find(':'));
    const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    std::memcpy(address.address, &in->sin_addr, 4);
    if (entry->ifa_netmask != nullptr) {
      const auto* mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
      address.prefix_length = std::countl_one(ntohl(mask->sin_addr.s_addr));
    }
    addresses.push_back(std::move(address));
  }
  freeifaddrs(list);
  return addresses;
}

std::optional<NetworkDriverInfo> EthtoolDriverQuery::Query(const std::string& interface_name) const {
  ifreq request{};
  // The request is zeroed and the name must leave room for its terminating zero; a name that does
  // not fit gives nothing before any socket is opened.
  if (interface_name.size() >= sizeof(request.ifr_name)) return std::nullopt;
  // The socket only carries the ioctl; nothing is sent on it.
  UniqueFd socket_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket_fd) return std::nullopt;
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  std::memcpy(request.ifr_name, interface_name.data(), interface_name.size());
  request.ifr_data = reinterpret_cast<char*>(&info);
  if (::ioctl(socket_fd.get(), SIOCETHTOOL, &request) != 0) return std::nullopt;
  NetworkDriverInfo result;
  // strnlen bounds each copy in case the driver fills the whole array without a terminator.
  result.driver.assign(info.driver, strnlen(info.driver, sizeof(info.driver)));
  result.version.assign(info.version, strnlen(info.version, sizeof(info.version)));
  return result;
}

}  // namespace kestrune::platform
