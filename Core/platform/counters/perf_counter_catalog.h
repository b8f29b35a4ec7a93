#pragma once

#include <span>
#include <vector>

#include "Core/platform/counters/perf_counter_source.h"

namespace kestrune::platform {

// Every counter a PerfCounterQuery can add: the tables of all counter
// families, searched in order. A new family defines its table in its own
// unit and appends it in perf_counter_catalog.cpp.
//
// Threading: immutable.
const std::vector<std::span<const PerfCounterDefinition>>& PerfCounterCatalog();

}  // namespace kestrune::platform
