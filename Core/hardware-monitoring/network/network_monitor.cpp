/*
 * Builds the adapter inventory from the interface reader, the address source and the driver query,
 * and keeps it for five seconds, handing out copies with the latest statistics merged in.
 * UpdateStats reads each adapter's counters again, turns their growth since the previous sample
 * into rates and stores the result in the samples map, which every later listing merges from. The
 * cached list, the samples and the latency state are touched only while the public methods hold
 * one mutex. A latency probe, run at most every two minutes, asks a rotating list of resolvers and
 * then the gateways through PingHost. The free functions are the text rules the listing uses.
 */
#include "Core/hardware-monitoring/network/network_monitor.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "Core/platform/net/icmp_echo.h"
#include "Core/platform/base/utf8.h"

namespace kestrune::hardware {
namespace {

// Listings younger than this (5 s) are answered from cached_adapters.
constexpr std::int64_t kCacheNs = 5'000'000'000;
// The probe runs again only after 120 s, unless no latency has been measured yet.
constexpr std::int64_t kProbeIntervalNs = 120'000'000'000;
constexpr const char* kNotAssigned = "Not assigned";

// Every text of the record passes this: valid UTF-8 or nothing.
std::string ToUtf8(const std::string& text) { return platform::IsValidUtf8(text) ? text : std::string(); }

// Steady-clock nanoseconds; every age and rate in this file is a difference of two such readings,
// so wall-clock changes do not disturb them.
std::int64_t NowNs(const platform::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.SteadyNow().time_since_epoch()).count();
}

// Copies one interface row's cumulative counters into the public fields and the 64-bit packet
// sums; the multicast and broadcast figures are always set to 0 here. Used for a new listing and
// for each fresh sample.
void CopyCounters(const platform::NetworkInterfaceRow& row, AdapterRecord& record) {
  NetworkAdapterInfo& info = record.info;
  info.bytes_sent = row.out_octets;
  info.bytes_received = row.in_octets;
  record.packets_sent = row.out_packets;
  record.packets_received = row.in_packets;
  info.errors_sent = row.out_errors;
  info.errors_received = row.in_errors;
  info.mtu_size = row.mtu;
  info.packets_discarded_in = row.in_discards;
  info.packets_discarded_out = row.out_discards;
  info.multicast_packets_in = 0;
  info.multicast_packets_out = 0;
  info.broadcast_packets_in = 0;
  info.broadcast_packets_out = 0;
}

}  // namespace

// Built on the first call and shared afterwards: resolve asks getaddrinfo for AF_INET datagram
// entries and keeps only the first answer, and send makes one ICMP echo.
const EchoLayer& SystemEchoLayer() {
  static const EchoLayer layer{
      [](const std::string& host) -> std::optional<sockaddr_in> {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* answer = nullptr;
        if (::getaddrinfo(host.c_str(), nullptr, &hints, &answer) != 0 || answer == nullptr) return std::nullopt;
        sockaddr_in address{};
        // With AF_INET hinted, ai_addr holds a sockaddr_in, so that size is copied out before the
        // list is freed.
        std::memcpy(&address, answer->ai_addr, sizeof(address));
        ::freeaddrinfo(answer);
        return address;
      },
      [](const sockaddr_in& destination, std::chrono::milliseconds timeout) {
        return platform::IcmpEcho::Send(destination, timeout);
      }};
  return layer;
}

double PingHost(const std::string& host, const platform::OutboundNetworkGate& gate, const EchoLayer& echo) {
  // A closed gate refuses a public host before any name lookup.
  if (!gate.CheckHost(host)) return -1.0;
  const std::optional<sockaddr_in> destination = echo.resolve(host);
  if (!destination) return -1.0;
  // A name may resolve to a public address.
  if (!gate.CheckAddress(reinterpret_cast<const sockaddr*>(&*destination))) return -1.0;
  const auto reply = echo.send(*destination, std::chrono::milliseconds(1000));
  // Anything but a reply gives -1; a reply's round-trip count is returned as is, and Probe accepts
  // only values above 0.
  if (reply.outcome != platform::IcmpEcho::Outcome::kReply) return -1.0;
  return static_cast<double>(reply.round_trip.count());
}

