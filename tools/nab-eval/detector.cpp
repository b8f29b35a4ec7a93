/*
 * Turns detector names into kinds and back, gathers what a detector may know of a series before
 * its first point, and builds a fresh detector for one series. The setup from MakeSeriesSetup is
 * passed to MakeDetector, where only the LSTM detector reads it; the z-score detector ignores it.
 */
#include "tools/nab-eval/detector.h"

#include <algorithm>

#include "tools/nab-eval/lstm_detector.h"
#include "tools/nab-eval/series_metrics.h"
#include "tools/nab-eval/zscore_detector.h"

namespace kestrune::nab_eval {

std::optional<DetectorKind> ParseDetectorKind(std::string_view name) {
  if (name == "lstm") return DetectorKind::lstm;
  if (name == "zscore") return DetectorKind::zscore;
  return std::nullopt;
}

std::string_view DetectorName(DetectorKind kind) {
  return kind == DetectorKind::lstm ? "lstm" : "zscore";
}

SeriesSetup MakeSeriesSetup(const Series& series, std::uint64_t seed) {
  SeriesSetup setup;
  setup.file = series.file;
  setup.seed = seed;
  setup.probation_points = ProbationPoints(series.points.size());
  if (series.points.empty()) return setup;
  // A series with points but an empty probationary period takes its range from the first point
  // alone; the floor of 1 keeps the range given to minmax_element non-empty, so it never returns
  // the end iterator.
  const std::size_t count = std::max<std::size_t>(setup.probation_points, 1);
  const auto end = series.points.begin() + static_cast<std::ptrdiff_t>(count);
  const auto [low, high] = std::minmax_element(
      series.points.begin(), end,
      [](const SeriesPoint& a, const SeriesPoint& b) { return a.value < b.value; });
  setup.probation_min = low->value;
  setup.probation_max = high->value;
  return setup;
}

std::unique_ptr<Detector> MakeDetector(DetectorKind kind, const SeriesSetup& setup) {
  switch (kind) {
    case DetectorKind::lstm:
      return std::make_unique<LstmDetector>(setup);
    case DetectorKind::zscore:
      return std::make_unique<ZScoreDetector>();
  }
  return nullptr;
}

}  // namespace kestrune::nab_eval
