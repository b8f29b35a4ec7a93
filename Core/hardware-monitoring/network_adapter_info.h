/*
 * A plain value record describing one network adapter, filled in and read elsewhere. It has no
 * behaviour of its own; a default-constructed instance has empty texts, zero figures and
 * is_connected false.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrune::hardware {

// One network adapter: identity, addresses, link and traffic figures.
// Rates are Mbit/s. A default record has every text empty, every number 0
// and every flag false.
struct NetworkAdapterInfo {
  std::string adapter_name;
  std::string adapter_id;
  std::string ip_address;
  std::string manufacturer;
  std::string model;
  std::string connection_type;
  bool is_wireless = false;
  double download_mbps = 0.0;
  double upload_mbps = 0.0;
  double throughput_mbps = 0.0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  // Packet counts are signed 32-bit, unlike the 64-bit byte, error and discard counters around
  // them, so they cover a smaller range.
  std::int32_t packets_sent = 0;
  std::int32_t packets_received = 0;
  double latency_ms = 0.0;
  std::string latency_host;
  std::string mac_address;
  std::string subnet_mask;
  std::string default_gateway;
  // Holds one string per DNS server; empty when none is set.
  std::vector<std::string> dns_servers;
  std::string description;
  bool is_connected = false;
  std::uint64_t link_speed_mbps = 0;
  std::string duplex_mode;
  std::uint64_t errors_sent = 0;
  std::uint64_t errors_received = 0;
  bool dhcp_enabled = false;
  std::string physical_medium;
  std::string connection_state;
  std::string driver_version;
  std::string driver_date;
  std::uint32_t mtu_size = 0;
  std::uint64_t packets_discarded_in = 0;
  std::uint64_t packets_discarded_out = 0;
  std::uint64_t multicast_packets_in = 0;
  std::uint64_t multicast_packets_out = 0;
  std::uint64_t broadcast_packets_in = 0;
  std::uint64_t broadcast_packets_out = 0;
  double network_utilization_percent = 0.0;
};

}  // namespace kestrune::hardware
