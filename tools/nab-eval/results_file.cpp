/*
 * Renders one series and its scores as the benchmark's results CSV, labelling a point 1 when its
 * stamp lies inside any window, both ends inclusive.
 */
#include "tools/nab-eval/results_file.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace kestrune::nab_eval {

std::string ResultsScoreText(double score) {
  std::array<char, 64> buffer{};
  // to_chars without a format gives the shortest text that reads back to the same double, so a
  // score of 75 becomes "0.75".
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), score / 100.0);
  return std::string(buffer.data(), result.ptr);
}

std::string ResultsFileText(const Series& series, const std::vector<double>& scores) {
  std::string text = "timestamp,value,anomaly_score,label\n";
  for (std::size_t i = 0; i < series.points.size(); ++i) {
    const SeriesPoint& point = series.points[i];
    const bool labelled = std::any_of(series.windows.begin(), series.windows.end(), [&](const LabelWindow& w) {
      return w.start_seconds <= point.seconds && point.seconds <= w.end_seconds;
    });
    text += point.stamp;
    text += ',';
    text += point.value_text;
    text += ',';
    // A point without a score is written as 0.
    text += ResultsScoreText(i < scores.size() ? scores[i] : 0.0);
    text += labelled ? ",1\n" : ",0\n";
  }
  return text;
}

}  // namespace kestrune::nab_eval
