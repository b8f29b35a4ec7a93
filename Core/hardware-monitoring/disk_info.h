/*
 * Holds the per-volume record that the storage builder fills step by step: sizes from the volume
 * table, identity and drive class from the probe, and I/O rates from the sampler, with companion
 * readings and SMART results merged over them. The "Unknown", 100, 5, 32 and 512 defaults stay
 * when no source supplies a value. Several fields are written by more than one source, and the
 * later source wins.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "LHMService/smart/smart_records.h"

namespace kestrune::hardware {

// One fixed or removable volume and the drive behind it: size and free
// space, identity, live I/O figures, temperatures, wear and SMART health.
// Sizes are whole GiB (bytes >> 30); rates are MiB/s. A plain value.
struct DiskInfo {
  // Used as the key into the probe's drive map and the SMART cache.
  std::string drive_letter;                   // "C:"
  std::string device_type = "Unknown";        // "NVMe", "SSD", "External", "HDD"
  // Whole GiB, truncated: 500,107,862,016 bytes give 465. used_gb is total minus free, so both
  // truncations feed into it.
  std::int32_t total_gb = 0;
  std::int32_t used_gb = 0;
  std::int32_t free_gb = 0;
  double usage_percent = 0.0;
  double temperature_celsius = 0.0;           // 0 or less: no reading
  double read_speed_mbps = 0.0;
  double write_speed_mbps = 0.0;
  std::string smart_status = "Unknown";       // "Good", "Warning", "Critical"
  std::int32_t data_source = 0;               // a DataSource code
  std::string model_family = "Unknown";
  std::string model = "Unknown";
  std::string serial_number = "Unknown";
  std::string firmware_version = "Unknown";
  std::string interface_type = "Unknown";
  std::string interface_speed = "Unknown";
  std::string form_factor = "Unknown";
  std::int32_t rotation_rate_rpm = 0;
  std::string manufacturer = "Unknown";
  std::vector<double> temperature_sensors;
  std::vector<std::string> temperature_sensor_names;
  // Companion Level readings and NVMe SMART results overwrite these defaults.
  double available_spare_percent = 100.0;
  double available_spare_threshold = 5.0;
  double percentage_used = 0.0;
  // From a companion Data reading this holds the reading's value truncated; from an NVMe SMART
  // result it holds smartctl's own count.
  std::uint64_t data_units_read = 0;
  std::uint64_t data_units_written = 0;
  std::uint64_t host_read_commands = 0;
  std::uint64_t host_write_commands = 0;
  std::uint64_t controller_busy_time_minutes = 0;
  std::uint32_t critical_warning = 0;
  std::uint32_t power_cycles = 0;
  // A companion TimeSpan reading sets this first, and a SMART result then overwrites it
  // unconditionally, zero included.
  std::uint32_t power_on_hours = 0;
  std::uint32_t unsafe_shutdowns = 0;
  std::uint32_t media_errors = 0;
  std::uint32_t reallocated_sectors = 0;
  std::uint32_t pending_sectors = 0;
  // Zero means unset: a companion temperature replaces a zero minimum, and positive SMART lifetime
  // extremes replace both.
  double min_temperature = 0.0;
  double max_temperature = 0.0;
  std::uint32_t time_above_60c_minutes = 0;
  std::uint32_t time_above_70c_minutes = 0;
  std::uint32_t time_above_80c_minutes = 0;
  // Written by the performance delta and by a companion Activity reading.
  double active_time_percent = 0.0;
  double average_response_time_ms = 0.0;
  std::uint32_t queue_length = 0;
  std::uint32_t read_iops = 0;
  std::uint32_t write_iops = 0;
  double read_latency_ms = 0.0;
  double write_latency_ms = 0.0;
  bool performance_calculating = false;
  bool thermal_throttling_active = false;
  // Set by a SMART merge from temperature_celsius: "Warning" from 60, "Throttled" from 70 and
  // "Critical" from 80.
  std::string thermal_state = "Normal";
  std::vector<SmartAttributeEntry> smart_attributes;
  std::uint64_t total_bytes_written = 0;
  std::uint64_t total_bytes_read = 0;
  std::uint32_t estimated_remaining_life_days = 0;
  double wear_leveling_count = 0.0;
  std::uint32_t bytes_per_sector = 512;
  std::uint32_t physical_bytes_per_sector = 512;
  bool is_removable = false;
  bool supports_trim = false;
  bool write_cache_enabled = false;
  bool command_queuing_enabled = false;
  // The class defaults set this to 32 for solid-state and HDD records and to 1 for "External".
  std::uint32_t max_queue_depth = 32;
  bool predictive_failure = false;
  std::uint32_t bad_sector_count = 0;
  std::uint32_t seek_error_rate = 100;
  std::uint32_t command_timeouts = 0;
  std::uint32_t interface_errors = 0;
  std::uint32_t crc_errors = 0;
  double cache_hit_rate = 0.0;
  double write_amplification = 0.0;
  std::uint32_t queue_full_events = 0;
  std::uint32_t daily_timeouts = 0;
  std::string current_power_state = "Unknown";
  std::uint32_t pending_sector_count = 0;
  std::uint32_t uncorrectable_sector_count = 0;
  // The class defaults give 70/80 for NVMe and SSD records and 50/60 for the other classes.
  std::int32_t temperature_warning_threshold = 0;
  std::int32_t temperature_critical_threshold = 0;
  double power_consumption_watts = 0.0;
  bool supports_power_management = false;
  bool supports_encryption = false;
  bool encryption_enabled = false;
  bool supports_secure_erase = false;
  double wear_leveling_indicator = 0.0;
  std::uint32_t program_erase_cycles = 0;
  std::uint32_t reserve_block_count = 0;
  double controller_temperature_celsius = 0.0;
  std::uint32_t pcie_link_errors = 0;
  std::uint32_t load_cycle_count = 0;
  std::uint32_t g_sense_error_rate = 0;
  std::uint32_t hardware_ecc_recovered = 0;
  std::string background_scan_status = "Not supported";
  std::uint32_t background_scan_progress = 0;
  std::uint32_t background_scan_errors = 0;
  std::vector<SmartTemperatureSample> temperature_history;
};

}  // namespace kestrune::hardware
