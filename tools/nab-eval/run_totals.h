#pragma once

#include <array>
#include <optional>
#include <vector>

#include "tools/nab-eval/series_metrics.h"

namespace kestrune::nab_eval {

// Totals of one level over the files with at least one counted window.
struct LevelTotals {
  int files = 0;
  int windows = 0;
  int detected = 0;
  int false_raises = 0;
  double days = 0.0;
  std::optional<double> recall;
  std::optional<double> precision;
  std::optional<double> false_alarms_per_day;
  std::optional<double> median_delay_minutes;
  std::optional<double> mean_delay_minutes;
  // Over every file, anomaly-free ones included: raw, null and perfect are
  // summed before normalising.
  std::optional<double> nab_score;
};

// The files without a counted window, at one level.
struct AnomalyFreeTotals {
  int files = 0;
  int false_raises = 0;
  double days = 0.0;
  std::optional<double> false_alarms_per_day;
};

struct RunTotals {
  std::array<LevelTotals, 2> levels;             // in kAlarmLevels order
  std::array<AnomalyFreeTotals, 2> anomaly_free;  // in kAlarmLevels order

  const LevelTotals& at(AlarmLevel level) const { return levels[static_cast<std::size_t>(level)]; }
  const AnomalyFreeTotals& free_at(AlarmLevel level) const {
    return anomaly_free[static_cast<std::size_t>(level)];
  }
};

RunTotals SumUp(const std::vector<SeriesFigures>& files);

}  // namespace kestrune::nab_eval
