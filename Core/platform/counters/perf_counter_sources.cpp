/*
 * Keeps the query's host and collects every source it holds, in creation order.
 */
#include "Core/platform/counters/perf_counter_sources.h"

namespace kestrune::platform {

PerfCounterSources::PerfCounterSources(PerfCounterHost host) : host_(std::move(host)) {}

bool PerfCounterSources::CollectAll() {
  bool all = true;
  // Collect() is called before the && so one failed source never stops the later ones from
  // collecting.
  for (auto& [type, source] : sources_) all = source->Collect() && all;
  return all;
}

}  // namespace kestrune::platform
