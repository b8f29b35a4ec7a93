#include "Core/che/cloud_advice_answer.h"

#include <cmath>
#include <limits>

#include "Core/che/cloud_text.h"

namespace Kestrune::CHE {
namespace {

// The server picks the time to live; a run of digits of any length must
// not reach an out-of-range conversion, so it is held to what the cache
// can add to a steady time point.
std::int32_t AdviceTtlSeconds(std::string_view body) {
  double ttl = 0.0;
  if (!ExtractJsonNumber(body, "cache_ttl_s", ttl) || !std::isfinite(ttl)) {
    return kDefaultAdviceTtlSeconds;
  }
  const double whole = std::trunc(ttl);
  constexpr double kLowest = std::numeric_limits<std::int32_t>::min();
  constexpr double kHighest = std::numeric_limits<std::int32_t>::max();
  if (whole <= kLowest) return std::numeric_limits<std::int32_t>::min();
  if (whole >= kHighest) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(whole);
}

double AdviceNumberOrZero(std::string_view body, std::string_view name) {
  double value = 0.0;
  return ExtractJsonNumber(body, name, value) ? value : 0.0;
}

}  // namespace

AdviceAnswer ReadAdviceAnswer(std::string_view body) {
  AdviceAnswer answer;
  answer.has_en = ExtractJsonString(body, "recommended_action_en", answer.recommended_action_en);
  answer.has_el = ExtractJsonString(body, "recommended_action_el", answer.recommended_action_el);
  if (!answer.has_en) answer.recommended_action_en.clear();
  if (!answer.has_el) answer.recommended_action_el.clear();
  answer.ttl_s = AdviceTtlSeconds(body);
  answer.warn = AdviceNumberOrZero(body, "warn");
  // Tuned thresholds are an object of their own; a top-level "crit" of an
  // answer without one is not a threshold the cloud tuned.
  if (body.find("\"tuned_thresholds\"") != std::string_view::npos) {
    answer.crit = AdviceNumberOrZero(body, "crit");
  }
  return answer;
}

}  // namespace Kestrune::CHE
