/*
 * Builds the Markdown report: a header with five columns per alarm level, one row per series, a
 * totals row, an anomaly-free row, then the timings. Absent figures print as "n/a". The median
 * delay of each file is computed here from its delays, while the totals carry their own median.
 */
#include "tools/nab-eval/report_table.h"

#include <fmt/format.h>

#include <optional>

namespace kestrune::nab_eval {
namespace {

std::string Cell(const std::optional<double>& value, int decimals) {
  // The decimals are a nested format argument, so Cell(0.12345, 3) gives "0.123" and a delay of
  // 12.6 with 0 decimals gives "13".
  return value ? fmt::format("{:.{}f}", *value, decimals) : "n/a";
}

struct LevelCells {
  std::optional<double> recall;
  std::optional<double> precision;
  std::optional<double> false_alarms_per_day;
  std::optional<double> median_delay;
  std::optional<double> nab_score;
};

std::string Cells(const LevelCells& c) {
  return fmt::format(" {} | {} | {} | {} | {} |", Cell(c.recall, 3), Cell(c.precision, 3),
                     Cell(c.false_alarms_per_day, 2), Cell(c.median_delay, 0), Cell(c.nab_score, 1));
}

}  // namespace

std::string ReportTable(const RunReport& report) {
  std::string text = fmt::format("Detector {}, seed {}\n\n", report.detector, report.seed);
  text += "| file | points | windows |";
  std::string rule = "|---|---:|---:|";
  for (AlarmLevel level : kAlarmLevels) {
    const std::string_view name = AlarmLevelName(level);
    text += fmt::format(" recall {0} | precision {0} | FA/day {0} | delay {0} (min) | NAB {0} |", name);
    rule += "---:|---:|---:|---:|---:|";
  }
  text += "\n" + rule + "\n";
  for (const SeriesFigures& file : report.files) {
    text += fmt::format("| {} | {} | {} |", file.file, file.points, file.windows);
    for (AlarmLevel level : kAlarmLevels) {
      const LevelFigures& f = file.at(level);
      text += Cells({f.recall, f.precision, f.false_alarms_per_day, Median(f.delays_minutes), f.nab_score});
    }
    text += "\n";
  }
  // The file and window counts come from the above_50 totals alone and are printed once for the
  // row, not once per level.
  const LevelTotals& first = report.totals.at(AlarmLevel::above_50);
  text += fmt::format("| total ({} files) | | {} |", first.files, first.windows);
  for (AlarmLevel level : kAlarmLevels) {
    const LevelTotals& t = report.totals.at(level);
    text += Cells({t.recall, t.precision, t.false_alarms_per_day, t.median_delay_minutes, t.nab_score});
  }
  text += "\n";
  text += fmt::format("| anomaly-free ({} files) | | |", report.totals.free_at(AlarmLevel::above_50).files);
  for (AlarmLevel level : kAlarmLevels) {
    // Each level fills its five cells with only the false-alarm rate, in the third cell, which
    // lines up with the FA/day column above.
    text += fmt::format(" | | {} | | |", Cell(report.totals.free_at(level).false_alarms_per_day, 2));
  }
  text += "\n\n";
  text += fmt::format("Wall time: {:.1f} s, CPU time: {:.1f} s\n", report.wall_seconds, report.cpu_seconds);
  return text;
}

}  // namespace kestrune::nab_eval
