#pragma once

namespace Kestrune::CHE {

// Combines the models' signals on one record into one verdict. It holds
// nothing the engine reads.
//
// Threading: stateless.
class AnomalyCorrelator {
 public:
  AnomalyCorrelator() = default;
};

}  // namespace Kestrune::CHE
