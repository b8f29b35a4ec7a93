#pragma once

#include <string>
#include <string_view>

namespace kestrune::lhm_standin {

// ASCII-only case mapping for sensor names, types and labels (locale-free,
// so a reply never depends on the environment's locale).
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

}  // namespace kestrune::lhm_standin
