#pragma once

#include <string>
#include <string_view>

namespace kestrune::service {

// The longest company or user name the first-run form accepts, in UTF-16
// code units (a character from U+10000 counts two).
inline constexpr std::size_t kMaxIdentityUnits = 200;

// One value of the first-run form after normalisation: the text to store,
// or the reason it was rejected ("Empty value", "Value too long").
struct IdentityValue {
  std::string value;  // UTF-8
  std::string error;  // empty when accepted
};

// Trims white space at both ends and folds every inner run of it into one
// space, then checks the length. Text that is not valid UTF-8 counts as
// empty. White space is the fixed set U+0009-U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000
// (not the locale's idea of it).
//
// Threading: pure function.
IdentityValue NormalizeIdentityValue(std::string_view utf8);

}  // namespace kestrune::service
