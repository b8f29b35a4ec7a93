#pragma once

#include <cstdint>
#include <string>

namespace Kestrune::CHE {

// The engine's two number renderings in its reason and description texts.
//
// TruncatedInteger cuts toward zero into 64 bits. Values reach 1e15 after
// validation, so an int cast would overflow; a value that is not finite or
// does not fit in 64 bits becomes 0 (the engine's own figures never give
// one).
std::int64_t TruncatedInteger(double value);
// The truncated value in decimal ("N"): 45.9 -> "45", -3.7 -> "-3".
std::string IntegerText(double value);
// The value with six decimals, printf "%f" ("F"): 12.5 -> "12.500000".
std::string FixedText(double value);

}  // namespace Kestrune::CHE
