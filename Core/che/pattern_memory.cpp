/*
 * Learns when and how the machine is busy from a rolling history of samples. LearnFromMetrics
 * appends to the history and, once ten samples exist, runs two creation steps over all of it. One
 * adds temporal patterns for the current wall-clock hour, usage level or quarter-hour; the other
 * refreshes or adds an activity pattern by curve shape. UpdatePatterns never appends; it folds a
 * sample into every temporal pattern whose time fields match. Neither list ever shrinks here, and
 * each stops growing at 1000.
 */
#include "Core/che/pattern_memory.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <string>

#include "Core/che/che_log.h"
#include "Core/shared-utils/numeric_cast.h"

namespace Kestrune::CHE {
namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;
// Starting confidences; each match in UpdatePatterns adds kConfidenceStep up to kConfidenceCap, so
// an hourly pattern reaches 0.95 after 45 matches.
constexpr double kHourlyConfidence = 0.5;
constexpr double kHighUsageConfidence = 0.6;
constexpr double kQuarterHourConfidence = 0.4;
constexpr double kHighCpu = 50.0;
constexpr double kHighMemory = 70.0;
constexpr double kHighGpu = 40.0;
constexpr double kActivityCpu = 30.0;
constexpr double kActivityMemory = 50.0;
constexpr double kActivityDisk = 50.0;
// Learning refreshes a pattern above 0.7, while UpdatePatterns only touches last_seen above the
// stricter 0.8.
constexpr double kLearnSimilarity = 0.7;
constexpr double kUpdateSimilarity = 0.8;
constexpr double kConfidenceStep = 0.01;
constexpr double kConfidenceCap = 0.95;

// Ticks are 100 ns, so dividing by ten million gives whole seconds and drops the fraction.
std::tm LocalTimeOf(std::int64_t ticks) {
  return kestrune::platform::ToLocalTime(static_cast<std::time_t>(ticks / kTicksPerSecond));
}

template <typename Field>
double Average(const std::deque<StateMetrics>& window, Field field) {
  // Both callers check for kMinimumWindow samples first, so the division never sees zero.
  double sum = 0.0;
  for (const StateMetrics& m : window) sum += m.*field;
  return sum / static_cast<double>(window.size());
}

template <typename Field>
void Fill(MetricRange& range, const std::deque<StateMetrics>& window, Field field) {
  for (const StateMetrics& m : window) range.Add(m.*field);
}

// Replaces the pattern's last observation by the window.
void Observe(ActivityPattern& pattern, const std::deque<StateMetrics>& window, std::int64_t now) {
  pattern.cpu_series.clear();
  pattern.memory_series.clear();
  pattern.disk_series.clear();
  pattern.peak_cpu = 0.0;
  pattern.peak_memory = 0.0;
  pattern.peak_disk_io = 0.0;
  for (const StateMetrics& m : window) {
    pattern.cpu_series.push_back(m.cpu_usage);
    pattern.memory_series.push_back(m.memory_usage);
    pattern.disk_series.push_back(m.disk_io_rate);
    pattern.peak_cpu = std::max(pattern.peak_cpu, m.cpu_usage);
    pattern.peak_memory = std::max(pattern.peak_memory, m.memory_usage);
    pattern.peak_disk_io = std::max(pattern.peak_disk_io, m.disk_io_rate);
  }
  pattern.typical_duration_seconds = static_cast<std::int64_t>(window.size());
  ++pattern.sample_count;
  // Confidence is 0.35 after the first observation and reaches the 0.95 cap at the thirteenth.
  pattern.confidence_score = std::min(0.3 + 0.05 * pattern.sample_count, kConfidenceCap);
  pattern.last_seen = now;
}

}  // namespace

void MetricRange::Add(double x) {
  if (count == 0) {
    // Later values use the incremental population-variance update. Example: 2 then 4 gives mean 3
    // and stddev sqrt(((4-2)*(4-3)+0*0*1)/2) = 1.
    min = max = mean = x;
    stddev = 0.0;
    count = 1;
    return;
  }
  const double n = static_cast<double>(count);
  const double old_mean = mean;
  min = std::min(min, x);
  max = std::max(max, x);
  mean = (old_mean * n + x) / (n + 1.0);
  stddev = std::sqrt(((x - old_mean) * (x - mean) + stddev * stddev * n) / (n + 1.0));
  ++count;
}

PatternMemory::PatternMemory(const kestrune::platform::Clock& clock) : clock_(clock) {}

// Both creation steps take pattern_mutex_ while learning_mutex_ is held, which keeps the
// documented lock order.
void PatternMemory::LearnFromMetrics(const StateMetrics& metrics, std::int32_t /*state*/) {
  std::lock_guard learning(learning_mutex_);
  history_.push_back(metrics);
  if (history_.size() > kHistoryLimit) history_.pop_front();
  if (history_.size() < kMinimumWindow) return;
  // The window is the whole history, read in place.
  DetectNewTemporalPattern();
  LearnActivityPattern();
}

