#pragma once

#include <string>
#include <string_view>

namespace kestrune::platform {

// ASCII-only case mapping for sensor, board and chip names (locale-free, so
// a result never depends on the environment's locale; multibyte text is left
// as it is, byte for byte). Safe from any thread.
inline std::string ToLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

inline std::string ToUpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace kestrune::platform
