#pragma once

namespace kestrune::platform {

// Answers whether the process runs with administrative rights. On Linux this
// is an effective uid of 0.
//
// Threading: implementations are safe to call from any thread.
class ElevationProbe {
 public:
  virtual ~ElevationProbe() = default;
  virtual bool IsElevated() const = 0;
};

// The probe backed by geteuid().
const ElevationProbe& SystemElevationProbe();

// Shorthand for SystemElevationProbe().IsElevated().
bool IsElevated();

}  // namespace kestrune::platform
