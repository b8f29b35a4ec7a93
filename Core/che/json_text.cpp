/*
 * Turns raw text and numbers into JSON fragments: the escaper walks the bytes once, and the number
 * writer uses six significant digits.
 */
#include "Core/che/json_text.h"

#include <cmath>

#include <fmt/format.h>

namespace Kestrune::CHE {

std::string EscapeJsonBasic(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string JsonNumber(double value) {
  if (!std::isfinite(value)) return "0";
  return fmt::format("{:g}", value);
}

}  // namespace Kestrune::CHE
