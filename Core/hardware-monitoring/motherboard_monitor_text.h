#pragma once

// The substring test shared by the motherboard collector's sources (board
// and sensor names are compared byte by byte; case changes go through
// platform::ToUpperAscii and ToLowerAscii).

#include <string_view>

namespace kestrune::hardware::motherboard_text {

inline bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace kestrune::hardware::motherboard_text