void PatternMemory::DetectNewTemporalPattern() {
  const std::deque<StateMetrics>& window = history_;
  if (window.size() < kMinimumWindow) return;
  // Time fields come from the wall clock when learning runs, not from any sample.
  const std::int64_t now = kestrune::platform::ToWallTicks(clock_.WallNow());
  const std::tm local = LocalTimeOf(now);
  const int hour = local.tm_hour;
  const int weekday = local.tm_wday;
  const int minute = local.tm_min;
  const double cpu = Average(window, &StateMetrics::cpu_usage);
  const double memory = Average(window, &StateMetrics::memory_usage);
  const double gpu = Average(window, &StateMetrics::gpu_usage);
  const std::int32_t cpu_whole = TruncateToInt32(cpu);
  const std::int32_t memory_whole = TruncateToInt32(memory);

  std::lock_guard patterns(pattern_mutex_);
  // Filling a pattern's ranges walks the whole history, so a pattern is
  // only built when it would be kept: a new id with room left.
  auto wanted = [&](const std::string& id) {
    // An existing id is never refreshed here: the first pattern for an id keeps its ranges, and
    // nothing new is built once 1000 exist.
    return temporal_patterns_.size() < kPatternLimit &&
           std::none_of(temporal_patterns_.begin(), temporal_patterns_.end(),
                        [&](const TemporalPattern& p) { return p.pattern_id == id; });
  };
  auto add = [&](TemporalPattern pattern) {
    pattern.occurrence_count = 1;
    pattern.last_matched = now;
    pattern.created_at = now;
    temporal_patterns_.push_back(std::move(pattern));
    LogChe(LogLevel::INFO, "[PATTERN] NEW: " + temporal_patterns_.back().description +
                               " (Total: " + std::to_string(temporal_patterns_.size()) + ")");
  };

  {
    // A CPU average of 47.3 gives band 40, so the id at 14:xx is hour_14_cpu_40.
    const std::int32_t band = TruncateToInt32(cpu / 10.0) * 10;
    std::string id = "hour_" + std::to_string(hour) + "_cpu_" + std::to_string(band);
    if (wanted(id)) {
      TemporalPattern hourly;
      hourly.pattern_id = std::move(id);
      hourly.hour_of_day = hour;
      // Keeping the weekday means Matches only folds in samples from this hour on this weekday.
      hourly.day_of_week = weekday;
      Fill(hourly.cpu, window, &StateMetrics::cpu_usage);
      Fill(hourly.gpu, window, &StateMetrics::gpu_usage);
      Fill(hourly.memory, window, &StateMetrics::memory_usage);
      Fill(hourly.disk_io, window, &StateMetrics::disk_io_rate);
      Fill(hourly.network, window, &StateMetrics::network_io_rate);
      hourly.confidence_score = kHourlyConfidence;
      hourly.description = "Hour " + std::to_string(hour) + " CPU~" + std::to_string(band) + "%";
      add(std::move(hourly));
    }
  }
  // No time fields are set, so this pattern matches every sample in UpdatePatterns. CPU 55.8 and
  // memory 62.1 give the id high_55_62.
  if (cpu > kHighCpu || memory > kHighMemory || gpu > kHighGpu) {
    std::string id = "high_" + std::to_string(cpu_whole) + "_" + std::to_string(memory_whole);
    if (wanted(id)) {
      TemporalPattern high;
      high.pattern_id = std::move(id);
      Fill(high.cpu, window, &StateMetrics::cpu_usage);
      Fill(high.gpu, window, &StateMetrics::gpu_usage);
      Fill(high.memory, window, &StateMetrics::memory_usage);
      high.confidence_score = kHighUsageConfidence;
      high.description = "HighUsage CPU:" + std::to_string(cpu_whole) +
                         "% Mem:" + std::to_string(memory_whole) + "%";
      add(std::move(high));
    }
  }
  // Runs only at minutes 0, 15, 30 or 45; Matches compares no minutes, so the pattern later
  // matches its whole hour on any day.
  if (minute % 15 == 0) {
    std::string id = "min_" + std::to_string(hour) + "_" + std::to_string(minute);
    if (wanted(id)) {
      TemporalPattern quarter;
      quarter.pattern_id = std::move(id);
      quarter.hour_of_day = hour;
      Fill(quarter.cpu, window, &StateMetrics::cpu_usage);
      Fill(quarter.memory, window, &StateMetrics::memory_usage);
      quarter.confidence_score = kQuarterHourConfidence;
      quarter.description =
          "15min@" + std::to_string(hour) + ":" + (minute < 10 ? "0" : "") + std::to_string(minute);
      add(std::move(quarter));
    }
  }
}

