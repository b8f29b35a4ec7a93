#pragma once

#include <string>

namespace Kestrune::CHE {

// A new random identifier: 32 independent lower-case hexadecimal digits,
// grouped 8-4-4-4-12 with "-". No version or variant digit is fixed.
//
// Threading: safe from any thread; the shared generator is created once and
// drawn from under a small lock of its own.
std::string GenerateUuid();

}  // namespace Kestrune::CHE
