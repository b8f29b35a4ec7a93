#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "Core/che/state_metrics.h"
#include "Core/platform/base/clock.h"

namespace Kestrune::CHE {

// Running statistics of one metric.
struct MetricRange {
  double min = 0.0;
  double max = 0.0;
  double mean = 0.0;
  double stddev = 0.0;
  std::int32_t count = 0;

  // Folds one value into the running minimum, maximum, mean and population
  // deviation.
  void Add(double x);
};

// A pattern bound to a time of day, week, month or year.
struct TemporalPattern {
  std::string pattern_id;
  std::int32_t granularity = 0;
  std::int32_t hour_of_day = -1;
  std::int32_t day_of_week = -1;
  std::int32_t day_of_month = -1;
  std::int32_t month_of_year = -1;
  MetricRange cpu;
  MetricRange gpu;
  MetricRange memory;
  MetricRange disk_io;
  MetricRange network;
  std::int32_t occurrence_count = 0;
  double confidence_score = 0.0;
  std::int64_t last_matched = 0;  // 100-ns ticks since 1970
  std::int64_t created_at = 0;    // 100-ns ticks since 1970
  std::string description;
  bool auto_detected = true;
  bool enabled = true;
};

// A recurring shape of load over a few samples.
struct ActivityPattern {
  std::string pattern_id;
  std::string activity_name;
  std::vector<double> cpu_series;
  std::vector<double> memory_series;
  std::vector<double> disk_series;
  std::int64_t typical_duration_seconds = 0;
  double peak_cpu = 0.0;
  double peak_memory = 0.0;
  double peak_disk_io = 0.0;
  double variation_tolerance = 0.2;
  std::int32_t sample_count = 0;
  double confidence_score = 0.0;
  std::int64_t first_seen = 0;  // 100-ns ticks since 1970
  std::int64_t last_seen = 0;   // 100-ns ticks since 1970
  bool user_labeled = false;
};

// Memory of when and how the machine is usually busy: temporal patterns
// (an hour of a weekday, a quarter-hour slot, high usage at any time) and
// activity patterns (a load curve matched by shape). LearnFromMetrics keeps
// the last 3600 samples and creates patterns from them; UpdatePatterns folds
// each sample into the patterns that match the current time. The memory
// starts empty with every start; patterns are saved by the engine, never
// loaded back.
//
// Threading: LearnFromMetrics and UpdatePatterns come from the engine's
// worker thread; the getters from any thread. learning_mutex_ guards the
// history and is held for a whole LearnFromMetrics; pattern_mutex_ guards
// both pattern lists. Lock order: learning_mutex_, then pattern_mutex_.
class PatternMemory {
 public:
  static constexpr std::size_t kHistoryLimit = 3600;
  static constexpr std::size_t kMinimumWindow = 10;
  static constexpr std::size_t kPatternLimit = 1000;

  explicit PatternMemory(const kestrune::platform::Clock& clock = kestrune::platform::SystemClock());
  PatternMemory(const PatternMemory&) = delete;
  PatternMemory& operator=(const PatternMemory&) = delete;

  // Keeps the sample and creates patterns from the history. The state takes
  // no part in any rule.
  void LearnFromMetrics(const StateMetrics& metrics, std::int32_t state);
  void UpdatePatterns(const StateMetrics& metrics, std::int64_t now_ticks);
  std::vector<TemporalPattern> GetTemporalPatterns() const;
  std::vector<ActivityPattern> GetActivityPatterns() const;
  std::uint32_t GetTotalPatternCount() const;

  // How much the shape of the pattern's last observation resembles the
  // newest `window` samples of `history` (0..1).
  static double Similarity(const ActivityPattern& pattern, const std::deque<StateMetrics>& history,
                           std::size_t window);
  // Whether a temporal pattern's time fields match the local time of `ticks`.
  static bool Matches(const TemporalPattern& pattern, std::int64_t ticks);

 private:
  // The creation steps, on the whole history; learning_mutex_ held.
  void DetectNewTemporalPattern();
  void LearnActivityPattern();

  const kestrune::platform::Clock& clock_;
  std::mutex learning_mutex_;
  std::deque<StateMetrics> history_;  // guarded by learning_mutex_
  mutable std::mutex pattern_mutex_;
  std::vector<TemporalPattern> temporal_patterns_;  // guarded by pattern_mutex_
  std::vector<ActivityPattern> activity_patterns_;  // guarded by pattern_mutex_
};

}  // namespace Kestrune::CHE
