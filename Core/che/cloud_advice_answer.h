#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Reading the cloud's advice answer. The answer is searched as text, not
// parsed as a document, and needs only the standard library and the cloud
// text helpers, so the reply fuzzer compiles it alone.
namespace Kestrune::CHE {

// What an advice answer says. Texts that were not found are empty.
struct AdviceAnswer {
  std::string recommended_action_en;
  std::string recommended_action_el;
  bool has_en = false;
  bool has_el = false;
  // Whole seconds the answer may be reused: "cache_ttl_s" truncated and
  // held to the int32 range; 900 when absent, unreadable or not finite.
  std::int32_t ttl_s = 900;
  // The first "warn" anywhere in the text; 0 when absent.
  double warn = 0.0;
  // The first "crit", read only when the text names "tuned_thresholds";
  // otherwise 0.
  double crit = 0.0;

  bool HasAdvice() const { return has_en || has_el; }
};

// The default time to live of an answer, in seconds.
inline constexpr std::int32_t kDefaultAdviceTtlSeconds = 900;

// Reads the five members of an advice answer. Never throws for any input.
//
// Threading: a free function without shared state.
AdviceAnswer ReadAdviceAnswer(std::string_view body);

}  // namespace Kestrune::CHE
