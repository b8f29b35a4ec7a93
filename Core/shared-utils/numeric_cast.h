#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace Kestrune {

// A double from outside (a companion reading, a counter) as an int32, cut
// toward zero. Casting an out-of-range double is undefined behaviour, so the
// value is clamped to the int32 range first (infinities included); NaN is 0.
inline std::int32_t TruncateToInt32(double value) {
  if (std::isnan(value)) return 0;
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::int32_t>::max());
  constexpr double kMin = static_cast<double>(std::numeric_limits<std::int32_t>::min());
  if (value >= kMax) return std::numeric_limits<std::int32_t>::max();
  if (value <= kMin) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

}  // namespace Kestrune
