#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Core/che/state_metrics.h"

namespace Kestrune::CHE {

// Running statistics of one metric.
struct MetricRange {
  double min = 0.0;
  double max = 0.0;
  double mean = 0.0;
  double stddev = 0.0;
  std::int32_t count = 0;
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

// Memory of time-of-day, high-usage and activity patterns. In this form it
// learns nothing and holds no pattern.
//
// Threading: every member may be called from any thread; mutex_ guards the
// pattern lists.
class PatternMemory {
 public:
  PatternMemory() = default;
  PatternMemory(const PatternMemory&) = delete;
  PatternMemory& operator=(const PatternMemory&) = delete;

  void LearnFromMetrics(const StateMetrics& metrics, std::int32_t state);
  void UpdatePatterns(const StateMetrics& metrics, std::int64_t now_ticks);
  std::vector<TemporalPattern> GetTemporalPatterns() const;
  std::vector<ActivityPattern> GetActivityPatterns() const;
  std::int32_t GetTotalPatternCount() const;

 private:
  mutable std::mutex mutex_;
  std::vector<TemporalPattern> temporal_patterns_;  // guarded by mutex_
  std::vector<ActivityPattern> activity_patterns_;  // guarded by mutex_
};

}  // namespace Kestrune::CHE
