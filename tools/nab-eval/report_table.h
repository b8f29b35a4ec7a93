#pragma once

#include <string>

#include "tools/nab-eval/summary_json.h"

namespace kestrune::nab_eval {

// The run as Markdown: one row per file, a totals row, a row for the
// anomaly-free files (false alarms per day only), with recall, precision,
// false alarms per day, median delay and the NAB-style score at both
// levels; then the wall and CPU time. "n/a" stands for a ratio without a
// denominator.
//
// Threading: pure function.
std::string ReportTable(const RunReport& report);

}  // namespace kestrune::nab_eval
