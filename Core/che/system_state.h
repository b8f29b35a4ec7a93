#pragma once

#include <cstdint>

namespace Kestrune::CHE {

// The machine's activity state. The activity detector reports 8 until its
// first switch, which reads "UNKNOWN".
enum SystemState : std::int32_t {
  IDLE = 0,
  WORKING = 1,
  GAMING = 2,
  STREAMING = 3,
  COMPILING = 4,
  MAINTENANCE = 5,
  CRYPTO_MINING = 6,
  INFECTED = 7,
};

}  // namespace Kestrune::CHE
