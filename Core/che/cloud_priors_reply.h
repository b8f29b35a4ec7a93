#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Reading a priors answer into its effects. Needs only jsoncpp, so the reply
// fuzzer compiles it alone.
namespace Kestrune::CHE {

// One threshold prior as the threshold manager takes it.
struct PriorsThreshold {
  std::string component;
  std::string metric;
  std::int32_t state = 0;  // activity state 0..3
  double warn = 0.0;
  double crit = 0.0;
  std::int32_t n = 0;
};

using PriorsThresholdSink = std::function<void(const PriorsThreshold&)>;
using PriorsKnownProcessSink = std::function<void(
    std::int32_t ttl_s, const std::unordered_map<std::int32_t, std::vector<std::string>>& lists)>;

// Parses `body`; false when it does not parse or is not an object (nothing
// applied). Otherwise hands every threshold to `apply_threshold` in order,
// then the known-process lists (names merged, case kept) to `set_known`, and
// answers true. A non-numeric "ttl_s", "warn", "crit" or "n" throws
// Json::LogicError; thresholds handed over before it stay applied and
// `set_known` is not called.
//
// Threading: a free function without shared state.
bool ApplyCloudPriorsBody(std::string_view body, const PriorsThresholdSink& apply_threshold,
                          const PriorsKnownProcessSink& set_known);

}  // namespace Kestrune::CHE