std::string InterfaceTypeName(int interface_type) {
  switch (interface_type) {
    case platform::kIfTypeEthernet: return "Ethernet";
    case platform::kIfTypePpp: return "PPP";
    case platform::kIfTypeAtm: return "ATM";
    case platform::kIfTypeWireless: return "Wi-Fi";
    case platform::kIfTypeFireWire: return "FireWire";
    default: return "Other";
  }
}

// Two lower-case hex digits per byte, colon-separated, stopping at count or the vector's end:
// {0x00, 0x1A, 0xFF} gives "00:1a:ff".
std::string FormatMacAddress(const std::vector<std::uint8_t>& bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < count && i < bytes.size(); ++i) {
    if (i > 0) text += ':';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

std::string PrefixToMask(int prefix_length) {
  const int bits = std::clamp(prefix_length, 0, 32);
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(mask >> 24), static_cast<std::uint8_t>(mask >> 16),
                                 static_cast<std::uint8_t>(mask >> 8), static_cast<std::uint8_t>(mask)};
  return platform::DottedQuad(bytes);
}

std::string AdapterVendor(const std::string& description) {
  // The first vendor found as a case-sensitive substring wins; an empty description gives
  // "Generic".
  for (const char* vendor : {"Realtek", "Intel", "Broadcom"}) {
    if (description.find(vendor) != std::string::npos) return vendor;
  }
  return "Generic";
}

// Only the name "Ethernet" is replaced: with the description "USB Ethernet Adapter 2" (22
// characters) the description is shown, while a description of at most 15 characters that contains
// "Ethernet" keeps the name.
std::string DisplayAdapterName(const std::string& name, const std::string& description) {
  if (name != "Ethernet" || description.empty()) return name;
  if (description.find("Ethernet") != std::string::npos && description.size() <= 15) return name;
  return description;
}

std::string PhysicalMediumText(int physical_medium, int interface_type) {
  // The medium code decides first; the interface type is consulted only for codes not listed, so
  // medium 0 on a wireless type gives "Wireless".
  switch (physical_medium) {
    case 1: case 8: case 9: return "Wireless";
    case 6: case 7: return "Fiber Optic";
    case 10: return "Bluetooth";
    case 11: return "InfiniBand";
    case 14: return "Ethernet (Copper)";
    default: break;
  }
  if (interface_type == platform::kIfTypeWireless) return "Wireless";
  if (interface_type == platform::kIfTypeEthernet) return "Ethernet";
  return "Unknown";
}

std::string ConnectionStateText(int oper_status) {
  switch (oper_status) {
    case 1: return "Connected";
    case 2: return "Disconnected";
    case 3: return "Testing";
    case 5: return "Dormant";
    case 6: return "Not Present";
    case 7: return "Cable Unplugged";
    default: return "Unknown";
  }
}

// Only Ethernet types get a duplex guess from speed: 1000 Mbps gives "Full", 100 gives "Full
// (likely)", 0 gives "Unknown".
std::string DuplexText(int interface_type, std::uint64_t link_speed_mbps) {
  if (interface_type == platform::kIfTypeWireless) return "N/A (Wireless)";
  if (interface_type != platform::kIfTypeEthernet) return "N/A";
  if (link_speed_mbps >= 1000) return "Full";
  if (link_speed_mbps >= 1) return "Full (likely)";
  return "Unknown";
}

NetworkAdapterInfo ToNetworkAdapterInfo(const AdapterRecord& record) {
  NetworkAdapterInfo info = record.info;
  // Keeps the low 32 bits of each sum, so 4,294,967,301 packets become 5.
  info.packets_sent = static_cast<std::int32_t>(static_cast<std::uint32_t>(record.packets_sent));
  info.packets_received = static_cast<std::int32_t>(static_cast<std::uint32_t>(record.packets_received));
  return info;
}

// Impl's methods take no lock themselves; the public methods hold mutex around them, which lets
// UpdateStats call GetAdapters directly.
struct NetworkMonitor::Impl {
  Impl(const platform::Clock& clock_in, Sources sources_in)
      : clock(clock_in), sources(std::move(sources_in)), reader(sources.root) {}

