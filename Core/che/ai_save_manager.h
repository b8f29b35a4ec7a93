#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Core/database/sql_statement.h"
#include "Core/platform/base/clock.h"

namespace Kestrune::Database {
class DbOperationsHandler;
}

namespace Kestrune::CHE {

class CHEEngine;
class CHEEngineTestPeer;

// The kinds of engine state the save manager persists.
enum class SaveType : std::int32_t {
  AI_MODELS = 0,
  PATTERNS = 1,
  BEHAVIORAL_SIGS = 2,
  BASELINES = 3,
  THRESHOLDS = 4,
  LEARNING_METRICS = 5,
  STATE_HISTORY = 6,
  ANOMALIES = 7,
  FULL_CHECKPOINT = 8,
  EMERGENCY_SAVE = 9,
};

// One queued request.
struct SaveRequest {
  SaveType type = SaveType::AI_MODELS;
  std::int32_t retry_count = 0;
  bool critical = false;
};

// One statement of a save with the values for its "?" placeholders.
struct BoundStatement {
  std::string sql;
  std::vector<Database::SqlValue> values;
};

// The save manager's way to the database write queue.
//
// Threading: every member may be called from any thread.
class SaveQueuePort {
 public:
  virtual ~SaveQueuePort() = default;
  // Hands `operation` to the writer thread under the requester name.
  virtual void Queue(std::function<void()> operation, const std::string& requester) = 0;
  virtual bool IsRunning() const = 0;
  // True when the queue emptied within `timeout_ms`.
  virtual bool WaitForEmpty(std::int32_t timeout_ms) = 0;
  // True on the writer thread.
  virtual bool IsWorkerThread() const = 0;
};

// The port over a database handler and its write queue.
std::shared_ptr<SaveQueuePort> MakeHandlerSaveQueuePort(Database::DbOperationsHandler& handler);

// Queues, throttles and batches the engine's save requests and hands each
// batch to the database write queue; auto-saves on an interval and runs an
// emergency save when the engine stops.
//
// Every execution of save operations runs on the database writer thread
// while the write queue runs (the emergency save is handed to it and
// awaited), and one execution mutex covers each whole execution, so a batch
// and an emergency save never overlap. The queues, the throttle table, the
// execution mutex and the engine pointer live in a shared state that each
// handed-over operation keeps alive; once the manager is destroyed such an
// operation drops its batch.
//
// Threading: every public member may be called from any thread.
//  - shared_->queue_mutex guards both queues, last_save_time and
//    last_auto_save; it is never held while a save operation runs or while
//    the write queue is called.
//  - shared_->execution_mutex is held for each whole execution of save
//    operations; it guards last_error_ and saves_since_checkpoint_.
//  - stop_requested_ and initialized_ are atomics; the settings are atomics
//    read by the save thread on its next pass.
class AISaveManager {
 public:
  using ThreadStarter = std::function<std::thread(std::function<void()>)>;
  // Runs the save operation of the given name ("SaveAIModels", ...,
  // "CheckpointWAL") and answers its result.
  using OperationRunner = std::function<bool(std::string_view operation)>;

  struct Services {
    const kestrune::platform::Clock* clock = &kestrune::platform::SystemClock();
    ThreadStarter start_thread;  // empty: StartHostThread
    // Empty: the port over the handler given to Initialize.
    std::shared_ptr<SaveQueuePort> port;
    // Empty: the manager's own operations.
    OperationRunner runner;
  };

  AISaveManager();
  explicit AISaveManager(Services services);
  // Stops the manager; operations still queued drop their batch.
  ~AISaveManager();
  AISaveManager(const AISaveManager&) = delete;
  AISaveManager& operator=(const AISaveManager&) = delete;

  void Initialize(CHEEngine* engine, Database::DbOperationsHandler* db_handler);
  void Start();
  void Stop();
  void RequestSave(SaveType type, bool critical = false);
  void RequestSaves(const std::vector<SaveType>& types, bool critical = false);
  bool EmergencySave();
  void SetAutoSaveEnabled(bool enabled);
  void SetAutoSaveInterval(std::int32_t seconds);
  void SetCheckpointInterval(std::int32_t requests);
  bool IsInitialized() const { return initialized_.load(); }

  static std::string SaveTypeToString(SaveType type);

 private:
  friend class CHEEngineTestPeer;
  struct Shared;

  void SaveThreadFunction();
  std::vector<SaveRequest> TakeBatch(std::size_t count);
  // Runs one batch; the caller holds the execution mutex.
  void RunBatch(std::vector<SaveRequest>& batch);
  bool ExecuteSave(const SaveRequest& request);
  bool RunOperation(std::string_view operation);
  // The emergency chain; the caller holds the execution mutex.
  bool RunEmergencyChain();

  // The save operations of each kind.
  bool SaveAIModels();
  bool SavePatterns();
  bool SaveBehavioralSignatures();
  bool SaveBaselines();
  bool SaveThresholds();
  bool SaveLearningMetrics();
  bool SaveStateHistory();
  bool SaveAnomalies();
  bool SaveFullCheckpoint();
  void CheckpointWAL();
  void OptimizeDatabase();

  // Runs the statement (or the statements in one transaction) and answers
  // the real outcome; on failure last_error_ holds SQLite's message. On the
  // writer thread they run at once; from any other thread they are handed
  // to the write queue and awaited for up to 10 s. The caller holds the
  // execution mutex.
  bool ExecuteSQL(BoundStatement statement, const std::string& requester);
  bool ExecuteBatch(std::vector<BoundStatement> statements, const std::string& requester);
  bool ExecuteStatements(std::vector<BoundStatement> statements, bool transaction,
                         const std::string& requester);
  // The checks shared by the database saves; false (with last_error_) when
  // the engine or the handler is missing.
  bool HasEngineAndDatabase();

  const kestrune::platform::Clock& clock_;
  ThreadStarter start_thread_;
  std::shared_ptr<SaveQueuePort> injected_port_;
  OperationRunner runner_;

  CHEEngine* engine_ = nullptr;
  Database::DbOperationsHandler* db_handler_ = nullptr;
  std::shared_ptr<SaveQueuePort> port_;  // set by Initialize
  std::unique_ptr<std::thread> save_thread_;
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> initialized_{false};
  std::shared_ptr<Shared> shared_;
  std::atomic<std::int32_t> auto_save_interval_s_{30};
  const std::int32_t max_retries_ = 3;
  std::atomic<bool> auto_save_enabled_{true};
  std::atomic<std::int32_t> checkpoint_interval_{100};
  std::int32_t saves_since_checkpoint_ = 0;  // guarded by the execution mutex
  std::string last_error_;                   // guarded by the execution mutex
};

}  // namespace Kestrune::CHE
