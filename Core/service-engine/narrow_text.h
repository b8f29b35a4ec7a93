#pragma once

#include <string>
#include <string_view>

namespace kestrune::service {

// Wide text as UTF-8: empty in, empty out; text that does not convert (a
// surrogate, a value above U+10FFFF) also gives an empty text.
//
// Threading: pure function.
std::string NarrowToUtf8(std::wstring_view wide);

}  // namespace kestrune::service
