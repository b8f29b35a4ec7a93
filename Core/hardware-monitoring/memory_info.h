#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrune::hardware {

// One installed memory module.
struct MemoryModuleInfo {
  std::int32_t module_number = 0;          // 1-based position in the query result
  std::string manufacturer = "Unknown";
  std::string part_number = "Unknown";
  std::string memory_type = "Unknown";
  std::string rated_speed = "Unknown";     // "<speed_mhz> MHz"
  std::string configured_speed = "Unknown";
  std::string capacity = "Unknown";        // "<GiB> GB"
  std::string serial_number = "Unknown";
  std::string form_factor = "Unknown";
  std::string bank_label = "Unknown";
  std::string voltage = "Unknown";         // "1.20V"
  std::uint64_t capacity_bytes = 0;
  std::uint32_t speed_mhz = 0;
  std::uint32_t configured_speed_mhz = 0;
  double voltage_volts = 0.0;
};

// The memory picture of the whole machine. MiB figures are whole mebibytes.
struct MemoryInfo {
  std::int32_t total_mb = 0;
  std::int32_t used_mb = 0;
  std::int32_t available_mb = 0;
  double utilization_percent = 0.0;
  std::int32_t page_file_total_mb = 0;     // commit limit
  std::int32_t page_file_usage_mb = 0;
  std::int32_t virtual_available_mb = 0;   // commit still available
  std::int32_t paged_pool_mb = 0;
  std::int32_t nonpaged_pool_mb = 0;
  std::int32_t committed_mb = 0;
  std::int32_t cached_mb = 0;              // standby cache + modified page list
  std::vector<MemoryModuleInfo> modules;
  std::string memory_type = "Unknown";
  std::string memory_speed = "Unknown";
  std::string memory_manufacturer = "Unknown";
  std::string memory_form_factor = "Unknown";
  std::int32_t module_count = 0;
  std::int32_t bank_count = 0;
  std::int32_t data_source = 0;            // a DataSource code
};

}  // namespace kestrune::hardware
