#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>
#include <random>
#include <string_view>
#include <system_error>

#include "Core/platform/base/file_system.h"
#include "tools/nab-eval/data_set.h"
#include "tools/nab-eval/stamp.h"

namespace kestrune::nab_eval {
namespace {

// Layout of every series: 5-minute points from a fixed Monday midnight.
constexpr int kCadenceSeconds = 300;
constexpr int kPointsPerDay = 86'400 / kCadenceSeconds;
constexpr int kPointsPerWeek = 7 * kPointsPerDay;
constexpr std::int64_t kFirstStamp =
    std::chrono::sys_days{std::chrono::year{2025} / std::chrono::March / 3}.time_since_epoch().count() *
    std::int64_t{86'400};
constexpr int kMaxDays = 365;
constexpr std::string_view kCategory = "synthetic";
constexpr unsigned kFileMode = 0644;

// Anomalies.
constexpr int kSpikesPerFile = 3;
constexpr int kMaxSpikePoints = 3;
constexpr double kSpikeMinSigma = 6.0;
constexpr double kSpikeMaxSigma = 10.0;
constexpr double kShiftMinFraction = 0.30;
constexpr double kShiftMaxFraction = 0.50;
constexpr int kShiftMinPoints = kPointsPerDay;  // the shifted level holds at least a day
constexpr int kDriftMinPoints = 6 * 3600 / kCadenceSeconds;
constexpr int kDriftMaxPoints = 24 * 3600 / kCadenceSeconds;
constexpr double kDriftRise = 0.40;

enum class Kind { kSpike, kLevelShift, kDrift, kNone };
enum class Shape { kFull, kNoiseOnly, kDailyOnly, kFlat };

struct Unit {
  double base_min;
  double base_max;
  double cap;    // values are clipped to [0, cap]
  int decimals;  // of the printed value
};

constexpr Unit kPercent{20.0, 40.0, 100.0, 2};
constexpr Unit kNetBytes{2.0e6, 8.0e6, std::numeric_limits<double>::infinity(), 0};    // bytes per second
constexpr Unit kDiskBytes{2.0e8, 9.0e8, std::numeric_limits<double>::infinity(), 0};  // bytes per 5 minutes

struct SeriesLayout {
  std::string_view name;  // the kind is its first word
  Kind kind;
  Unit unit;
  Shape shape = Shape::kFull;
  int direction = 1;  // of a level shift: +1 up, -1 down
};

// In file order, which is also name order.
constexpr std::array kSeries{
    SeriesLayout{"drift_1_cpu_percent", Kind::kDrift, kPercent},
    SeriesLayout{"drift_2_memory_percent", Kind::kDrift, kPercent},
    SeriesLayout{"drift_3_net_bytes", Kind::kDrift, kNetBytes},
    SeriesLayout{"drift_4_disk_bytes", Kind::kDrift, kDiskBytes},
    SeriesLayout{"level_1_cpu_percent", Kind::kLevelShift, kPercent, Shape::kFull, 1},
    SeriesLayout{"level_2_memory_percent", Kind::kLevelShift, kPercent, Shape::kFull, -1},
    SeriesLayout{"level_3_net_bytes", Kind::kLevelShift, kNetBytes, Shape::kFull, 1},
    SeriesLayout{"level_4_disk_bytes", Kind::kLevelShift, kDiskBytes, Shape::kFull, -1},
    SeriesLayout{"none_daily_cpu_percent", Kind::kNone, kPercent, Shape::kDailyOnly},
    SeriesLayout{"none_flat_memory_percent", Kind::kNone, kPercent, Shape::kFlat},
    SeriesLayout{"none_noise_net_bytes", Kind::kNone, kNetBytes, Shape::kNoiseOnly},
    SeriesLayout{"spike_1_cpu_percent", Kind::kSpike, kPercent},
    SeriesLayout{"spike_2_memory_percent", Kind::kSpike, kPercent},
    SeriesLayout{"spike_3_net_bytes", Kind::kSpike, kNetBytes},
    SeriesLayout{"spike_4_disk_bytes", Kind::kSpike, kDiskBytes},
};

// Uniform and normal draws defined here rather than by the standard
// library's distributions, whose algorithms differ between libraries: the
// same seed must give the same bytes everywhere.
class Draws {
 public:
  explicit Draws(std::uint64_t seed) : engine_(seed) {}

  // [0, 1) with 53 random bits.
  double Uniform() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }
  double Between(double low, double high) { return low + (high - low) * Uniform(); }
  // An integer from `low` to `high`, both included.
  int Integer(int low, int high) { return low + static_cast<int>(Uniform() * (high - low + 1)); }
  // Standard normal (Box-Muller, one value per pair of draws).
  double Normal() {
    const double radius = std::sqrt(-2.0 * std::log(1.0 - Uniform()));
    return radius * std::cos(2.0 * std::numbers::pi * Uniform());
  }

 private:
  std::mt19937_64 engine_;
};

// Mixes the set's seed with a file's index, so every file has its own
// stream and adding a file never changes the others.
std::uint64_t FileSeed(std::uint64_t seed, std::size_t index) {
  std::uint64_t z = seed + 0x9E3779B97F4A7C15ULL * (index + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

struct Anomaly {
  Kind kind;
  double placement;  // where in its slot, 0 .. 1
  int spike_points = 0;
  std::array<double, kMaxSpikePoints> spike_sigmas{};
  double shift = 0.0;    // signed fraction of the signal
  int ramp_points = 0;   // of a drift
  int onset = 0;         // point index, once placed
};

// Points the anomaly needs after its onset: its own extent, and its label
// window, both inside its slot.
int NeededPoints(const Anomaly& anomaly, int window) {
  int extent = 0;
  switch (anomaly.kind) {
    case Kind::kSpike: extent = anomaly.spike_points; break;
    case Kind::kLevelShift: extent = kShiftMinPoints; break;
    case Kind::kDrift: extent = anomaly.ramp_points; break;
    case Kind::kNone: break;
  }
  return std::max(extent, window);
}

int ProbationPoints(int points) { return std::min(points * 15 / 100, 750); }
int WindowPoints(int points, int anomalies) { return points / (10 * anomalies); }

// Places the anomalies after the probationary period, each in its own
// equal slot so their windows never overlap. One that does not fit its slot
// is left out, and the rest are placed again with fewer, wider slots.
std::vector<Anomaly> Place(std::vector<Anomaly> anomalies, int points) {
  const int probation = ProbationPoints(points);
  for (;;) {
    if (anomalies.empty()) return anomalies;
    const int count = static_cast<int>(anomalies.size());
    const int slot = (points - probation) / count;
    const int window = WindowPoints(points, count);
    std::vector<Anomaly> fitting;
    for (int i = 0; i < count; ++i) {
      Anomaly anomaly = anomalies[static_cast<std::size_t>(i)];
      const int needed = NeededPoints(anomaly, window);
      if (needed > slot) continue;
      const int room = slot - needed + 1;
      anomaly.onset = probation + i * slot + std::min(room - 1, static_cast<int>(anomaly.placement * room));
      fitting.push_back(anomaly);
    }
    if (fitting.size() == anomalies.size()) return fitting;
    anomalies = std::move(fitting);
  }
}

std::vector<Anomaly> PlanAnomalies(const SeriesLayout& layout, Draws& draws) {
  std::vector<Anomaly> plan;
  const int count = layout.kind == Kind::kSpike ? kSpikesPerFile : layout.kind == Kind::kNone ? 0 : 1;
  for (int i = 0; i < count; ++i) {
    Anomaly anomaly{layout.kind, draws.Uniform()};
    switch (layout.kind) {
      case Kind::kSpike:
        anomaly.spike_points = draws.Integer(1, kMaxSpikePoints);
        for (double& sigmas : anomaly.spike_sigmas) sigmas = draws.Between(kSpikeMinSigma, kSpikeMaxSigma);
        break;
      case Kind::kLevelShift:
        anomaly.shift = layout.direction * draws.Between(kShiftMinFraction, kShiftMaxFraction);
        break;
      case Kind::kDrift:
        anomaly.ramp_points = draws.Integer(kDriftMinPoints, kDriftMaxPoints);
        break;
      case Kind::kNone: break;
    }
    plan.push_back(anomaly);
  }
  return plan;
}

struct GeneratedSeries {
  std::string csv;
  std::vector<std::pair<int, int>> windows;  // first and last point
};

GeneratedSeries Generate(const SeriesLayout& layout, std::uint64_t seed, int points) {
  Draws draws(seed);
  // Every parameter is drawn whatever the shape, so the streams stay aligned.
  const double base = draws.Between(layout.unit.base_min, layout.unit.base_max);
  double daily = draws.Between(0.15, 0.30);
  const double daily_phase = draws.Between(0.0, 2.0 * std::numbers::pi);
  double weekly = draws.Between(0.03, 0.06);
  const double weekly_phase = draws.Between(0.0, 2.0 * std::numbers::pi);
  double noise = draws.Between(0.02, 0.05) * base;
  switch (layout.shape) {
    case Shape::kFull: break;
    case Shape::kNoiseOnly: daily = weekly = 0.0; break;
    case Shape::kDailyOnly: weekly = noise = 0.0; break;
    case Shape::kFlat: daily = weekly = noise = 0.0; break;
  }
  const std::vector<Anomaly> anomalies = Place(PlanAnomalies(layout, draws), points);

  GeneratedSeries series;
  const int window = anomalies.empty() ? 0 : WindowPoints(points, static_cast<int>(anomalies.size()));
  for (const Anomaly& anomaly : anomalies) series.windows.emplace_back(anomaly.onset, anomaly.onset + window - 1);

  series.csv = "timestamp,value\n";
  for (int i = 0; i < points; ++i) {
    // Phases from the index modulo the period, so a daily cycle repeats to the bit.
    const double day_angle = 2.0 * std::numbers::pi * (i % kPointsPerDay) / kPointsPerDay;
    const double week_angle = 2.0 * std::numbers::pi * (i % kPointsPerWeek) / kPointsPerWeek;
    double value = base * (1.0 + daily * std::sin(day_angle + daily_phase) + weekly * std::sin(week_angle + weekly_phase));
    for (const Anomaly& anomaly : anomalies) {
      const int since = i - anomaly.onset;
      if (since < 0) continue;
      if (anomaly.kind == Kind::kLevelShift) value *= 1.0 + anomaly.shift;
      if (anomaly.kind == Kind::kDrift) {
        value *= 1.0 + kDriftRise * std::min(1.0, static_cast<double>(since + 1) / anomaly.ramp_points);
      }
    }
    if (noise > 0.0) value += noise * draws.Normal();
    for (const Anomaly& anomaly : anomalies) {
      const int since = i - anomaly.onset;
      if (anomaly.kind == Kind::kSpike && since >= 0 && since < anomaly.spike_points) {
        value += anomaly.spike_sigmas[static_cast<std::size_t>(since)] * noise;
      }
    }
    value = std::clamp(value, 0.0, layout.unit.cap);
    series.csv += fmt::format("{},{:.{}f}\n", FormatStamp(kFirstStamp + std::int64_t{i} * kCadenceSeconds), value,
                              layout.unit.decimals);
  }
  return series;
}

std::string WindowStamp(int point) {
  return FormatStamp(kFirstStamp + std::int64_t{point} * kCadenceSeconds) + ".000000";
}

std::optional<std::string> WriteFile(const std::filesystem::path& path, std::string_view content) {
  const int error_number = platform::ReplaceFileAtomically(path, content, kFileMode);
  if (error_number == 0) return std::nullopt;
  return "cannot write " + path.string() + ": " + platform::SystemErrorText(error_number);
}

}  // namespace

std::optional<std::string> GenerateSyntheticSet(const std::filesystem::path& dir, std::uint64_t seed, int days) {
  if (days < 1 || days > kMaxDays) return fmt::format("days must be from 1 to {}", kMaxDays);
  const int points = days * kPointsPerDay;
  const std::filesystem::path folder = dir / "data" / kCategory;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return "cannot create " + folder.string() + ": " + ec.message();

  std::string windows = "{";
  for (std::size_t index = 0; index < kSeries.size(); ++index) {
    const SeriesLayout& layout = kSeries[index];
    const GeneratedSeries series = Generate(layout, FileSeed(seed, index), points);
    const std::string file = fmt::format("{}.csv", layout.name);
    if (auto error = WriteFile(folder / file, series.csv)) return error;

    windows += fmt::format("{}\n \"{}/{}\": [", index == 0 ? "" : ",", kCategory, file);
    for (std::size_t w = 0; w < series.windows.size(); ++w) {
      windows += fmt::format("{}\n  [\n   \"{}\",\n   \"{}\"\n  ]", w == 0 ? "" : ",",
                             WindowStamp(series.windows[w].first), WindowStamp(series.windows[w].second));
    }
    windows += series.windows.empty() ? "]" : "\n ]";
  }
  windows += "\n}\n";
  return WriteFile(dir / "combined_windows.json", windows);
}

}  // namespace kestrune::nab_eval
