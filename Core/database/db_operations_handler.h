#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Core/database/alert.h"
#include "Core/database/db_result.h"
#include "Core/database/disk_smart_data.h"
#include "Core/database/sql_statement.h"
#include "Core/hardware-monitoring/process-monitoring/process_info.h"
#include "Core/platform/base/clock.h"

namespace kestrune::hardware {
class HardwareMonitor;
}

namespace Kestrune::Database {

class DbWriteQueue;
class SQLiteManager;

// The single door through which the rest of the system reads and writes the
// local database. It opens the file at start-up (an existing file given by
// path gets a quick check, and a damaged one is moved to
// "<path>.corrupted_<seconds>"), starts the write queue, and at stop drains
// the queue and closes the file. Synchronous operations run through
// SafeExecute, which refuses work while the database is closed (-101) or
// closing (-100), serialises the operations, turns exceptions into results,
// logs failures and, after five failures in a row, repairs or reopens the
// database before the next operation. Writes that must not block are handed
// to the write queue.
//
// Every operation that takes outside values has a parameterised form whose
// values are bound to "?" placeholders; the text forms are for constant
// statements.
//
// The process-wide instance is GetInstance(); tests construct their own on
// their own connection manager and queue.
//
// Threading: every member may be called from any thread, closures on the
// write queue's worker included.
//  - lifecycle_mutex_ (recursive) serialises Initialize, Shutdown and
//    EmergencyRecovery. Shutdown waits for the write queue while holding it,
//    so the worker never blocks on it: a recovery reached inside a closure
//    gives up when another thread holds it.
//  - mutex_ (recursive) is held while a synchronous operation runs and while
//    the connection is opened or closed; it is never held while waiting for
//    the write queue. Order: lifecycle_mutex_, then mutex_, then the
//    connection manager's lock.
//  - initialized_, shutting_down_ and the failure count are atomics;
//    SafeExecute tests the flags before and again after taking mutex_.
//  - db_path_ is written under lifecycle_mutex_. hardware_monitor_ is an
//    atomic: SetHardwareMonitor stores it under lifecycle_mutex_,
//    ClearHardwareMonitor clears it by compare-exchange, and the alert
//    process capture reads it once per call under mutex_ only (taking
//    lifecycle_mutex_ there would invert the lock order).
class DbOperationsHandler {
 public:
  // The counters of `che_cloud_stats` (times in seconds since 1970).
  struct CheCloudStatsRow {
    std::int64_t advice_success = 0;
    std::int64_t advice_failure = 0;
    std::int64_t advice_cache_hits = 0;
    std::int64_t advice_total_ms = 0;
    std::int64_t rollup_flushes = 0;
    std::int64_t rollup_states = 0;
    std::int64_t rollup_samples = 0;
    std::int64_t updated_at = 0;
  };

  // One row of `che_seasonal_temp_baselines`.
  struct SeasonalBaselineRow {
    std::string component_type;
    std::int32_t hour_of_day = 0;
    std::int32_t load_band = 0;
    double mean_temp = 0.0;
    std::int32_t sample_count = 0;
    std::int64_t last_updated = 0;
  };

  using Rows = std::vector<std::vector<std::string>>;
  using Params = std::vector<SqlValue>;

  DbOperationsHandler(SQLiteManager& db, DbWriteQueue& queue,
                      const kestrune::platform::Clock& clock);
  // Shuts the database down when it is open.
  ~DbOperationsHandler();

  DbOperationsHandler(const DbOperationsHandler&) = delete;
  DbOperationsHandler& operator=(const DbOperationsHandler&) = delete;

  // The process-wide facade over SQLiteManager::GetInstance() and
  // DbWriteQueue::GetInstance(), which it outlives neither.
  static DbOperationsHandler& GetInstance();

  // --- Lifecycle ---
  // An empty path lets the connection manager choose the default file.
  DbResult Initialize(const std::string& database_path);
  // {true, "Not initialized"} when closed; otherwise drains and stops the
  // write queue, truncates the WAL and closes the file.
  DbResult Shutdown();
  bool IsInitialized() const { return initialized_.load(); }
  // Stores the telemetry service's hardware monitor (not owned).
  void SetHardwareMonitor(kestrune::hardware::HardwareMonitor* monitor);
  // Forgets `monitor` when it is still the stored one; a newer monitor that
  // replaced it stays. Its owner calls this before destroying it.
  void ClearHardwareMonitor(kestrune::hardware::HardwareMonitor* monitor);

  // The connection manager and the write queue this handler was built on.
  SQLiteManager& Connection() { return db_; }
  DbWriteQueue& WriteQueue() { return queue_; }

  // --- The frame ---
  DbResult SafeExecute(std::function<DbResult()> operation, const std::string& name);
  // Logs the requester and queues the closure; returns at once.
  void QueueWriteOperation(std::function<void()> write, const std::string& requester = "Unknown");

