#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "Core/platform/base/clock.h"

namespace Kestrune::Database {
class DbOperationsHandler;
}

namespace Kestrune::CHE {

// Component, metric and activity state of one threshold entry; texts
// compare byte for byte.
struct ThresholdKey {
  std::string component_type;
  std::string metric_name;
  std::int32_t system_state = 0;

  bool operator==(const ThresholdKey& other) const = default;
};

// FNV-1a of the two texts and of the state's four bytes (least significant
// first), combined as h1 ^ (h2 << 1) ^ (h3 << 2).
struct ThresholdKeyHash {
  std::size_t operator()(const ThresholdKey& key) const;
};

// The thresholds of one key and the statistics carried with them.
struct ThresholdSet {
  double warning = 0.0;
  double critical = 0.0;
  double mean = 0.0;
  double std_dev = 0.0;
  double p95 = 0.0;
  double p99 = 0.0;
  std::int32_t samples = 0;
  std::int32_t false_positives = 0;
  std::int32_t true_positives = 0;
  std::int32_t adjustments = 0;
  // Steady nanoseconds of creation for defaults, 0 for loaded entries.
  std::int64_t last_adjusted = 0;
  double multiplier = 1.0;
  bool learning = true;  // samples below the minimum sample count

  double GetEffectiveWarning() const { return warning * multiplier; }
};

struct ThresholdStatistics {
  std::int32_t total = 0;
  std::int32_t learning = 0;
  std::int32_t stable = 0;
  std::int32_t total_adjustments = 0;
  std::int32_t total_false_positives = 0;
  std::int32_t total_true_positives = 0;
  double average_multiplier = 1.0;
  std::unordered_map<std::string, std::int32_t> adjustments_by_component;
};

// The state's name in the threshold table: one of the eight names, anything
// else "UNKNOWN".
std::string ThresholdStateName(std::int32_t state);
// One of the eight names, matched exactly, to its state; every other text
// (also "UNKNOWN") to IDLE.
std::int32_t ParseSystemState(const std::string& name);

// Warning and critical thresholds per component, metric and activity
// state: built-in defaults, replaced by the rows of che_adaptive_thresholds
// and by updates, each change written back through the database write
// queue. Without a database handler it works in memory only.
//
// Threading: every member may be called from any thread. mutex_ guards the
// map; a save only queues a closure holding copies, so no SQL runs under
// the lock. The load reads rows without the lock and takes it per row. The
// handler is set once, before other threads use the manager.
class AdaptiveThresholdManager {
 public:
  explicit AdaptiveThresholdManager(
      const kestrune::platform::Clock& clock = kestrune::platform::SystemClock());
  // Queues one write per entry while the handler's write queue still runs.
  ~AdaptiveThresholdManager();
  AdaptiveThresholdManager(const AdaptiveThresholdManager&) = delete;
  AdaptiveThresholdManager& operator=(const AdaptiveThresholdManager&) = delete;

  // Stores the handler (not owned) and loads the stored thresholds.
  void Initialize(Database::DbOperationsHandler* handler);
  void LoadThresholdsFromDatabase();
  // The entry of the key, created from the defaults when missing. A state
  // outside 0..7 answers that state's defaults without storing an entry.
  ThresholdSet GetThresholds(const std::string& component_type, const std::string& metric_name,
                             std::int32_t state);
  // Sets each given value that is above 0 and saves the entry.
  void UpdateThresholds(const std::string& component_type, const std::string& metric_name,
                        std::int32_t state, double warning, double critical, std::int32_t samples);
  void SaveThresholdToDatabase(const ThresholdKey& key, const ThresholdSet& set);
  void SaveAllThresholds();
  ThresholdStatistics GetStatistics() const;

  // The built-in thresholds of a key.
  ThresholdSet GetDefaultThresholds(const std::string& component_type,
                                    const std::string& metric_name, std::int32_t state) const;

 private:
  void SaveLocked(const ThresholdKey& key, const ThresholdSet& set);

  static constexpr std::int32_t kMinSamples = 100;

  const kestrune::platform::Clock& clock_;
  Database::DbOperationsHandler* db_handler_ = nullptr;  // set once by Initialize
  mutable std::mutex mutex_;
  std::unordered_map<ThresholdKey, ThresholdSet, ThresholdKeyHash> thresholds_;  // guarded by mutex_
};

}  // namespace Kestrune::CHE
