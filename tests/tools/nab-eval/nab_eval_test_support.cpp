/*
 * Builds series and value lists in memory for the nab-eval tests. MakeSeries gives point i the
 * stamp of SecondsOfPoint(i) as UTC text, and turns each inclusive index pair into a window
 * running from the first point's seconds to the last point's.
 */
#include "tests/tools/nab-eval/nab_eval_test_support.h"

#include <ctime>

namespace kestrune::nab_eval::testing {

Series MakeSeries(const std::vector<double>& values,
                  const std::vector<std::pair<std::size_t, std::size_t>>& windows, std::string file) {
  Series series;
  series.file = std::move(file);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::time_t seconds = SecondsOfPoint(i);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &utc);
    // value_text comes from std::to_string, so 5.0 becomes "5.000000" rather than the text a CSV
    // would hold.
    series.points.push_back({stamp, SecondsOfPoint(i), std::to_string(values[i]), values[i]});
  }
  for (const auto& [first, last] : windows) {
    series.windows.push_back({SecondsOfPoint(first), SecondsOfPoint(last)});
  }
  return series;
}

std::vector<double> Spikes(std::size_t count, const std::vector<std::size_t>& at, double high,
                           double low) {
  // Starts with every value at `low`, then sets `high` at each index in `at`.
  std::vector<double> values(count, low);
  for (const std::size_t i : at) values[i] = high;
  return values;
}

}  // namespace kestrune::nab_eval::testing
