#include "tools/nab-eval/series_metrics.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

namespace kestrune::nab_eval {
namespace {

constexpr std::size_t kMaxProbationPoints = 750;
constexpr double kProbationShare = 0.15;
constexpr double kDaySeconds = 86400.0;
constexpr double kSecondsPerMinute = 60.0;
constexpr double kSigmoidCutoff = 3.0;

// A counted window with the points whose stamps it holds, by index in file
// order. A clock set back can bring the series through a window twice, so
// its points need not follow one another.
struct CoveredWindow {
  LabelWindow window;
  std::vector<std::size_t> points;  // ascending

  std::size_t Width() const { return points.size(); }
  bool Covers(std::size_t index) const { return std::binary_search(points.begin(), points.end(), index); }
  bool Contains(std::int64_t seconds) const {
    return window.start_seconds <= seconds && seconds <= window.end_seconds;
  }
  // The window's points from `index` on.
  std::size_t PointsFrom(std::size_t index) const {
    return static_cast<std::size_t>(points.end() - std::lower_bound(points.begin(), points.end(), index));
  }
  // The window's last point before `index`, if any.
  std::optional<std::size_t> LastPointBefore(std::size_t index) const {
    const auto after = std::lower_bound(points.begin(), points.end(), index);
    if (after == points.begin()) return std::nullopt;
    return *(after - 1);
  }
};

CoveredWindow Cover(const LabelWindow& window, const std::vector<SeriesPoint>& points) {
  CoveredWindow covered{window, {}};
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (covered.Contains(points[i].seconds)) covered.points.push_back(i);
  }
  return covered;
}

// The time the stamps ran forward from point `from` to the last point, in
// days; a stamp that goes back adds nothing, so a clock set back neither
// shortens the file nor makes its days negative.
double ForwardDays(const std::vector<SeriesPoint>& points, std::size_t from) {
  std::int64_t seconds = 0;
  for (std::size_t i = from + 1; i < points.size(); ++i) {
    seconds += std::max<std::int64_t>(0, points[i].seconds - points[i - 1].seconds);
  }
  return static_cast<double>(seconds) / kDaySeconds;
}

// Raises, detections and delays of one level (the scores already read at
// the level as `at`).
void CountRaises(const std::vector<SeriesPoint>& points, const std::vector<bool>& at,
                 std::size_t probation, const std::vector<CoveredWindow>& windows, double days,
                 LevelFigures& figures) {
  std::vector<std::optional<std::int64_t>> first_raise(windows.size());
  for (std::size_t i = probation; i < points.size(); ++i) {
    if (!at[i] || (i > 0 && at[i - 1])) continue;
    ++figures.raises;
    bool inside = false;
    for (std::size_t k = 0; k < windows.size(); ++k) {
      if (!windows[k].Contains(points[i].seconds)) continue;
      inside = true;
      if (!first_raise[k]) first_raise[k] = points[i].seconds;
    }
    if (!inside) ++figures.false_raises;
  }
  for (std::size_t k = 0; k < windows.size(); ++k) {
    if (!first_raise[k]) continue;
    ++figures.detected;
    figures.delays_minutes.push_back(
        static_cast<double>(*first_raise[k] - windows[k].window.start_seconds) / kSecondsPerMinute);
  }
  figures.recall = Ratio(figures.detected, static_cast<double>(windows.size()));
  // A file without a counted window is read for its false alarms only.
  if (!windows.empty()) {
    figures.precision = Ratio(figures.detected, figures.detected + figures.false_raises);
  }
  figures.false_alarms_per_day = Ratio(figures.false_raises, days);
}

// The standard-profile score: every point from the probation's end on that
// is at the level is a detection. `windows` are sorted by start. A
// detection's place in its window counts the window's points, so a window
// split by a clock set back still weighs its points as one.
void ScoreLikeNab(const std::vector<bool>& at, std::size_t probation,
                  const std::vector<CoveredWindow>& windows, LevelFigures& figures) {
  double raw = 0.0;
  for (const CoveredWindow& w : windows) {
    const auto detection = std::find_if(w.points.begin(), w.points.end(),
                                        [&](std::size_t i) { return i >= probation && at[i]; });
    if (detection != w.points.end()) {
      const double position =
          -static_cast<double>(w.PointsFrom(*detection)) / static_cast<double>(w.Width());
      raw += kNabTruePositiveWeight * NabSigmoid(position);
    } else {
      raw -= kNabFalseNegativeWeight;
    }
  }
  for (std::size_t i = probation; i < at.size(); ++i) {
    if (!at[i]) continue;
    const bool inside = std::any_of(windows.begin(), windows.end(),
                                    [i](const CoveredWindow& w) { return w.Covers(i); });
    if (inside) continue;
    // The nearest window point before this one, and its window.
    const CoveredWindow* earlier = nullptr;
    std::size_t earlier_end = 0;
    for (const CoveredWindow& w : windows) {
      const std::optional<std::size_t> end = w.LastPointBefore(i);
      if (end && (!earlier || *end > earlier_end)) {
        earlier = &w;
        earlier_end = *end;
      }
    }
    if (!earlier || earlier->Width() == 1) {
      raw -= kNabFalsePositiveWeight;
    } else {
      const double position = static_cast<double>(i - earlier_end) /
                              static_cast<double>(earlier->Width() - 1);
      raw += kNabFalsePositiveWeight * NabSigmoid(position);
    }
  }
  const double count = static_cast<double>(windows.size());
  figures.nab_raw = raw;
  figures.nab_null = -kNabFalseNegativeWeight * count;
  figures.nab_perfect = kNabTruePositiveWeight * NabSigmoid(-1.0) * count;
  if (!windows.empty()) {
    figures.nab_score = 100.0 * (raw - figures.nab_null) / (figures.nab_perfect - figures.nab_null);
  }
}

}  // namespace

