#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <json/value.h>

#include "LHMService/smart/smart_records.h"

namespace kestrune::hardware {

// The result of one SMART query for one drive, filled by the smartctl
// mapping or by the SMART library reader. Data only: the health and
// thermal verdicts are made by its consumers. A plain value type; copies
// copy every list and the map, and a moved-from record holds empty texts,
// lists and map and can be assigned again.
struct SmartDriveInfo {
  std::string device_name;
  std::string model_family;
  std::string model_name;
  std::string serial_number;
  std::string firmware_version;
  std::string form_factor;
  std::int32_t rotation_rate = 0;            // rpm
  std::uint64_t user_capacity_bytes = 0;
  std::int32_t logical_block_size = 0;
  std::int32_t physical_block_size = 0;
  bool smart_available = false;
  bool reserved_flag = false;
  bool smart_passed = false;
  double temperature_current = 0.0;          // degrees C
  double temperature_power_cycle_min = 0.0;
  double temperature_power_cycle_max = 0.0;
  double temperature_lifetime_min = 0.0;
  double temperature_lifetime_max = 0.0;
  std::int32_t ata_attr7_value = 100;        // normalised value of attribute 7
  std::uint32_t ata_attr188_raw = 0;
  std::uint32_t crc_errors = 0;              // attribute 199
  double cache_hit_percent = 0.0;
  double write_amplification = 0.0;
  std::int64_t reserved_value_1 = 0;
  std::int64_t reserved_value_2 = 0;
  std::uint32_t warning_temp_time = 0;       // minutes
  std::uint32_t critical_temp_time = 0;      // minutes
  std::uint32_t sct_over_limit_minutes = 0;
  bool is_nvme = false;
  std::string reserved_text;
  std::uint8_t critical_warning = 0;
  std::uint8_t available_spare = 0;          // percent
  std::uint8_t available_spare_threshold = 0;
  std::uint8_t percentage_used = 0;
  std::uint64_t data_units_read = 0;
  std::uint64_t data_units_written = 0;
  std::uint64_t host_reads = 0;
  std::uint64_t host_writes = 0;
  std::uint64_t controller_busy_time = 0;
  std::uint32_t power_on_hours = 0;
  std::uint32_t power_cycles = 0;
  std::uint32_t reallocated_sectors = 0;     // attribute 5
  std::uint32_t pending_sectors = 0;         // attribute 197
  std::uint32_t uncorrectable_errors = 0;    // attribute 187
  std::uint32_t media_errors = 0;
  std::uint32_t unsafe_shutdowns = 0;
  std::uint64_t ata_attr241_raw = 0;
  std::uint64_t ata_attr242_raw = 0;
  std::string device_state = "Unknown";
  std::uint32_t ata_attr193_raw = 0;
  std::uint32_t ata_attr191_raw = 0;
  std::uint32_t ata_attr195_raw = 0;
  std::string background_scan_status = "Not supported";
  std::uint32_t background_scan_progress = 0;
  std::uint32_t background_scan_errors_found = 0;
  std::vector<SmartTemperatureSample> temperature_history;
  std::vector<SmartAttributeEntry> attributes;
  std::map<std::string, Json::Value> extra_values;  // carried, never filled
};

}  // namespace kestrune::hardware