  std::vector<AdapterRecord> GetAdapters();
  void UpdateStats();
  void DescribeAdapter(std::uint32_t index, AdapterRecord& record) const;
  void ReadDriverInfo(const std::optional<platform::NetworkDriverInfo>& driver, AdapterRecord& record) const;
  void MergeStatistics(std::vector<AdapterRecord>& list) const;
  void Probe(std::vector<AdapterRecord>& list);

  const platform::Clock& clock;
  const Sources sources;
  const platform::NetworkInterfaceReader reader;
  std::mutex mutex;  // held for the whole of GetAdapters and UpdateStats

  std::vector<AdapterRecord> cached_adapters;
  std::int64_t last_refresh = 0;
  // The latest statistics sample per adapter_id, seeded by an adapter's first listing and replaced
  // by each UpdateStats pass.
  std::map<std::string, AdapterRecord> samples;
  double latency_ms = 0.0;
  std::string latency_host;
  std::int64_t last_probe = 0;
  // Index into dns_providers of the next resolver to ask.
  std::int32_t next_provider = 0;
  const std::vector<DnsProvider> dns_providers = {
      {"1.1.1.1", "Cloudflare"}, {"8.8.8.8", "Google"}, {"208.67.222.222", "OpenDNS"}, {"9.9.9.9", "Quad9"}};
};

void NetworkMonitor::Impl::DescribeAdapter(std::uint32_t index, AdapterRecord& record) const {
  // The row is read again by index; if it is gone, the record keeps its defaults.
  const auto row = reader.ReadRow(index);
  if (!row) return;
  NetworkAdapterInfo& info = record.info;
  // transmit_link_speed is divided by 1,000,000, so 1,000,000,000 gives 1000 Mbps.
  info.link_speed_mbps = row->transmit_link_speed / 1'000'000;
  info.physical_medium = PhysicalMediumText(row->physical_medium, row->type);
  info.connection_state = ConnectionStateText(row->oper_status);
  info.duplex_mode = DuplexText(row->type, info.link_speed_mbps);
  CopyCounters(*row, record);
}

void NetworkMonitor::Impl::ReadDriverInfo(const std::optional<platform::NetworkDriverInfo>& driver,
                                          AdapterRecord& record) const {
  if (!driver) {
    record.info.driver_version = "N/A";
    record.info.driver_date = "N/A";
    return;
  }
  // Linux keeps no driver date.
  const std::string version = ToUtf8(driver->version);
  // An empty version, or one that fails the UTF-8 check, shows as "Unknown".
  record.info.driver_version = version.empty() ? "Unknown" : version;
  record.info.driver_date = "Unknown";
}

void NetworkMonitor::Impl::MergeStatistics(std::vector<AdapterRecord>& list) const {
  // Adapters with no sample keep their own counters; the others take rates, counters and the
  // sample baseline from samples, so even a cached listing shows the last UpdateStats pass.
  for (AdapterRecord& record : list) {
    const auto found = samples.find(record.info.adapter_id);
    if (found == samples.end()) continue;
    const AdapterRecord& sample = found->second;
    NetworkAdapterInfo& info = record.info;
    info.download_mbps = sample.info.download_mbps;
    info.upload_mbps = sample.info.upload_mbps;
    info.throughput_mbps = sample.info.throughput_mbps;
    info.network_utilization_percent = sample.info.network_utilization_percent;
    info.bytes_sent = sample.info.bytes_sent;
    info.bytes_received = sample.info.bytes_received;
    record.packets_sent = sample.packets_sent;
    record.packets_received = sample.packets_received;
    info.errors_sent = sample.info.errors_sent;
    info.errors_received = sample.info.errors_received;
    record.sample_bytes_sent = sample.sample_bytes_sent;
    record.sample_bytes_received = sample.sample_bytes_received;
    record.sample_time = sample.sample_time;
  }
}

