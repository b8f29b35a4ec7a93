/*
 * Keeps warning and critical thresholds per component, metric and activity state in a hashed map
 * guarded by mutex_. Initialize stores the database handler and loads the saved rows.
 * GetThresholds returns a stored set or caches a per-state default. UpdateThresholds overwrites
 * positive values and queues a save. Saves are closures handed to the handler's write queue,
 * holding copies of the key and set, and states are written by name and parsed back, with unknown
 * names read as IDLE.
 */
#include "Core/che/adaptive_threshold_manager.h"

#include <array>
#include <chrono>
#include <cmath>

#include "Core/che/system_state.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/db_write_queue.h"
#include "Core/database/sql_statement.h"
#include "Core/database/sqlite_manager.h"
#include "Core/shared-utils/logger.h"

namespace Kestrune::CHE {

namespace {

constexpr std::uint64_t kFnvOffset = 14695981039346656037ULL;
constexpr std::uint64_t kFnvPrime = 1099511628211ULL;

// 64-bit FNV-1a: each byte is XORed in, then the hash is multiplied by the prime.
std::uint64_t Fnv1a(const unsigned char* bytes, std::size_t size) {
  std::uint64_t hash = kFnvOffset;
  for (std::size_t i = 0; i < size; ++i) {
    hash ^= bytes[i];
    hash *= kFnvPrime;
  }
  return hash;
}

// Indexed by state value in ThresholdStateName and searched by ParseSystemState, so position i
// must name state i.
constexpr std::array<const char*, 8> kStateNames = {
    "IDLE", "WORKING", "GAMING", "STREAMING", "COMPILING", "MAINTENANCE", "CRYPTO_MINING",
    "INFECTED"};

bool KnownState(std::int32_t state) { return state >= IDLE && state <= INFECTED; }

}  // namespace

std::size_t ThresholdKeyHash::operator()(const ThresholdKey& key) const {
  const auto* component = reinterpret_cast<const unsigned char*>(key.component_type.data());
  const auto* metric = reinterpret_cast<const unsigned char*>(key.metric_name.data());
  const auto state = static_cast<std::uint32_t>(key.system_state);
  // The state's bytes are laid out low byte first by hand, so the hash does not depend on host
  // byte order.
  const std::array<unsigned char, 4> state_bytes = {
      static_cast<unsigned char>(state), static_cast<unsigned char>(state >> 8),
      static_cast<unsigned char>(state >> 16), static_cast<unsigned char>(state >> 24)};
  const std::uint64_t h1 = Fnv1a(component, key.component_type.size());
  const std::uint64_t h2 = Fnv1a(metric, key.metric_name.size());
  const std::uint64_t h3 = Fnv1a(state_bytes.data(), state_bytes.size());
  // The shifts keep equal field hashes from cancelling: unshifted, identical component and metric
  // text would give h1 ^ h1 = 0, leaving only the state.
  return static_cast<std::size_t>(h1 ^ (h2 << 1) ^ (h3 << 2));
}

std::string ThresholdStateName(std::int32_t state) {
  return KnownState(state) ? kStateNames[static_cast<std::size_t>(state)] : "UNKNOWN";
}

// Exact, case-sensitive match; any other name, "UNKNOWN" included, becomes IDLE.
std::int32_t ParseSystemState(const std::string& name) {
  for (std::size_t i = 0; i < kStateNames.size(); ++i) {
    if (name == kStateNames[i]) return static_cast<std::int32_t>(i);
  }
  return IDLE;
}

AdaptiveThresholdManager::AdaptiveThresholdManager(const kestrune::platform::Clock& clock)
    : clock_(clock) {
  // The destructor runs at process exit and reaches the logger and the
  // process-wide database objects: building them first makes them outlive
  // the manager.
  Logger::Instance();
  Database::DbOperationsHandler::GetInstance();
}

AdaptiveThresholdManager::~AdaptiveThresholdManager() {
  // A stopped queue would refuse every write with an ERROR line; the stop
  // path's threshold save has covered them.
  if (db_handler_ == nullptr || !db_handler_->WriteQueue().IsRunning()) return;
  SaveAllThresholds();
}

void AdaptiveThresholdManager::Initialize(Database::DbOperationsHandler* handler) {
  db_handler_ = handler;
  LoadThresholdsFromDatabase();
}

void AdaptiveThresholdManager::LoadThresholdsFromDatabase() {
  if (db_handler_ == nullptr) return;
  auto statement = db_handler_->Connection().CreateStatement(
      "SELECT component_type, metric_name, system_state, warning_threshold, "
      "critical_threshold, samples_collected, mean_value, std_deviation, percentile_95, "
      "percentile_99, false_positive_count, true_positive_count, adjustment_count "
      "FROM che_adaptive_thresholds");
  if (!statement) return;
  // Each row replaces the entry for its key, so two rows that parse to one key, such as "UNKNOWN"
  // and "IDLE", leave whichever came last.
  while (statement->StepRow()) {
    const ThresholdKey key{statement->ColumnText(0), statement->ColumnText(1),
                           ParseSystemState(statement->ColumnText(2))};
    ThresholdSet set;
    set.warning = statement->ColumnDouble(3);
    set.critical = statement->ColumnDouble(4);
    set.samples = statement->ColumnInt(5);
    set.mean = statement->ColumnDouble(6);
    set.std_dev = statement->ColumnDouble(7);
    set.p95 = statement->ColumnDouble(8);
    set.p99 = statement->ColumnDouble(9);
    set.false_positives = statement->ColumnInt(10);
    set.true_positives = statement->ColumnInt(11);
    set.adjustments = statement->ColumnInt(12);
    // last_adjusted and multiplier are not read from the table; a set stays learning until it has
    // kMinSamples samples.
    set.last_adjusted = 0;
    set.multiplier = 1.0;
    set.learning = set.samples < kMinSamples;
    // The lock is taken per row, so a reader may see a partly loaded map.
    std::lock_guard lock(mutex_);
    thresholds_[key] = set;
  }
}

ThresholdSet AdaptiveThresholdManager::GetDefaultThresholds(const std::string& component,
                                                            const std::string& metric,
                                                            std::int32_t state) const {
  ThresholdSet set;
  // Stamped in steady-clock nanoseconds, while the saved column holds wall-clock seconds.
  set.last_adjusted = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          clock_.SteadyNow().time_since_epoch())
                          .count();
  const auto assign = [&set](double warning, double critical) {
    set.warning = warning;
    set.critical = critical;
  };
  // Only GAMING raises GPU temperature: COMPILING keeps 75/85 for the GPU but gets 85/95 for CPU
  // temperature.
  const bool busy = state == GAMING || state == COMPILING;
  if (component == "CPU") {
    if (metric == "temperature") {
      state == IDLE ? assign(65, 75) : busy ? assign(85, 95) : assign(75, 85);
    } else if (metric == "utilization") {
      state == IDLE ? assign(30, 50) : busy ? assign(90, 100) : assign(70, 90);
    }
  } else if (component == "GPU") {
    if (metric == "temperature") {
      state == IDLE ? assign(60, 70) : state == GAMING ? assign(85, 95) : assign(75, 85);
    }
  } else if (component == "Memory") {
    if (metric == "usage_percent") assign(80, 95);
  } else {
    // Unlisted components get 75/90. A listed component with an unlisted metric, or Memory with
    // anything but usage_percent, keeps ThresholdSet's own values.
    assign(75, 90);
  }
  return set;
}

