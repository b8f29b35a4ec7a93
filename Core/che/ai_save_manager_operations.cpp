/*
 * Writes each kind of engine state, either as model files or as bound SQL rows handed to the
 * database write queue. Each Save method checks its preconditions, gathers data from the engine,
 * builds statements with the save_statements builders and passes them to ExecuteSQL or
 * ExecuteBatch. Those route through ExecuteStatements, which runs at once on the writer thread and
 * otherwise queues the work and blocks on a shared outcome. Every method writes only last_error_
 * and expects the caller to hold the execution mutex. SaveFullCheckpoint runs all eight kinds and
 * then queues a WAL checkpoint and an optimize.
 */
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "Core/che/ai_save_manager.h"
#include "Core/che/che_ai_paths.h"
#include "Core/che/che_engine.h"
#include "Core/che/che_log.h"
#include "Core/che/save_statements.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/sqlite_manager.h"

// The save operations: each writes one kind of engine state, as model
// files or as rows through the database write queue.

namespace Kestrune::CHE {

namespace {

using kestrune::platform::Clock;

// How long a statement handed to the write queue from another thread is
// awaited.
constexpr std::chrono::seconds kStatementWait{10};
// The number of most recent anomaly records SaveAnomalies asks the engine for on each save.
constexpr std::int32_t kSavedAnomalies = 100;

constexpr const char* kNoEngineOrDatabase = "CHE engine or DB handler not initialized";

// Whole seconds since the epoch from the injected clock rather than the system clock; used as the
// row timestamp of baseline and metric saves.
std::int64_t ClockWallSeconds(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.WallNow().time_since_epoch())
      .count();
}

// Used only in log lines; a file that cannot be measured reports 0 instead of throwing.
std::uintmax_t FileSize(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

// Runs one bound statement on the connection; SQLite's message on failure.
std::optional<std::string> RunOne(Database::SQLiteManager& db, const BoundStatement& statement) {
  // A statement that fails to prepare and a Step that answers false both fall through to the
  // connection's last error.
  auto prepared = db.CreateStatement(statement.sql);
  if (prepared) {
    Database::BindParams(*prepared, statement.values);
    if (prepared->Step()) return std::nullopt;
  }
  std::string error = db.GetLastError();
  // An empty SQLite message is replaced so that callers can always tell a failure by a non-empty
  // optional.
  if (error.empty()) error = "Statement failed";
  return error;
}

// Runs the statements, in one transaction when asked: BEGIN, each
// statement, COMMIT, or ROLLBACK at the first failure, whose message is
// kept before the rollback can replace it.
std::optional<std::string> RunStatements(Database::SQLiteManager& db,
                                         const std::vector<BoundStatement>& statements,
                                         bool transaction) {
  // Without a transaction, statements before a failing one stay applied.
  if (!transaction) {
    for (const auto& statement : statements) {
      if (auto error = RunOne(db, statement)) return error;
    }
    return std::nullopt;
  }
  std::optional<std::string> failure;
  // Returning false from the callback makes ExecuteTransaction roll back, and the failure is
  // captured inside the lambda.
  const bool committed = db.ExecuteTransaction([&] {
    for (const auto& statement : statements) {
      failure = RunOne(db, statement);
      if (failure) return false;
    }
    return true;
  });
  if (committed) return std::nullopt;
  // The transaction can fail with no failing statement, for example at BEGIN or COMMIT, so the
  // connection's error is used instead.
  if (!failure) {
    failure = db.GetLastError();
    if (failure->empty()) *failure = "Transaction failed";
  }
  return failure;
}

}  // namespace

bool AISaveManager::HasEngineAndDatabase() {
  if (engine_ != nullptr && db_handler_ != nullptr) return true;
  last_error_ = kNoEngineOrDatabase;
  return false;
}

bool AISaveManager::ExecuteSQL(BoundStatement statement, const std::string& requester) {
  std::vector<BoundStatement> statements;
  statements.push_back(std::move(statement));
  return ExecuteStatements(std::move(statements), false, requester);
}

bool AISaveManager::ExecuteBatch(std::vector<BoundStatement> statements,
                                 const std::string& requester) {
  return ExecuteStatements(std::move(statements), true, requester);
}

bool AISaveManager::ExecuteStatements(std::vector<BoundStatement> statements, bool transaction,
                                      const std::string& requester) {
  if (db_handler_ == nullptr || !port_) {
    last_error_ = "Database handler not initialized";
    return false;
  }
  // A raw pointer is taken so the queued lambda can reach the connection; the handler must outlive
  // any operation still queued.
  Database::SQLiteManager* db = &db_handler_->Connection();
  if (port_->IsWorkerThread()) {
    // An operation queued from here would wait behind the one running now.
    const auto error = RunStatements(*db, statements, transaction);
    if (error) last_error_ = *error;
    return !error;
  }
  // Queuing into a stopped write queue would only end in the 10 s time-out, so it is refused up
  // front.
  if (!port_->IsRunning()) {
    last_error_ = "Database write queue not running";
    return false;
  }
  // The operation owns its statements and its outcome: it may run after a
  // time-out has given up on it.
  struct Outcome {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;  // guarded by mutex
    std::optional<std::string> error;  // guarded by mutex
  };
  auto outcome = std::make_shared<Outcome>();
  port_->Queue(
      [db, statements = std::move(statements), transaction, outcome] {
        auto error = RunStatements(*db, statements, transaction);
        {
          std::lock_guard lock(outcome->mutex);
          outcome->done = true;
          outcome->error = std::move(error);
        }
        outcome->cv.notify_all();
      },
      requester);
  std::unique_lock lock(outcome->mutex);
  // The predicate guards against spurious wake-ups, and a notify that fires before the wait begins
  // is still seen through done.
  if (!clock_.WaitUntil(outcome->cv, lock, clock_.SteadyNow() + kStatementWait,
                        [&outcome] { return outcome->done; })) {
    last_error_ = "Timed out waiting for the database write queue";
    return false;
  }
  // Reached only after done was set, so error is the operation's real result.
  if (outcome->error) last_error_ = *outcome->error;
  return !outcome->error;
}

bool AISaveManager::SaveAIModels() {
  if (engine_ == nullptr) {
    last_error_ = "CHE engine not initialized";
    return false;
  }
  bool ok = true;
  // The LSTM is saved without the network mutex. Only a trained model is written; an untrained one
  // leaves ok true.
  LSTMNetwork* lstm = engine_->lstm_network_.get();
  if (lstm != nullptr && lstm->HasTrainedModel()) {
    const std::string path = GetCheAiFilePath("lstm_model.dat");
    if (lstm->SaveModel(path)) {
      LogChe(LogLevel::INFO,
             fmt::format("[SAVE_MANAGER] LSTM model saved: {} bytes", FileSize(path)));
    } else {
      last_error_ = "Failed to save LSTM model";
      ok = false;
    }
  }
  // The lock is held to the end of the function, including logging. Both models are attempted, so
  // when both fail last_error_ keeps the neural network's message.
  std::lock_guard network_lock(engine_->network_mutex_);
  if (engine_->neural_network_) {
    const std::string path = GetCheAiFilePath("neural_network.dat");
    if (engine_->neural_network_->SaveToFile(path)) {
      LogChe(LogLevel::INFO,
             fmt::format("[SAVE_MANAGER] Neural network saved: {} bytes", FileSize(path)));
    } else {
      last_error_ = "Failed to save neural network";
      ok = false;
    }
  }
  return ok;
}

bool AISaveManager::SavePatterns() {
  if (!HasEngineAndDatabase()) return false;
  if (!engine_->pattern_memory_) {
    last_error_ = "Pattern memory not initialized";
    return false;
  }
  const auto temporal = engine_->pattern_memory_->GetTemporalPatterns();
  const auto activity = engine_->pattern_memory_->GetActivityPatterns();
  auto statements = BuildPatternStatements(temporal, activity);
  // With no patterns, nothing is queued and the method still logs and answers true.
  if (!statements.empty() && !ExecuteBatch(std::move(statements), "SavePatterns")) return false;
  LogChe(LogLevel::INFO, fmt::format("[SAVE_MANAGER] Patterns saved: {} temporal, {} activity",
                                     temporal.size(), activity.size()));
  return true;
}

bool AISaveManager::SaveBehavioralSignatures() {
  if (!HasEngineAndDatabase()) return false;
  if (!engine_->signature_collector_) {
    last_error_ = "Behavioral collector not initialized";
    return false;
  }
  // The collector writes on its own path; nothing here checks its outcome.
  engine_->signature_collector_->SaveToDatabase();
  LogChe(LogLevel::INFO, "[SAVE_MANAGER] Behavioral signatures saved");
  return true;
}

bool AISaveManager::SaveBaselines() {
  if (!HasEngineAndDatabase()) return false;
  auto statements = BuildBaselineStatements(engine_->GetBaselineSummary(), ClockWallSeconds(clock_));
  if (!ExecuteBatch(std::move(statements), "SaveBaselines")) return false;
  // Five components also when the GPU row was left out.
  LogChe(LogLevel::INFO, "[SAVE_MANAGER] Component baselines saved (5 components)");
  return true;
}

bool AISaveManager::SaveThresholds() {
  if (!HasEngineAndDatabase()) return false;
  if (!engine_->threshold_manager_) return false;
  engine_->threshold_manager_->SaveAllThresholds();
  LogChe(LogLevel::INFO, "[SAVE_MANAGER] Adaptive thresholds saved");
  return true;
}

bool AISaveManager::SaveLearningMetrics() {
  if (!HasEngineAndDatabase()) return false;
  // The only save that logs nothing; its answer is the statement's outcome.
  return ExecuteSQL(BuildLearningMetricsStatement(engine_->GetStatistics(),
                                                  engine_->GetSystemStatus(), ClockWallSeconds(clock_)),
                    "SaveLearningMetrics");
}

bool AISaveManager::SaveStateHistory() {
  if (!HasEngineAndDatabase()) return false;
  engine_->SaveStateHistoryToDatabase();
  LogChe(LogLevel::INFO, "[SAVE_MANAGER] State history saved");
  return true;
}

bool AISaveManager::SaveAnomalies() {
  if (!HasEngineAndDatabase()) return false;
  const auto records = engine_->GetRecentAnomalyRecords(kSavedAnomalies);
  // No recent anomalies counts as success, writes nothing and logs nothing.
  if (records.empty()) return true;
  if (!ExecuteBatch(BuildAnomalyStatements(records), "SaveAnomalies")) return false;
  LogChe(LogLevel::INFO, fmt::format("[SAVE_MANAGER] Anomalies saved: {} records", records.size()));
  return true;
}

bool AISaveManager::SaveFullCheckpoint() {
  LogChe(LogLevel::INFO, "[SAVE_MANAGER] Full checkpoint started...");
  // Every operation runs whatever the earlier ones answered.
  bool ok = true;
  for (bool (AISaveManager::*operation)() :
       {&AISaveManager::SaveAIModels, &AISaveManager::SavePatterns,
        &AISaveManager::SaveBehavioralSignatures, &AISaveManager::SaveBaselines,
        &AISaveManager::SaveThresholds, &AISaveManager::SaveLearningMetrics,
        &AISaveManager::SaveStateHistory, &AISaveManager::SaveAnomalies}) {
    // Each failing operation overwrites last_error_, so the logged message is that of the last
    // failure.
    if (!(this->*operation)()) ok = false;
  }
  if (!ok) {
    LogChe(LogLevel::ERROR, "[SAVE_MANAGER] Full checkpoint failed: " + last_error_);
    return false;
  }
  // Both are only queued, not awaited, so a true answer does not mean they have run.
  CheckpointWAL();
  OptimizeDatabase();
  LogChe(LogLevel::INFO, "[SAVE_MANAGER] Full checkpoint completed successfully");
  return true;
}

void AISaveManager::CheckpointWAL() {
  if (db_handler_ == nullptr || !port_) return;
  LogChe(LogLevel::INFO, "[SAVE_MANAGER] Executing WAL checkpoint...");
  Database::SQLiteManager* db = &db_handler_->Connection();
  // Queued even when called on the writer thread, so it runs after the current operation.
  port_->Queue([db] { db->PerformCheckpoint("PASSIVE"); }, "WAL_Checkpoint");
}

void AISaveManager::OptimizeDatabase() {
  if (db_handler_ == nullptr || !port_) return;
  LogChe(LogLevel::INFO, "[SAVE_MANAGER] Optimizing database...");
  Database::SQLiteManager* db = &db_handler_->Connection();
  // Its result is not observed; it only runs after the operations queued before it.
  port_->Queue([db] { db->ExecuteSQL("PRAGMA optimize;"); }, "Database_Optimize");
}

}  // namespace Kestrune::CHE
