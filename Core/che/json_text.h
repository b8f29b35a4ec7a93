#pragma once

#include <string>
#include <string_view>

namespace Kestrune::CHE {

// The engine's JSON string escaper: TAB, LF, CR, the double quote and the
// backslash get their two-character forms, every other byte below 0x20 is
// written as \u00XX (upper-case hex); bytes from 0x20 up, also those of
// 0x80 and above, are copied unchanged.
std::string EscapeJsonBasic(std::string_view text);

// A number of the engine's JSON documents: general notation with six
// significant digits (133.333, 98.8, 1e-05). A value that is not finite is
// written 0, which keeps the document valid JSON.
std::string JsonNumber(double value);

}  // namespace Kestrune::CHE
