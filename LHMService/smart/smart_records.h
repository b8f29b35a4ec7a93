#pragma once

#include <cstdint>
#include <string>

// The two row records of a drive's SMART reading. They live apart from
// SmartDriveInfo so that the storage record (and everything that includes
// it) can hold them without pulling in the JSON library.

namespace kestrune::hardware {

// One row of a drive's ATA SMART attribute table. A plain value.
struct SmartAttributeEntry {
  std::uint8_t id = 0;
  std::string name = "Unknown";
  std::uint32_t value = 0;       // normalised current value
  std::uint32_t worst = 0;
  std::uint32_t threshold = 0;
  std::uint64_t raw = 0;
  std::string status = "Unknown";  // "Critical", "Warning" or "OK"
  std::string reserved;
};

// One row of a drive's temperature history. A plain value.
struct SmartTemperatureSample {
  std::uint32_t interval = 0;
  double temperature = 0.0;      // degrees C
  std::uint32_t minutes_valid = 0;
};

}  // namespace kestrune::hardware
