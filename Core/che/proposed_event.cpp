/*
 * Stamps each default-built event with the current system time in ticks and builds its
 * colon-joined key.
 */
#include "Core/che/proposed_event.h"

#include <chrono>

#include "Core/platform/base/clock.h"

namespace Kestrune::CHE {

ProposedEvent::ProposedEvent()
    : timestamp(kestrune::platform::ToWallTicks(std::chrono::system_clock::now())) {}

std::string ProposedEvent::Key() const { return component + ":" + component_id + ":" + metric; }

}  // namespace Kestrune::CHE
