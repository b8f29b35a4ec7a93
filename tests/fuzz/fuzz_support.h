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

// For targets that parse with Debian's libjsoncpp, which is built without
// frame pointers. ASan records the stack of every allocation and free with
// its frame-pointer unwinder; past the jsoncpp function that called
// operator new it follows whatever that library keeps in %rbp and takes
// stack words for return addresses. Those words change with the input, so
// nearly every execution stored new "stacks" in the sanitizer's stack
// depot, which is never freed: a fuzzer grew by about 2 KB per execution up
// to its memory limit while the live heap stayed near 25 MB. Two frames
// (operator new and its caller, read from the runtime's own frame) are
// always real. Only the allocation and free stacks in a report get shorter,
// and only in the libFuzzer binary; the replay test prints them in full for
// any input saved. Options given in ASAN_OPTIONS still win. Use once, at
// file scope, in the target's source.
#ifdef KESTRUNE_LIBFUZZER_BINARY
#define KESTRUNE_FUZZ_SHORT_ALLOCATION_STACKS()                                    \
  extern "C" __attribute__((no_sanitize("address", "undefined"))) const char*     \
  __asan_default_options() {                                                       \
    return "malloc_context_size=2";                                                \
  }
#else
#define KESTRUNE_FUZZ_SHORT_ALLOCATION_STACKS()
#endif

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
