/*
 * Checks TruncateToInt32 on a table. Finite values are cut toward zero, so -0.5 gives 0 and
 * 2147483646.9 gives the maximum minus one. Values past the int32 range, including infinities,
 * clamp to its ends, and NaN gives 0.
 */
#include "Core/shared-utils/numeric_cast.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace Kestrune {
namespace {

TEST(NumericCastTest, TruncateToInt32ClampsAndCutsTowardZero) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  struct Case {
    double in;
    std::int32_t out;
  };
  const Case cases[] = {
      {41.9, 41},          {-0.5, 0},     {-41.9, -41},       {0.0, 0},
      {2147483646.9, kMax - 1},           {2147483647.0, kMax}, {3e9, kMax},
      {-3e9, kMin},        {kInf, kMax},  {-kInf, kMin},
      {std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(TruncateToInt32(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace Kestrune
