#pragma once

namespace Kestrune::CHE {

// The local time of day and week of a sample. It holds no state.
//
// Threading: stateless.
class TimeContextProvider {
 public:
  TimeContextProvider() = default;
};

}  // namespace Kestrune::CHE
