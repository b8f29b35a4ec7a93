/*
 * Joins every family's counter table into one list, built once on first call, which
 * AddEnglishCounter searches table by table.
 */
#include "Core/platform/counters/perf_counter_catalog.h"

#include "Core/platform/counters/processor_perf_counters.h"
#include "Core/platform/counters/system_perf_counters.h"

namespace kestrune::platform {

const std::vector<std::span<const PerfCounterDefinition>>& PerfCounterCatalog() {
  static const std::vector<std::span<const PerfCounterDefinition>> catalog = {
      ProcessorPerfCounterDefinitions(),
      SystemPerfCounterDefinitions(),
  };
  return catalog;
}

}  // namespace kestrune::platform
