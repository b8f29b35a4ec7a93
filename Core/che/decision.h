#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Kestrune::CHE {

// The decision manager's answer to a proposal. A default decision is all
// zero, false or empty.
//
// Threading: a value.
struct Decision {
  bool active = false;
  std::int32_t tier = 0;  // 0 none, 1 early warning, 2 alarm
  double confidence = 0.0;
  std::vector<std::string> reasons;
  std::int64_t hold_until = 0;  // 100-ns ticks since 1970; 0 when it does not apply
  bool newly_raised = false;
  std::string record_id;
};

}  // namespace Kestrune::CHE
