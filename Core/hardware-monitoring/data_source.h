#pragma once

#include <cstdint>

namespace kestrune::hardware {

// Where the figures of a hardware record came from. Records keep the code
// as a plain 32-bit number in their `data_source` field, so a code that no
// enumerator names still travels unchanged (and prints as "Unknown").
enum class DataSource : std::int32_t {
  Unknown = 0,
  LHM = 1,       // the companion sensor program
  PDH = 2,       // performance counters
  D3DKMT = 3,    // GPU kernel statistics
  Direct = 4,    // direct device queries
  Smartctl = 5,  // smartctl
};

}  // namespace kestrune::hardware
