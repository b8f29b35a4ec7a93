#pragma once

#include <mutex>

namespace Kestrune::CHE {

// Tells what the machine is doing (idle, working, gaming, ...). It detects
// nothing yet.
//
// Threading: mutex_ guards the detector's state.
class ActivityContextDetector {
 public:
  ActivityContextDetector() = default;
  ActivityContextDetector(const ActivityContextDetector&) = delete;
  ActivityContextDetector& operator=(const ActivityContextDetector&) = delete;

 private:
  mutable std::mutex mutex_;
};

}  // namespace Kestrune::CHE
