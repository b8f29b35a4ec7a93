#include "Core/che/number_text.h"

#include <cmath>
#include <cstdio>

namespace Kestrune::CHE {

std::int64_t TruncatedInteger(double value) {
  if (!std::isfinite(value)) return 0;
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  if (value >= kLimit || value < -kLimit) return 0;
  return static_cast<std::int64_t>(value);
}

std::string IntegerText(double value) { return std::to_string(TruncatedInteger(value)); }

std::string FixedText(double value) {
  // "%f" of the largest double needs 316 characters.
  char text[400];
  std::snprintf(text, sizeof(text), "%f", value);
  return text;
}

}  // namespace Kestrune::CHE
