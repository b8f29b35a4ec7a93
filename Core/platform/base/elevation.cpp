/*
 * Reports elevation as an effective uid of 0, through one static probe that IsElevated forwards
 * to.
 */
#include "Core/platform/base/elevation.h"

#include <unistd.h>

namespace kestrune::platform {
namespace {

class EffectiveUidProbe final : public ElevationProbe {
 public:
  bool IsElevated() const override { return ::geteuid() == 0; }
};

}  // namespace

const ElevationProbe& SystemElevationProbe() {
  static const EffectiveUidProbe probe;
  return probe;
}

bool IsElevated() { return SystemElevationProbe().IsElevated(); }

}  // namespace kestrune::platform
