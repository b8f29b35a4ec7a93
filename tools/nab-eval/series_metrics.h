#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/nab-eval/data_set.h"

namespace kestrune::nab_eval {

// The two alarm levels a score is read at: "50" (above 50, the engine's
// LSTM signal) and "100" (the error reached the adaptive threshold).
enum class AlarmLevel { above_50, at_100 };
inline constexpr std::array<AlarmLevel, 2> kAlarmLevels = {AlarmLevel::above_50,
                                                          AlarmLevel::at_100};
std::string_view AlarmLevelName(AlarmLevel level);  // "50" or "100"
bool IsAtLevel(double score, AlarmLevel level);

// The benchmark's weights of its standard profile.
inline constexpr double kNabTruePositiveWeight = 1.0;
inline constexpr double kNabFalsePositiveWeight = 0.11;
inline constexpr double kNabFalseNegativeWeight = 1.0;

// The probationary period of a series of n points: min(floor(0.15 n), 750).
std::size_t ProbationPoints(std::size_t points);

// The benchmark's scaled sigmoid 2 / (1 + e^(5y)) - 1, and -1 above y = 3.
double NabSigmoid(double y);

// The figures of one series at one level.
struct LevelFigures {
  int raises = 0;        // rising edges from the probation's end on
  int detected = 0;      // counted windows with a raise inside
  int false_raises = 0;  // raises outside every window
  std::vector<double> delays_minutes;  // per detected window, in window order
  // Recall and precision are null for a file without a counted window.
  std::optional<double> recall;
  std::optional<double> precision;
  std::optional<double> false_alarms_per_day;
  // The NAB-style standard-profile score: its raw sum, the raw sum of a
  // detector that finds nothing, of one that finds every window at once,
  // and the normalised score (null without a counted window).
  double nab_raw = 0.0;
  double nab_null = 0.0;
  double nab_perfect = 0.0;
  std::optional<double> nab_score;
};

// The evaluation of one series.
struct SeriesFigures {
  std::string file;
  std::size_t points = 0;
  std::size_t probation_points = 0;
  double days = 0.0;  // from the probation's end to the last point
  int windows = 0;    // counted windows
  int excluded_windows = 0;  // windows ending before the probation's end
  std::size_t stamps_back = 0;  // points whose stamp is earlier than the one before
  std::array<LevelFigures, 2> levels;  // in kAlarmLevels order

  const LevelFigures& at(AlarmLevel level) const { return levels[static_cast<std::size_t>(level)]; }
};

// Reads the scores of a series (one per point, in file order) at both
// levels. A raise is a point at the level whose predecessor is not (the
// first point counts when it is); raises in the probationary period are
// ignored. A window holds the points whose stamps fall inside it (ends
// inclusive), wherever a clock set back put them in the file, and is
// detected by a raise among them; windows that end before the stamp of the
// first point after the probation, and hold no point from there on, are not
// counted. A file's days are the time its stamps ran forward from that
// point on: a step back adds nothing.
SeriesFigures EvaluateSeries(const Series& series, const std::vector<double>& scores);

// Median (the mean of the middle two for an even count) and mean; nothing
// for an empty list.
std::optional<double> Median(std::vector<double> values);
std::optional<double> Mean(const std::vector<double>& values);

// numerator / denominator, nothing when the denominator is 0.
std::optional<double> Ratio(double numerator, double denominator);

}  // namespace kestrune::nab_eval
