#pragma once

#include <string>
#include <vector>

#include "tools/nab-eval/data_set.h"

namespace kestrune::nab_eval {

// The benchmark's results file of one series: the header
// "timestamp,value,anomaly_score,label" and one row per point with the stamp
// and value as read, the score / 100 in shortest round-trip form, and label
// 1 inside a label window (any, counted or not), else 0.
//
// Threading: pure function.
std::string ResultsFileText(const Series& series, const std::vector<double>& scores);

// The score / 100 as the results file writes it.
std::string ResultsScoreText(double score);

}  // namespace kestrune::nab_eval
