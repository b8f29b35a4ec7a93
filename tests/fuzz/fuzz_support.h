#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string_view>

// A broken invariant in a fuzz target: print where and abort, so libFuzzer
// keeps the input as a crash and the corpus replay fails on it.
#define KESTRUNE_FUZZ_CHECK(condition)                                              \
  do {                                                                             \
    if (!(condition)) {                                                            \
      std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__,    \
                   #condition);                                                    \
      std::abort();                                                                \
    }                                                                              \
  } while (false)

namespace kestrune::fuzz {

// Inputs that carry several texts separate them with NUL bytes: the text up
// to the next NUL (all of it without one), which is then dropped from
// `input` with its NUL.
inline std::string_view NextPart(std::string_view& input) {
  const std::size_t nul = input.find('\0');
  const std::string_view part = input.substr(0, nul);
  input = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  return part;
}

}  // namespace kestrune::fuzz
