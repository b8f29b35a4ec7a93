#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/nab-eval/run_totals.h"
#include "tools/nab-eval/series_metrics.h"

namespace kestrune::nab_eval {

// What a run found, for the summary document and the table.
struct RunReport {
  std::string detector;
  std::uint64_t seed = 0;
  double wall_seconds = 0.0;
  double cpu_seconds = 0.0;
  std::vector<SeriesFigures> files;  // in the windows file's order
  RunTotals totals;
};

// The run's JSON summary: detector, seed, wall_seconds, cpu_seconds, files
// (per file with its stamps that go back and both levels), totals and
// anomaly_free; ratios without a denominator are null.
//
// Threading: pure function.
std::string SummaryJson(const RunReport& report);

}  // namespace kestrune::nab_eval