  // --- Generic SQL ---
  DbResult ExecuteSQL(const std::string& sql);
  // rows_affected is the number of rows the statement changed.
  DbResult ExecuteSQL(const std::string& sql, const Params& params);
  // Queued; success at once. A failure is logged when the statement runs.
  DbResult ExecuteQueuedSQL(const std::string& sql);
  DbResult ExecuteQueuedSQL(const std::string& sql, Params params);
  // Every row as texts, one per column; NULL reads "".
  DbResult QueryRows(const std::string& sql, Rows& rows);
  DbResult QueryRows(const std::string& sql, const Params& params, Rows& rows);
  // Column 0 of the first row; "No rows returned" is a failure.
  DbResult QuerySingleInt(const std::string& sql, int& value);
  DbResult QuerySingleInt(const std::string& sql, const Params& params, int& value);
  // The same for values beyond 32 bits.
  DbResult QuerySingleInt64(const std::string& sql, const Params& params, std::int64_t& value);

  // --- Alert rows ---
  DbResult QueryActiveAlerts(std::vector<Alert>& alerts);
  DbResult UpsertDecisionAlert(const Alert& alert);
  DbResult ResolveDecisionAlert(const std::string& alert_id, const std::string& reason,
                                const std::string& notes, std::int64_t cooling_until,
                                double decision_confidence, const std::string& tier);
  DbResult UpdateAlertStatus(const std::string& alert_id, const std::string& status);

  // --- Alert process capture ---
  // The processes of one executable at the moment of an alert, summed over
  // the five top-process views.
  struct AlertProcessGroup {
    std::string key;   // lower-case file name without ".exe"
    std::string name;  // display name: the name of its lowest process id
    double cpu_percent = 0.0;
    double memory_mb = 0.0;
    double gpu_percent = 0.0;
    double network_mbps = 0.0;  // MiB per second
    double disk_mbps = 0.0;     // MiB per second
    std::int32_t rank_cpu = 999;
    std::int32_t rank_memory = 999;
    std::int32_t rank_disk = 999;
  };
  // Merges the five views per process, folds the processes into groups by
  // executable and ranks the groups by CPU, memory and disk (1, 2, ... for
  // positive totals, 999 otherwise). Groups come in key order.
  static std::vector<AlertProcessGroup> GroupAlertProcesses(
      const std::vector<kestrune::hardware::ProcessInfo>& cpu,
      const std::vector<kestrune::hardware::ProcessInfo>& memory,
      const std::vector<kestrune::hardware::ProcessInfo>& gpu,
      const std::vector<kestrune::hardware::ProcessInfo>& network,
      const std::vector<kestrune::hardware::ProcessInfo>& disk);
  // Stores the groups of the stored hardware monitor's top processes as
  // alert_processes rows of `alert_id`, each under a process_name of its own
  // (its display name, else its key); rows_affected is the number of
  // groups. Fails when a group could not be stored. Callers link the
  // hardware monitor facade (or its test double).
  DbResult CaptureProcessesForAlert(const std::string& alert_id);
  DbResult CaptureProcessesForAlert(const Alert& alert);

  // --- SMART rows (queued; rows_affected is the number of records given) ---
  DbResult StoreSmartData(const std::vector<DiskSmartData>& records);

  // --- Maintenance ---
  DbResult AggregateMinuteData();
  DbResult AggregateToDaily();
  DbResult CleanOldData(std::int32_t days);
  DbResult RecalculateBaselines();

  // --- Software changes and degradation ---
  DbResult SaveSoftwareChange(const std::string& change_id, std::int64_t timestamp,
                              const std::string& change_type, const std::string& software_name,
                              const std::string& version_before, const std::string& version_after,
                              const std::string& publisher, std::int64_t size_bytes,
                              const std::string& install_location);
  DbResult SavePerformanceDegradation(const std::string& change_id, double cpu_impact,
                                      double memory_impact, double disk_impact,
                                      double overall_score);

  // --- Engine statistics ---
  DbResult LoadCheCloudStats(CheCloudStatsRow& row);
  DbResult UpsertCheCloudStatsIncrement(bool success, std::int32_t elapsed_ms, bool cache_hit);
  DbResult UpsertCheRollupIncrement(std::int32_t states, std::int32_t samples);
  DbResult LoadSeasonalBaselines(std::vector<SeasonalBaselineRow>& rows);
  DbResult UpsertSeasonalBaseline(const SeasonalBaselineRow& row);

  // Makes the integrity check of the index repair answer `answer` (nothing:
  // ask SQLite again), so tests can reach the full recovery on a sound file.
  void SetIntegrityAnswerForTest(std::optional<std::string> answer);

 private:
  DbResult EmergencyRecovery();
  // The full recovery on the write queue's worker: that thread cannot stop
  // the queue it runs on, so only the connection is reopened.
  DbResult ReopenConnection();
  std::string IntegrityAnswer();
  // Column 0 of the first row, for the QuerySingleInt forms.
  DbResult QuerySingleValue(const std::string& sql, const Params& params, std::int64_t& value,
                            const std::string& name);

  SQLiteManager& db_;
  DbWriteQueue& queue_;
  const kestrune::platform::Clock& clock_;

  std::atomic<bool> initialized_{false};
  std::atomic<std::int32_t> consecutive_failures_{0};
  std::recursive_mutex mutex_;
  std::recursive_mutex lifecycle_mutex_;
  std::atomic<bool> shutting_down_{false};
  std::string db_path_;
  std::atomic<kestrune::hardware::HardwareMonitor*> hardware_monitor_{nullptr};
  std::atomic<std::int32_t> request_number_{0};

  std::mutex test_mutex_;
  std::optional<std::string> integrity_answer_for_test_;  // guarded by test_mutex_
};

}  // namespace Kestrune::Database