void NetworkMonitor::Impl::Probe(std::vector<AdapterRecord>& list) {
  const std::int64_t now = NowNs(clock);
  // latency_ms is 0 only before the first probe, because each probe stores a positive result,
  // keeps the old figure or sets the 35 ms default.
  if (latency_ms == 0.0 || now - last_probe >= kProbeIntervalNs) {
    const DnsProvider& provider = dns_providers[static_cast<std::size_t>(next_provider)];
    // The rotation advances even when the resolver fails, so each probe tries the next entry; with
    // four entries, index 3 wraps to 0.
    next_provider = (next_provider + 1) % static_cast<std::int32_t>(dns_providers.size());
    const auto ping = [this](const std::string& host) { return sources.pinger ? sources.pinger(host) : -1.0; };
    const double t = ping(provider.address);
    if (t > 0) {
      latency_ms = t;
      latency_host = provider.name;
    } else {
      bool answered = false;
      for (const AdapterRecord& record : list) {
        const std::string& gateway = record.info.default_gateway;
        // Only connected adapters with a gateway are tried, in list order, and the first positive
        // answer wins.
        if (!record.info.is_connected || gateway.empty() || gateway == "0.0.0.0") continue;
        const double g = ping(gateway);
        if (g > 0) {
          latency_ms = g;
          latency_host = "Gateway";
          answered = true;
          break;
        }
      }
      // A failed probe keeps the previous latency and host; the fixed 35 ms labelled "Default" is
      // used only when nothing was ever measured.
      if (!answered && latency_ms == 0.0) {
        latency_ms = 35.0;
        latency_host = "Default";
      }
    }
    // Set on failure too, so a failed probe waits another 120 s before the next attempt.
    last_probe = now;
  }
  // Runs on every refresh, not only after a probe, so each new listing carries the current figure;
  // disconnected adapters keep their defaults.
  for (AdapterRecord& record : list) {
    if (!record.info.is_connected) continue;
    record.info.latency_ms = latency_ms;
    record.info.latency_host = latency_host;
  }
}

std::vector<AdapterRecord> NetworkMonitor::Impl::GetAdapters() {
  const std::int64_t start = NowNs(clock);
  if (!cached_adapters.empty() && start - last_refresh < kCacheNs) {
    std::vector<AdapterRecord> copy = cached_adapters;
    MergeStatistics(copy);
    return copy;
  }
  std::vector<AdapterRecord> list;
  if (const auto interfaces = reader.List()) {
    const auto addresses = sources.addresses ? sources.addresses->List() : std::nullopt;
    const std::vector<std::string> dns = reader.DnsServers();
    for (const platform::NetworkInterface& entry : *interfaces) {
      const int type = entry.row.type;
      // Loopback and tunnel interfaces are never listed.
      if (type == platform::kIfTypeLoopback || type == platform::kIfTypeTunnel) continue;
      AdapterRecord record;
      NetworkAdapterInfo& info = record.info;
      const auto driver = sources.driver ? sources.driver->Query(entry.name) : std::nullopt;
      std::string description = reader.HardwareDescription(entry.name).value_or("");
      if (description.empty() && driver) description = driver->driver;
      info.adapter_name = ToUtf8(entry.name);
      info.description = ToUtf8(description);
      // The interface index as text keys samples; UpdateStats parses it back to read the row.
      info.adapter_id = std::to_string(entry.row.index);
      info.is_connected = entry.row.oper_status == 1;
      info.is_wireless = type == platform::kIfTypeWireless;
      info.connection_type = InterfaceTypeName(type);
      info.mac_address = FormatMacAddress(entry.physical_address, entry.physical_address.size());
      info.ip_address = kNotAssigned;
      info.subnet_mask = kNotAssigned;
      bool has_ipv4 = false;
      // Only the first address on this device is used, and DNS servers are attached only when one
      // was found.
      for (const auto& address : addresses.value_or(std::vector<platform::InterfaceAddress>{})) {
        if (address.device != entry.name) continue;
        info.ip_address = platform::DottedQuad(address.address);
        info.subnet_mask = PrefixToMask(address.prefix_length);
        has_ipv4 = true;
        break;
      }
      info.dhcp_enabled = entry.dhcp_enabled;
      info.default_gateway = reader.DefaultGateway(entry.name).value_or(kNotAssigned);
      if (has_ipv4) info.dns_servers = dns;
      record.sample_time = NowNs(clock);
      DescribeAdapter(entry.row.index, record);
      ReadDriverInfo(driver, record);
      // Only an adapter's first listing seeds its baseline; later listings leave samples alone, so
      // UpdateStats measures from its own previous sample.
      if (samples.find(info.adapter_id) == samples.end()) {
        record.sample_bytes_sent = info.bytes_sent;
        record.sample_bytes_received = info.bytes_received;
        samples[info.adapter_id] = record;
      }
      // Vendor and model come from the UTF-8-checked description, so an invalid description gives
      // "Generic".
      info.manufacturer = AdapterVendor(info.description);
      info.model = info.description;
      info.adapter_name = DisplayAdapterName(info.adapter_name, info.description);
      list.push_back(std::move(record));
    }
  }
  // If the reader fails or every interface is skipped, the old cache returns unchanged and
  // last_refresh stays put, so the next call lists again.
  if (list.empty()) return cached_adapters;
  MergeStatistics(list);
  Probe(list);
  cached_adapters = list;
  last_refresh = NowNs(clock);
  return list;
}

