#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tools/nab-eval/data_set.h"

namespace kestrune::nab_eval::testing {

// 2014-04-01 00:00:00 UTC, the first stamp of the series built here.
inline constexpr std::int64_t kFirstSeconds = 1396310400;
inline constexpr std::int64_t kCadenceSeconds = 300;

inline std::int64_t SecondsOfPoint(std::size_t index) {
  return kFirstSeconds + static_cast<std::int64_t>(index) * kCadenceSeconds;
}

// A series of `values.size()` points at 5-minute cadence with windows given
// as inclusive point ranges.
Series MakeSeries(const std::vector<double>& values,
                  const std::vector<std::pair<std::size_t, std::size_t>>& windows,
                  std::string file = "test/series.csv");

// `count` points of `low`, with `high` at the given indexes.
std::vector<double> Spikes(std::size_t count, const std::vector<std::size_t>& at, double high,
                           double low = 0.0);

}  // namespace kestrune::nab_eval::testing
