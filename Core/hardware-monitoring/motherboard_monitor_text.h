#pragma once

// Text tests shared by the motherboard collector's sources: ASCII case
// changes (board and sensor names are compared byte by byte, so multibyte
// text is left alone) and the substring test.

#include <string>
#include <string_view>

namespace kestrune::hardware::motherboard_text {

inline std::string Upper(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return result;
}

inline std::string Lower(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

inline bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace kestrune::hardware::motherboard_text