ThresholdSet AdaptiveThresholdManager::GetThresholds(const std::string& component_type,
                                                     const std::string& metric_name,
                                                     std::int32_t state) {
  // The activity detector reports 8 before its first switch; such an entry
  // would be saved as "UNKNOWN" and load back over the IDLE thresholds.
  if (!KnownState(state)) return GetDefaultThresholds(component_type, metric_name, state);
  const ThresholdKey key{component_type, metric_name, state};
  std::lock_guard lock(mutex_);
  const auto it = thresholds_.find(key);
  if (it != thresholds_.end()) return it->second;
  // Cached on first request, so later default changes do not reach keys already in the map, and
  // the entry is not saved until an update or SaveAllThresholds.
  const ThresholdSet set = GetDefaultThresholds(component_type, metric_name, state);
  thresholds_.emplace(key, set);
  return set;
}

void AdaptiveThresholdManager::UpdateThresholds(const std::string& component_type,
                                                const std::string& metric_name,
                                                std::int32_t state, double warning,
                                                double critical, std::int32_t samples) {
  const ThresholdKey key{component_type, metric_name, state};
  std::lock_guard lock(mutex_);
  auto it = thresholds_.find(key);
  if (it == thresholds_.end()) {
    it = thresholds_.emplace(key, GetDefaultThresholds(component_type, metric_name, state)).first;
  }
  ThresholdSet& set = it->second;
  // "> 0" is false for NaN, so a NaN is refused like a negative value.
  if (warning > 0) set.warning = warning;
  if (critical > 0) set.critical = critical;
  if (samples > 0) set.samples = samples;
  // Zero or negative samples keep the old count, and learning follows whichever count remains.
  set.learning = set.samples < kMinSamples;
  // Queued while mutex_ is held; the write itself runs later from the queue.
  SaveLocked(key, set);
}

