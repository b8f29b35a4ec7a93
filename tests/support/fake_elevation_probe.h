#pragma once

#include <atomic>

#include "Core/platform/base/elevation.h"

namespace kestrune::testing {

// An elevation probe with a settable answer.
//
// Threading: safe from any thread.
class FakeElevationProbe final : public platform::ElevationProbe {
 public:
  explicit FakeElevationProbe(bool elevated = false) : elevated_(elevated) {}
  void SetElevated(bool elevated) { elevated_ = elevated; }
  bool IsElevated() const override { return elevated_; }

 private:
  std::atomic<bool> elevated_;
};

}  // namespace kestrune::testing
