#pragma once

#include <cstdint>
#include <string>

namespace Kestrune::CHE::V3 {

// One weighted connection from `sourceId` to `targetId`. A synapse with
// `retention` of 0.1 or more is never pruned; the aux members are stored and
// restored only.
//
// Threading: a plain record owned by its network and guarded by its mutex.
struct Synapse {
  std::string id;
  std::string sourceId;
  std::string targetId;
  double weight = 0.0;
  double auxFactor = 1.0;
  double retention = 0.0;
  std::int32_t stepMark = 0;
  std::int32_t useCount = 0;  // forward passes that used it since the last reset
  std::int64_t auxValue = 0;
};

}  // namespace Kestrune::CHE::V3