void AdaptiveThresholdManager::SaveThresholdToDatabase(const ThresholdKey& key,
                                                       const ThresholdSet& set) {
  // Queues the same write without taking mutex_.
  SaveLocked(key, set);
}

void AdaptiveThresholdManager::SaveLocked(const ThresholdKey& key, const ThresholdSet& set) {
  if (db_handler_ == nullptr) return;
  // Only the handler pointer and copies of key and set are captured, so the closure never touches
  // the manager when it runs.
  Database::DbOperationsHandler* handler = db_handler_;
  // The save time is taken now: the closure may run after the clock is gone.
  const std::int64_t now_seconds = kestrune::platform::ToWallTicks(clock_.WallNow()) / 10'000'000LL;
  handler->QueueWriteOperation(
      [handler, now_seconds, key, set] {
        auto statement = handler->Connection().CreateStatement(
            "INSERT OR REPLACE INTO che_adaptive_thresholds (component_type, metric_name, "
            "system_state, warning_threshold, critical_threshold, samples_collected, mean_value, "
            "std_deviation, percentile_95, percentile_99, last_adjusted, adjustment_count, "
            "false_positive_count, true_positive_count) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        if (!statement) return;
        statement->BindText(1, key.component_type);
        statement->BindText(2, key.metric_name);
        // Written by name, which ParseSystemState reads back on load.
        statement->BindText(3, ThresholdStateName(key.system_state));
        statement->BindDouble(4, set.warning);
        statement->BindDouble(5, set.critical);
        statement->BindInt(6, set.samples);
        statement->BindDouble(7, set.mean);
        statement->BindDouble(8, set.std_dev);
        statement->BindDouble(9, set.p95);
        statement->BindDouble(10, set.p99);
        statement->BindInt64(11, now_seconds);
        statement->BindInt(12, set.adjustments);
        statement->BindInt(13, set.false_positives);
        statement->BindInt(14, set.true_positives);
        statement->Step();
      },
      "CHE:SaveThreshold");
}

void AdaptiveThresholdManager::SaveAllThresholds() {
  if (db_handler_ == nullptr) return;
  std::lock_guard lock(mutex_);
  // One queued write per entry, all queued under mutex_ so entries cannot change meanwhile.
  for (const auto& [key, set] : thresholds_) SaveLocked(key, set);
}

ThresholdStatistics AdaptiveThresholdManager::GetStatistics() const {
  ThresholdStatistics stats;
  std::lock_guard lock(mutex_);
  stats.total = static_cast<std::int32_t>(thresholds_.size());
  for (const auto& [key, set] : thresholds_) {
    // The conditional yields the counter to increment.
    ++(set.learning ? stats.learning : stats.stable);
    stats.total_adjustments += set.adjustments;
    stats.total_false_positives += set.false_positives;
    stats.total_true_positives += set.true_positives;
    stats.adjustments_by_component[key.component_type] += set.adjustments;
  }
  // Set to 1.0 without reading the entries' multipliers.
  stats.average_multiplier = 1.0;
  return stats;
}

}  // namespace Kestrune::CHE