void PatternMemory::LearnActivityPattern() {
  const std::deque<StateMetrics>& window = history_;
  if (window.size() < kMinimumWindow) return;
  const double cpu = Average(window, &StateMetrics::cpu_usage);
  const double memory = Average(window, &StateMetrics::memory_usage);
  const double disk = Average(window, &StateMetrics::disk_io_rate);
  if (!(cpu > kActivityCpu || memory > kActivityMemory || disk > kActivityDisk)) return;

  std::lock_guard patterns(pattern_mutex_);
  // At the limit this returns before the loop, so no existing pattern is refreshed either.
  if (activity_patterns_.size() >= kPatternLimit) return;
  const std::int64_t now = kestrune::platform::ToWallTicks(clock_.WallNow());
  for (ActivityPattern& pattern : activity_patterns_) {
    // The first pattern above 0.7 wins, not the closest, and its curve is replaced by the current
    // window.
    if (Similarity(pattern, window, window.size()) > kLearnSimilarity) {
      Observe(pattern, window, now);
      return;
    }
  }
  // The size before the push numbers the ids activity_0, activity_1 and so on.
  const std::string number = std::to_string(activity_patterns_.size());
  ActivityPattern pattern;
  pattern.pattern_id = "activity_" + number;
  pattern.activity_name = "UnknownActivity_" + number;
  pattern.first_seen = now;
  Observe(pattern, window, now);
  activity_patterns_.push_back(std::move(pattern));
}

double PatternMemory::Similarity(const ActivityPattern& pattern,
                                 const std::deque<StateMetrics>& history, std::size_t window) {
  const std::size_t n = pattern.cpu_series.size();
  window = std::min(window, history.size());
  // The comparison length is the pattern's own n; window only caps it, so a pattern longer than
  // window scores 0.
  if (n == 0 || window < n || pattern.memory_series.size() < n || pattern.disk_series.size() < n) {
    return 0.0;
  }
  const std::size_t first = history.size() - n;
  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const StateMetrics& m = history[first + i];
    // CPU and memory differences are scaled by 100 and disk by 500, then averaged: differences of
    // 10, 20 and 50 give (0.1+0.2+0.1)/3 ≈ 0.133.
    total += (std::abs(m.cpu_usage - pattern.cpu_series[i]) / 100.0 +
              std::abs(m.memory_usage - pattern.memory_series[i]) / 100.0 +
              std::abs(m.disk_io_rate - pattern.disk_series[i]) / 500.0) /
             3.0;
  }
  const double distance = total / static_cast<double>(n);
  double similarity = 1.0 - distance;
  // Distances above 1 are possible, so the score is clamped at 0.
  if (distance <= pattern.variation_tolerance) similarity = std::max(similarity, 0.8);
  return std::max(similarity, 0.0);
}

bool PatternMemory::Matches(const TemporalPattern& pattern, std::int64_t ticks) {
  const std::tm local = LocalTimeOf(ticks);
  // A value of -1 is a wildcard; the month is stored as 1..12 while tm_mon counts from 0.
  return (pattern.hour_of_day == -1 || pattern.hour_of_day == local.tm_hour) &&
         (pattern.day_of_week == -1 || pattern.day_of_week == local.tm_wday) &&
         (pattern.day_of_month == -1 || pattern.day_of_month == local.tm_mday) &&
         (pattern.month_of_year == -1 || pattern.month_of_year == local.tm_mon + 1);
}

void PatternMemory::UpdatePatterns(const StateMetrics& metrics, std::int64_t now_ticks) {
  std::lock_guard learning(learning_mutex_);
  std::lock_guard patterns(pattern_mutex_);
  // Matching uses now_ticks, but last_matched records the clock's own time.
  const std::int64_t matched_at = kestrune::platform::ToWallTicks(clock_.WallNow());
  for (TemporalPattern& pattern : temporal_patterns_) {
    if (!Matches(pattern, now_ticks)) continue;
    pattern.cpu.Add(metrics.cpu_usage);
    pattern.gpu.Add(metrics.gpu_usage);
    pattern.memory.Add(metrics.memory_usage);
    pattern.disk_io.Add(metrics.disk_io_rate);
    pattern.network.Add(metrics.network_io_rate);
    ++pattern.occurrence_count;
    pattern.confidence_score = std::min(pattern.confidence_score + kConfidenceStep, kConfidenceCap);
    pattern.last_matched = matched_at;
  }
  // The sample is not added to the history here, and the activity checks need ten stored samples.
  if (history_.size() < kMinimumWindow) return;
  for (ActivityPattern& pattern : activity_patterns_) {
    // With a window of 10, only stored curves of at most 10 samples can score above 0.8.
    if (Similarity(pattern, history_, kMinimumWindow) > kUpdateSimilarity) {
      pattern.last_seen = now_ticks;
    }
  }
}

std::vector<TemporalPattern> PatternMemory::GetTemporalPatterns() const {
  std::lock_guard lock(pattern_mutex_);
  return temporal_patterns_;
}

std::vector<ActivityPattern> PatternMemory::GetActivityPatterns() const {
  std::lock_guard lock(pattern_mutex_);
  return activity_patterns_;
}

std::uint32_t PatternMemory::GetTotalPatternCount() const {
  std::lock_guard lock(pattern_mutex_);
  return static_cast<std::uint32_t>(temporal_patterns_.size() + activity_patterns_.size());
}

}  // namespace Kestrune::CHE
