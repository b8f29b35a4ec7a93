/*
 * Stamps each default-constructed StateMetrics with the present wall-clock time in ticks.
 */
#include "Core/che/state_metrics.h"

#include <chrono>

#include "Core/platform/base/clock.h"

namespace Kestrune::CHE {

StateMetrics::StateMetrics()
    : timestamp(kestrune::platform::ToWallTicks(std::chrono::system_clock::now())) {}

}  // namespace Kestrune::CHE
