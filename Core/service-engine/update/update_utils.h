#pragma once

#include <string>
#include <string_view>

namespace Kestrune {

// Text conversions of the update code, also used by the HTTP server's
// first-run form. Wide text is UTF-16 here, as the update registry and the
// first-run length rule count it. Empty input gives empty output, and so
// does input that does not convert (ill-formed UTF-8, unpaired surrogates).
//
// Threading: pure functions.
std::u16string Utf8ToWide(std::string_view utf8);
std::string WideToUtf8(std::u16string_view wide);

}  // namespace Kestrune
