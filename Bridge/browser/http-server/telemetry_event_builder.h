#pragma once

#include <cstdint>
#include <string>

#include "telemetry.pb.h"

namespace kestrune::service {

// The "sensors" member of the live telemetry event: one compact JSON object
// (no white space) whose content follows the view the user interface shows.
// The dashboard (view 0) gets a small summary of every component; a detail
// view (1 cpu, 2 gpu, 3 memory, 4 network, 5 disk, 6 motherboard) gets its
// own component in full and little else; any other view only the first
// network adapter. Zero and empty values are left out as each member's rule
// says, numbers that are not finite are written as 0, and every text is
// escaped as a JSON string (member names of "dataSources" too).
//
// Threading: pure function of its arguments.
std::string BuildTelemetrySseJson(std::int32_t view, const kestrune::TelemetrySnapshot& snapshot);

}  // namespace kestrune::service
