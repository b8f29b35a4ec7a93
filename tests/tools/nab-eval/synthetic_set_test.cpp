#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tools/nab-eval/data_set.h"

namespace kestrune::nab_eval {
namespace {

using kestrune::testing::ReadFile;
using kestrune::testing::TempDir;

constexpr std::int64_t kCadence = 300;
constexpr int kPointsPerDay = 288;

// Every file of a generated folder by its path below it.
std::map<std::string, std::string> FolderBytes(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files[entry.path().lexically_relative(dir).string()] = ReadFile(entry.path());
  }
  return files;
}

DataSet GenerateAndRead(const std::filesystem::path& dir, std::uint64_t seed, int days) {
  const std::optional<std::string> error = GenerateSyntheticSet(dir, seed, days);
  EXPECT_FALSE(error.has_value()) << *error;
  std::variant<DataSet, InputError> read = ReadDataSet(dir);
  if (auto* input_error = std::get_if<InputError>(&read)) {
    ADD_FAILURE() << input_error->ToString();
    return {};
  }
  return std::get<DataSet>(std::move(read));
}

// The kind is the first word of the series' name: "synthetic/spike_1_cpu_percent.csv" -> "spike".
std::string KindOf(const Series& series) {
  const std::string name = series.file.substr(series.file.find('/') + 1);
  return name.substr(0, name.find('_'));
}

std::size_t PointAt(const Series& series, std::int64_t seconds) {
  const auto it = std::lower_bound(series.points.begin(), series.points.end(), seconds,
                                   [](const SeriesPoint& point, std::int64_t s) { return point.seconds < s; });
  return static_cast<std::size_t>(it - series.points.begin());
}

TEST(SyntheticSetTest, SameSeedGivesTheSameBytesAndAnotherSeedOtherBytes) {
  TempDir first, second, other;
  ASSERT_FALSE(GenerateSyntheticSet(first.path(), 7, 3));
  ASSERT_FALSE(GenerateSyntheticSet(second.path(), 7, 3));
  ASSERT_FALSE(GenerateSyntheticSet(other.path(), 8, 3));

  const auto first_bytes = FolderBytes(first.path());
  EXPECT_EQ(first_bytes.size(), 16u);  // 15 series and the windows file
  EXPECT_EQ(first_bytes, FolderBytes(second.path()));
  const auto other_bytes = FolderBytes(other.path());
  for (const auto& [file, bytes] : other_bytes) {
    if (file.find("flat") != std::string::npos) continue;  // one drawn level; two seeds may meet
    EXPECT_NE(bytes, first_bytes.at(file)) << file;
  }
}

TEST(SyntheticSetTest, SeriesHaveTheLayoutAndTheNamedShapes) {
  TempDir dir;
  const DataSet set = GenerateAndRead(dir.path(), 1, 14);
  ASSERT_EQ(set.series.size(), 15u);
  std::map<std::string, int> files_per_kind;
  for (const Series& series : set.series) {
    SCOPED_TRACE(series.file);
    ++files_per_kind[KindOf(series)];
    EXPECT_EQ(series.file.rfind("synthetic/", 0), 0u);
    ASSERT_EQ(series.points.size(), 14u * kPointsPerDay);
    EXPECT_EQ(series.points.front().stamp, "2025-03-03 00:00:00");
    for (std::size_t i = 1; i < series.points.size(); ++i) {
      ASSERT_EQ(series.points[i].seconds - series.points[i - 1].seconds, kCadence);
    }
    const bool percent = series.file.ends_with("_percent.csv");
    const double max = std::max_element(series.points.begin(), series.points.end(), [](auto& a, auto& b) {
                         return a.value < b.value;
                       })->value;
    if (percent) {
      EXPECT_LE(max, 100.0);
      EXPECT_EQ(series.points[0].value_text.size() - series.points[0].value_text.find('.'), 3u);
    } else {
      EXPECT_GT(max, 1.0e6);  // bytes
      EXPECT_EQ(series.points[0].value_text.find('.'), std::string::npos);
    }
  }
  EXPECT_EQ(files_per_kind, (std::map<std::string, int>{{"drift", 4}, {"level", 4}, {"none", 3}, {"spike", 4}}));

  const auto find = [&](std::string_view name) {
    return *std::find_if(set.series.begin(), set.series.end(), [&](const Series& s) { return s.file == name; });
  };
  const Series flat = find("synthetic/none_flat_memory_percent.csv");
  for (const SeriesPoint& point : flat.points) ASSERT_EQ(point.value_text, flat.points[0].value_text);
  const Series daily = find("synthetic/none_daily_cpu_percent.csv");
  for (std::size_t i = kPointsPerDay; i < daily.points.size(); ++i) {
    ASSERT_EQ(daily.points[i].value_text, daily.points[i - kPointsPerDay].value_text) << i;
  }
  EXPECT_NE(daily.points[0].value_text, daily.points[kPointsPerDay / 2].value_text);
}

// Windows lie inside their series and after the probationary period, with
// the width rule; their count per kind is what fits in the series.
TEST(SyntheticSetTest, WindowsFollowTheRulesAndShorterSeriesDropWhatNoLongerFits) {
  struct Case {
    int days;
    std::map<std::string, int> windows_per_kind;  // over all files of the kind; -1: at most one per file
  };
  const Case cases[] = {
      {14, {{"spike", 12}, {"level", 4}, {"drift", 4}, {"none", 0}}},
      {2, {{"spike", 12}, {"level", 4}, {"drift", 4}, {"none", 0}}},
      // A shift holds at least a day, which no longer fits after the
      // probationary period; a drift fits when its ramp does.
      {1, {{"spike", 12}, {"level", 0}, {"drift", -1}, {"none", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.days);
    TempDir dir;
    const DataSet set = GenerateAndRead(dir.path(), 3, c.days);
    std::map<std::string, int> counts;
    for (const Series& series : set.series) {
      SCOPED_TRACE(series.file);
      const int n = static_cast<int>(series.points.size());
      const int probation = std::min(n * 15 / 100, 750);
      counts[KindOf(series)] += static_cast<int>(series.windows.size());
      if (KindOf(series) == "drift") {
        EXPECT_LE(series.windows.size(), 1u);
      }
      for (std::size_t w = 0; w < series.windows.size(); ++w) {
        const LabelWindow& window = series.windows[w];
        const std::size_t first = PointAt(series, window.start_seconds);
        const std::size_t last = PointAt(series, window.end_seconds);
        ASSERT_LT(last, series.points.size());
        EXPECT_EQ(series.points[first].seconds, window.start_seconds);
        EXPECT_EQ(series.points[last].seconds, window.end_seconds);
        EXPECT_GE(first, static_cast<std::size_t>(probation));
        EXPECT_EQ(static_cast<int>(last - first + 1), n / (10 * static_cast<int>(series.windows.size())));
        if (w > 0) {
          EXPECT_GT(window.start_seconds, series.windows[w - 1].end_seconds);
        }
      }
    }
    for (const auto& [kind, expected] : c.windows_per_kind) {
      if (expected >= 0) {
        EXPECT_EQ(counts[kind], expected) << kind;
      }
    }
  }
}

// The noise's standard deviation, from the median absolute difference of
// neighbouring points, which spikes and steps barely move.
double NoiseSigma(const Series& series) {
  std::vector<double> steps;
  for (std::size_t i = 1; i < series.points.size(); ++i) {
    steps.push_back(std::abs(series.points[i].value - series.points[i - 1].value));
  }
  std::nth_element(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2), steps.end());
  return steps[steps.size() / 2] / (0.6745 * std::sqrt(2.0));
}

// Sum of the points [from, to) over the sum of the same times of day on the
// last day before `onset`, so the daily cycle cancels.
double SameTimeRatio(const Series& series, std::size_t onset, std::size_t from, std::size_t to) {
  double after = 0.0, before = 0.0;
  for (std::size_t i = from; i < to; ++i) {
    after += series.points[i].value;
    before += series.points[i - kPointsPerDay * ((i - onset) / kPointsPerDay + 1)].value;
  }
  return after / before;
}

// The signal at each labelled onset is the anomaly of the file's kind.
TEST(SyntheticSetTest, AnomaliesStartAtTheirWindows) {
  TempDir dir;
  const DataSet set = GenerateAndRead(dir.path(), 2, 14);
  for (const Series& series : set.series) {
    SCOPED_TRACE(series.file);
    const std::string kind = KindOf(series);
    for (const LabelWindow& window : series.windows) {
      const std::size_t onset = PointAt(series, window.start_seconds);
      if (kind == "spike") {
        EXPECT_GT(series.points[onset].value - series.points[onset - 1].value, 2.0 * NoiseSigma(series));
      } else if (kind == "drift") {
        // Past the longest ramp (a day) the level holds 40 % up.
        EXPECT_NEAR(SameTimeRatio(series, onset, onset + kPointsPerDay, series.points.size()), 1.4, 0.12);
      } else {
        // A shift of 30-50 % over the day it holds at least; the odd files go up.
        const double ratio = SameTimeRatio(series, onset, onset, onset + kPointsPerDay);
        const bool up = series.file.find("level_1") != std::string::npos || series.file.find("level_3") != std::string::npos;
        EXPECT_GE(ratio, up ? 1.25 : 0.45);
        EXPECT_LE(ratio, up ? 1.55 : 0.75);
      }
    }
  }
}

TEST(SyntheticSetTest, RefusesDaysOutOfRangeAndReportsAFailedWrite) {
  TempDir dir;
  EXPECT_EQ(GenerateSyntheticSet(dir.path(), 1, 0), "days must be from 1 to 365");
  EXPECT_EQ(GenerateSyntheticSet(dir.path(), 1, 366), "days must be from 1 to 365");

  // A folder standing where the windows file goes.
  std::filesystem::create_directories(dir / "combined_windows.json");
  const std::optional<std::string> error = GenerateSyntheticSet(dir.path(), 1, 1);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->rfind("cannot write " + (dir / "combined_windows.json").string() + ": ", 0), 0u) << *error;
}

}  // namespace
}  // namespace kestrune::nab_eval
