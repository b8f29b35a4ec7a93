#pragma once

namespace Kestrune::CHE {

// Entry point of the intelligent bottleneck analysis; it holds nothing the
// engine reads.
//
// Threading: stateless.
class BottleneckAnalyzer {
 public:
  BottleneckAnalyzer() = default;
};

}  // namespace Kestrune::CHE