void NetworkMonitor::Impl::UpdateStats() {
  std::vector<AdapterRecord> list = GetAdapters();
  for (AdapterRecord& record : list) {
    NetworkAdapterInfo& info = record.info;
    if (const auto found = samples.find(info.adapter_id); found != samples.end()) {
      record.sample_bytes_sent = found->second.sample_bytes_sent;
      record.sample_bytes_received = found->second.sample_bytes_received;
      record.sample_time = found->second.sample_time;
    }
    const auto index = std::stoul(info.adapter_id);
    const auto row = reader.ReadRow(static_cast<std::uint32_t>(index));
    if (!row) continue;  // vanished since the listing
    const std::int64_t now = NowNs(clock);
    // No rate without a previous sample or with under 1 ms elapsed, which also keeps the divisor
    // off zero. Example: 1,250,000 bytes sent over 1000 ms gives 1,250,000 × 8 / 1000 / 1000 = 10
    // Mbps upload; on a 100 Mbps link with nothing received that is 10 percent, capped at 100.
    if (record.sample_time > 0) {
      const std::int64_t elapsed_ms = (now - record.sample_time) / 1'000'000;
      if (elapsed_ms >= 1) {
        // A counter below its baseline counts as 0 bytes, not as an unsigned wrap-around.
        const std::uint64_t sent = row->out_octets >= record.sample_bytes_sent ? row->out_octets - record.sample_bytes_sent : 0;
        const std::uint64_t received =
            row->in_octets >= record.sample_bytes_received ? row->in_octets - record.sample_bytes_received : 0;
        const double ms = static_cast<double>(elapsed_ms);
        info.upload_mbps = static_cast<double>(sent) * 8.0 / ms / 1000.0;
        info.download_mbps = static_cast<double>(received) * 8.0 / ms / 1000.0;
        info.throughput_mbps = info.upload_mbps + info.download_mbps;
        info.network_utilization_percent =
            info.link_speed_mbps == 0
                ? 0.0
                : std::min(100.0, info.throughput_mbps / static_cast<double>(info.link_speed_mbps) * 100.0);
      }
    }
    // The fresh counters become the next baseline, and the record, rates included, replaces the
    // sample; this method returns nothing, so its rates reach callers only through
    // MergeStatistics.
    CopyCounters(*row, record);
    record.sample_bytes_sent = row->out_octets;
    record.sample_bytes_received = row->in_octets;
    record.sample_time = now;
    samples[info.adapter_id] = record;
  }
}

// Wires the system clock, host root, address source, driver query and a pinger that uses the
// default gate and echo layer.
NetworkMonitor::NetworkMonitor()
    : NetworkMonitor(platform::SystemClock(),
                     Sources{platform::HostRoot(), std::make_shared<platform::SystemInterfaceAddressSource>(),
                             std::make_shared<platform::EthtoolDriverQuery>(),
                             [](const std::string& host) { return PingHost(host); }}) {}

NetworkMonitor::NetworkMonitor(const platform::Clock& clock, Sources sources)
    : impl_(std::make_unique<Impl>(clock, std::move(sources))) {}

NetworkMonitor::~NetworkMonitor() = default;

std::vector<AdapterRecord> NetworkMonitor::GetAdapters() {
  // The lock covers the whole listing, probe included, so a slow echo delays concurrent callers.
  std::lock_guard lock(impl_->mutex);
  return impl_->GetAdapters();
}

void NetworkMonitor::UpdateStats() {
  std::lock_guard lock(impl_->mutex);
  impl_->UpdateStats();
}

}  // namespace kestrune::hardware