std::string_view AlarmLevelName(AlarmLevel level) {
  return level == AlarmLevel::above_50 ? "50" : "100";
}

bool IsAtLevel(double score, AlarmLevel level) {
  return level == AlarmLevel::above_50 ? score > 50.0 : score >= 100.0;
}

std::size_t ProbationPoints(std::size_t points) {
  const auto share = static_cast<std::size_t>(std::floor(kProbationShare * static_cast<double>(points)));
  return std::min(share, kMaxProbationPoints);
}

double NabSigmoid(double y) {
  if (y > kSigmoidCutoff) return -1.0;
  return 2.0 / (1.0 + std::exp(5.0 * y)) - 1.0;
}

std::optional<double> Ratio(double numerator, double denominator) {
  if (denominator == 0.0) return std::nullopt;
  return numerator / denominator;
}

std::optional<double> Median(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  if (values.size() % 2 == 1) return values[middle];
  return (values[middle - 1] + values[middle]) / 2.0;
}

std::optional<double> Mean(const std::vector<double>& values) {
  if (values.empty()) return std::nullopt;
  return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

SeriesFigures EvaluateSeries(const Series& series, const std::vector<double>& scores) {
  const std::vector<SeriesPoint>& points = series.points;
  SeriesFigures figures;
  figures.file = series.file;
  figures.points = points.size();
  figures.probation_points = ProbationPoints(points.size());
  const std::size_t probation = figures.probation_points;
  const bool has_scored_points = probation < points.size();
  figures.stamps_back = series.stamps_back;
  if (has_scored_points) figures.days = ForwardDays(points, probation);

  std::vector<CoveredWindow> counted;
  for (const LabelWindow& window : series.windows) {
    CoveredWindow covered = Cover(window, points);
    // A window of stamps before the probation's end still counts when a
    // clock set back brought a scored point into it.
    const bool scored = has_scored_points && (window.end_seconds >= points[probation].seconds ||
                                              covered.PointsFrom(probation) > 0);
    if (scored) {
      counted.push_back(std::move(covered));
    } else {
      ++figures.excluded_windows;
    }
  }
  figures.windows = static_cast<int>(counted.size());
  std::vector<CoveredWindow> by_start = counted;
  std::stable_sort(by_start.begin(), by_start.end(), [](const CoveredWindow& a, const CoveredWindow& b) {
    return a.window.start_seconds < b.window.start_seconds;
  });

  for (AlarmLevel level : kAlarmLevels) {
    std::vector<bool> at(points.size());
    for (std::size_t i = 0; i < points.size() && i < scores.size(); ++i) at[i] = IsAtLevel(scores[i], level);
    LevelFigures& out = figures.levels[static_cast<std::size_t>(level)];
    CountRaises(points, at, probation, counted, figures.days, out);
    ScoreLikeNab(at, probation, by_start, out);
  }
  return figures;
}

}  // namespace kestrune::nab_eval
