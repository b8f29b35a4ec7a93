#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Kestrune::Database {

// One SMART attribute of a drive as the reader delivered it.
struct DiskSmartAttribute {
  std::int32_t id = 0;  // attribute number
  std::string name;
  std::int32_t value = 0;      // normalised current value
  std::int32_t worst = 0;      // worst normalised value
  std::int32_t threshold = 0;  // failure threshold
  std::int32_t raw = 0;        // low 32 bits of the raw value
  std::string text;
};

// The SMART summary of one drive, shaped like one `smart_data` row.
//
// Threading: plain values, copied to the write queue by StoreSmartData.
struct DiskSmartData {
  std::string drive_letter;  // "C:", or "Disk<index>" when no letter was found
  std::string device_model;
  std::string serial_number;
  std::int32_t temperature_celsius = 0;
  std::int32_t power_on_hours = 0;
  std::int32_t power_cycles = 0;
  std::string health_status;  // "Good" or "Bad"
  std::int32_t health_percentage = 0;
  std::int32_t reallocated_sectors = 0;
  std::int32_t pending_sectors = 0;
  std::int32_t uncorrectable_errors = 0;
  std::int32_t crc_errors = 0;
  std::int32_t wear_leveling_count = 0;
  std::int32_t ssd_life_left = 100;  // percent; 100 when not reported
  std::int32_t media_wearout = 0;
  std::vector<DiskSmartAttribute> attributes;
};

}  // namespace Kestrune::Database
