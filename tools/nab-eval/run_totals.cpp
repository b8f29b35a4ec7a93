/*
 * Sums the per-file figures of a run into run totals, separately for each alarm level. Files with
 * at least one counted window feed the level totals, and files without one feed only the
 * anomaly-free false-alarm count and days. The NAB raw, null and perfect sums run over every file
 * and are normalised once at the end.
 */
#include "tools/nab-eval/run_totals.h"

namespace kestrune::nab_eval {

RunTotals SumUp(const std::vector<SeriesFigures>& files) {
  RunTotals totals;
  for (AlarmLevel level : kAlarmLevels) {
    const auto index = static_cast<std::size_t>(level);
    LevelTotals& sum = totals.levels[index];
    AnomalyFreeTotals& free = totals.anomaly_free[index];
    std::vector<double> delays;
    double raw = 0.0;
    double null_score = 0.0;
    double perfect = 0.0;
    for (const SeriesFigures& file : files) {
      const LevelFigures& figures = file.at(level);
      raw += figures.nab_raw;
      null_score += figures.nab_null;
      perfect += figures.nab_perfect;
      // The NAB sums above already took this file; with no counted window its null and perfect are
      // both 0, so only its raw sum moves the total.
      if (file.windows == 0) {
        ++free.files;
        free.false_raises += figures.false_raises;
        free.days += file.days;
        continue;
      }
      ++sum.files;
      sum.windows += file.windows;
      sum.detected += figures.detected;
      sum.false_raises += figures.false_raises;
      sum.days += file.days;
      delays.insert(delays.end(), figures.delays_minutes.begin(), figures.delays_minutes.end());
    }
    // Ratio returns nothing for a zero denominator, so with no file holding a window, recall,
    // precision and the daily rate stay null.
    sum.recall = Ratio(sum.detected, sum.windows);
    sum.precision = Ratio(sum.detected, sum.detected + sum.false_raises);
    sum.false_alarms_per_day = Ratio(sum.false_raises, sum.days);
    sum.median_delay_minutes = Median(delays);
    sum.mean_delay_minutes = Mean(delays);
    // Perfect equals null only when no file has a counted window, since both are then 0; the score
    // then stays null.
    if (perfect != null_score) sum.nab_score = 100.0 * (raw - null_score) / (perfect - null_score);
    free.false_alarms_per_day = Ratio(free.false_raises, free.days);
  }
  return totals;
}

}  // namespace kestrune::nab_eval
