// Answers of the cloud functions service, which may come from anywhere the
// cloud host resolves to. The first byte picks the reader, the rest is the
// answer body:
//   0  the advice answer (texts, time to live, warn and crit);
//   1  the acknowledgement test of the uploads;
//   2  a priors answer read into its effects, through recording sinks.
// Invariants: no crash, no sanitizer report, no exception but jsoncpp's
// Json::LogicError from a priors member of the wrong kind. An advice text
// never holds a double quote and crit is read only beside
// "tuned_thresholds". A priors answer that is not read hands nothing over;
// the known-process lists go over once, after every threshold, and only
// when the whole answer was read, each name once per state.
#include <json/value.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Core/che/cloud_advice_answer.h"
#include "Core/che/cloud_priors_reply.h"
#include "Core/che/cloud_text.h"
#include "tests/fuzz/fuzz_support.h"

KESTRUNE_FUZZ_SHORT_ALLOCATION_STACKS()

namespace {

void FuzzAdviceAnswer(std::string_view body) {
  const Kestrune::CHE::AdviceAnswer answer = Kestrune::CHE::ReadAdviceAnswer(body);
  KESTRUNE_FUZZ_CHECK(answer.recommended_action_en.find('"') == std::string::npos);
  KESTRUNE_FUZZ_CHECK(answer.recommended_action_el.find('"') == std::string::npos);
  KESTRUNE_FUZZ_CHECK(answer.has_en || answer.recommended_action_en.empty());
  KESTRUNE_FUZZ_CHECK(answer.has_el || answer.recommended_action_el.empty());
  KESTRUNE_FUZZ_CHECK(std::isfinite(answer.warn) && std::isfinite(answer.crit));
  KESTRUNE_FUZZ_CHECK(answer.crit == 0.0 ||
                      body.find("\"tuned_thresholds\"") != std::string_view::npos);
}

void FuzzPriorsBody(std::string_view body) {
  std::size_t thresholds = 0;
  std::size_t known_calls = 0;
  bool known_after_thresholds = true;
  const auto apply = [&](const Kestrune::CHE::PriorsThreshold& prior) {
    ++thresholds;
    if (known_calls > 0) known_after_thresholds = false;
    KESTRUNE_FUZZ_CHECK(prior.state >= 0 && prior.state <= 3);
  };
  const auto set_known = [&](std::int32_t,
                             const std::unordered_map<std::int32_t, std::vector<std::string>>& lists) {
    ++known_calls;
    for (const auto& [state, names] : lists) {
      KESTRUNE_FUZZ_CHECK(state >= 0 && state <= 3);
      KESTRUNE_FUZZ_CHECK(!names.empty());
      std::vector<std::string> sorted = names;
      std::sort(sorted.begin(), sorted.end());
      KESTRUNE_FUZZ_CHECK(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end());
    }
  };
  bool read = false;
  try {
    read = Kestrune::CHE::ApplyCloudPriorsBody(body, apply, set_known);
  } catch (const Json::LogicError&) {
    KESTRUNE_FUZZ_CHECK(known_calls == 0);
    return;
  }
  KESTRUNE_FUZZ_CHECK(known_calls == (read ? 1u : 0u));
  KESTRUNE_FUZZ_CHECK(read || thresholds == 0);
  KESTRUNE_FUZZ_CHECK(known_after_thresholds);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      FuzzAdviceAnswer(body);
      break;
    case 1:
      (void)Kestrune::CHE::IsCloudAcknowledgement(body);
      break;
    default:
      FuzzPriorsBody(body);
      break;
  }
  return 0;
}
