#pragma once

#include <string_view>

namespace kestrune::service::testing {

// Whether `text` has exactly the shape of `pattern`, where "#" stands for
// one decimal digit, "~" for one lower-case hex digit and every other
// character for itself.
inline bool MatchesPattern(std::string_view text, std::string_view pattern) {
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char p = pattern[i];
    const bool digit = c >= '0' && c <= '9';
    if (p == '#') {
      if (!digit) return false;
    } else if (p == '~') {
      if (!digit && !(c >= 'a' && c <= 'f')) return false;
    } else if (c != p) {
      return false;
    }
  }
  return true;
}

}  // namespace kestrune::service::testing
