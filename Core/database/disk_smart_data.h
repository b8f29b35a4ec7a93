#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "LHMService/smart/cdi_smart_reader.h"
#include "LHMService/smart/smart_reader.h"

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

// Makes the readers BuildDiskSmartData uses; a fresh pair on every call.
using CdiReaderFactory = std::function<std::unique_ptr<kestrune::hardware::CdiSmartReader>()>;
using SmartReaderFactory = std::function<std::unique_ptr<kestrune::hardware::SmartReader>()>;

// The SMART summary of every drive the readers can read, for the SMART
// worker: one record per disk of the SMART library, named by the drive
// letter smartctl finds for its serial number (else its model), or, with
// no library, one per volume C: to F: that smartctl reads. Letters come from
// the process-wide volume table, as the storage inventory's do. Blocks
// while smartctl runs; keeps no state between calls.
//
// Threading: safe from any thread; calls do not share readers.
std::vector<DiskSmartData> BuildDiskSmartData();

// The same with the readers and the ENABLE_SMARTCTL value given.
std::vector<DiskSmartData> BuildDiskSmartData(const CdiReaderFactory& make_cdi_reader,
                                              const SmartReaderFactory& make_smart_reader,
                                              bool enable_smartctl);

}  // namespace Kestrune::Database
