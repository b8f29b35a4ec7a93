/*
 * Queues requests to persist kinds of learned state, limits how often each kind is saved, and runs
 * them in small batches on the database writer thread. RequestSave files requests into critical or
 * pending deques in Shared. A dedicated save thread waits for requests or the auto-save interval,
 * takes up to five requests with critical ones first, and hands a closure to a SaveQueuePort. That
 * closure runs RunBatch under the recursive execution mutex, which also serialises emergency saves
 * and the destructor's close. Shared is held by shared_ptr, so a closure run after destruction
 * finds closed set and does nothing. Initialize must come before Start and RequestSave.
 */
#include "Core/che/ai_save_manager.h"

#include <chrono>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "Core/che/che_log.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/db_write_queue.h"
#include "Core/platform/base/host_thread.h"

namespace Kestrune::CHE {

namespace {

using kestrune::platform::Clock;

// How long an emergency save handed to the writer thread is awaited.
constexpr std::chrono::seconds kEmergencyWait{10};
// How long Stop waits for the write queue to drain.
constexpr std::int32_t kDrainWaitMs = 10000;
// Requests taken per batch.
constexpr std::size_t kBatchSize = 5;

// The shortest spacing between non-critical saves of one type. For example, a THRESHOLDS request 7
// s after its last successful save is dropped, and one 10 s after is accepted.
std::int32_t MinimumIntervalSeconds(SaveType type) {
  switch (type) {
    case SaveType::AI_MODELS: return 30;
    case SaveType::PATTERNS:
    case SaveType::BEHAVIORAL_SIGS: return 60;
    case SaveType::THRESHOLDS: return 10;
    default: return 5;
  }
}

// Integer division truncates, so 9.9 s counts as 9 and still falls short of a 10 s minimum.
std::int64_t WholeSecondsBetween(Clock::SteadyTime from, Clock::SteadyTime to) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count() / 1'000'000'000;
}

// Lets the manager queue, poll and drain through SaveQueuePort alone. This adapter forwards to the
// handler's write queue; a port passed in Services replaces it.
class HandlerSaveQueuePort final : public SaveQueuePort {
 public:
  explicit HandlerSaveQueuePort(Database::DbOperationsHandler& handler) : handler_(handler) {}
  void Queue(std::function<void()> operation, const std::string& requester) override {
    handler_.QueueWriteOperation(std::move(operation), requester);
  }
  bool IsRunning() const override { return handler_.WriteQueue().IsRunning(); }
  bool WaitForEmpty(std::int32_t timeout_ms) override {
    return handler_.WriteQueue().WaitForEmpty(timeout_ms);
  }
  bool IsWorkerThread() const override { return handler_.WriteQueue().IsWorkerThread(); }

 private:
  Database::DbOperationsHandler& handler_;
};

}  // namespace

std::shared_ptr<SaveQueuePort> MakeHandlerSaveQueuePort(Database::DbOperationsHandler& handler) {
  return std::make_shared<HandlerSaveQueuePort>(handler);
}

// What a handed-over operation needs after the manager may be gone.
struct AISaveManager::Shared {
  std::mutex queue_mutex;
  std::condition_variable queue_cv;
  std::deque<SaveRequest> pending_saves;   // guarded by queue_mutex
  std::deque<SaveRequest> critical_saves;  // guarded by queue_mutex
  std::map<SaveType, Clock::SteadyTime> last_save_time;  // guarded by queue_mutex
  Clock::SteadyTime last_auto_save{};                    // guarded by queue_mutex

  // Held for each whole execution of save operations. Recursive, so that an
  // execution already on the writer thread may run the emergency chain.
  std::recursive_mutex execution_mutex;
  // Set only by the destructor while it holds execution_mutex. Every queued closure checks it
  // under the same mutex before touching manager, so the manager cannot be destroyed while a
  // closure is using it.
  bool closed = false;              // guarded by execution_mutex
  AISaveManager* manager = nullptr;  // valid while !closed
};

AISaveManager::AISaveManager() : AISaveManager(Services{}) {}

AISaveManager::AISaveManager(Services services)
    : clock_(*services.clock),
      start_thread_(std::move(services.start_thread)),
      injected_port_(std::move(services.port)),
      runner_(std::move(services.runner)),
      shared_(std::make_shared<Shared>()) {
  // With no injected starter, the platform host-thread starter is used.
  if (!start_thread_) start_thread_ = kestrune::platform::StartHostThread;
  // Back-pointer read only by queued closures, after they check closed.
  shared_->manager = this;
}

AISaveManager::~AISaveManager() {
  // Stop comes first so the save thread queues nothing more. Taking execution_mutex then waits out
  // any closure already running, and setting closed makes later closures no-ops.
  Stop();
  std::lock_guard lock(shared_->execution_mutex);
  shared_->closed = true;
}

void AISaveManager::Initialize(CHEEngine* engine, Database::DbOperationsHandler* db_handler) {
  {
    std::lock_guard lock(shared_->queue_mutex);
    engine_ = engine;
    db_handler_ = db_handler;
    // An injected port wins over the handler. With neither, port_ is empty, so taken batches are
    // not handed to any queue.
    if (injected_port_) {
      port_ = injected_port_;
    } else if (db_handler != nullptr) {
      port_ = MakeHandlerSaveQueuePort(*db_handler);
    } else {
      port_.reset();
    }
    initialized_.store(true);
    const Clock::SteadyTime now = clock_.SteadyNow();
    for (std::int32_t type = 0; type <= static_cast<std::int32_t>(SaveType::FULL_CHECKPOINT);
         ++type) {
      // Back-dating every type's last save by a day lets the first non-critical request of each
      // type pass the spacing check.
      shared_->last_save_time[static_cast<SaveType>(type)] = now - std::chrono::seconds(86400);
    }
    shared_->last_auto_save = now;
  }
  LogChe(LogLevel::INFO, "[SAVE_MANAGER] Initialized with CHE engine and database handler");
}

void AISaveManager::RequestSave(SaveType type, bool critical) {
  if (!initialized_.load()) {
    LogChe(LogLevel::ERROR, "[SAVE_MANAGER] Not ready - save request ignored");
    return;
  }
  {
    std::lock_guard lock(shared_->queue_mutex);
    // Critical requests skip the spacing check. The check measures from the last successful save,
    // not the last request, so repeats made before that save runs are all queued.
    if (!critical) {
      auto last = shared_->last_save_time.find(type);
      if (last != shared_->last_save_time.end() &&
          WholeSecondsBetween(last->second, clock_.SteadyNow()) < MinimumIntervalSeconds(type)) {
        return;
      }
    }
    SaveRequest request{type, 0, critical};
    if (critical) {
      shared_->critical_saves.push_back(request);
      LogChe(LogLevel::INFO, "[SAVE_MANAGER] Critical save requested: " + SaveTypeToString(type));
    } else {
      shared_->pending_saves.push_back(request);
    }
  }
  shared_->queue_cv.notify_one();
}

void AISaveManager::RequestSaves(const std::vector<SaveType>& types, bool critical) {
  for (SaveType type : types) RequestSave(type, critical);
}

void AISaveManager::SetAutoSaveEnabled(bool enabled) { auto_save_enabled_.store(enabled); }
void AISaveManager::SetAutoSaveInterval(std::int32_t seconds) {
  // Values below one second are raised to 1, so 0 or -5 becomes 1 s.
  auto_save_interval_s_.store(seconds < 1 ? 1 : seconds);
}
void AISaveManager::SetCheckpointInterval(std::int32_t requests) {
  checkpoint_interval_.store(requests);
}

void AISaveManager::Start() {
  if (!initialized_.load()) {
    LogChe(LogLevel::ERROR, "[SAVE_MANAGER] Cannot start - not initialized!");
    return;
  }
  if (save_thread_ && save_thread_->joinable()) {
    LogChe(LogLevel::INFO, "[SAVE_MANAGER] Already running");
    return;
  }
  stop_requested_.store(false);
  save_thread_ = std::make_unique<std::thread>(start_thread_([this] { SaveThreadFunction(); }));
  LogChe(LogLevel::INFO, "[SAVE_MANAGER] Started save thread");
}

void AISaveManager::Stop() {
  if (!save_thread_ || !save_thread_->joinable()) return;
  LogChe(LogLevel::INFO, "[SAVE_MANAGER] Stopping...");
  // Rather than running each waiting request, Stop runs one emergency save of AI models, learning
  // metrics and thresholds. The deques themselves are not cleared.
  std::size_t waiting = 0;
  {
    std::lock_guard lock(shared_->queue_mutex);
    waiting = shared_->pending_saves.size() + shared_->critical_saves.size();
  }
  if (waiting > 0) {
    LogChe(LogLevel::INFO, fmt::format("[SAVE_MANAGER] Processing {} pending saves...", waiting));
    EmergencySave();
  }
  {
    std::lock_guard lock(shared_->queue_mutex);
    // The flag is set under queue_mutex so the save thread cannot check its predicate, miss the
    // flag and then sleep through the notify.
    stop_requested_.store(true);
  }
  shared_->queue_cv.notify_all();
  save_thread_->join();
  // Waits up to 10000 ms for batches already handed to the write queue. This happens after the
  // join, so no new batch can arrive meanwhile.
  if (port_ && port_->IsRunning()) {
    try {
      port_->WaitForEmpty(kDrainWaitMs);
    } catch (...) {
      // A failed drain wait does not stop the shutdown.
    }
  }
  // Resetting lets a later Start create a new thread and makes a repeated Stop return at once.
  save_thread_.reset();
  LogChe(LogLevel::INFO, "[SAVE_MANAGER] Stopped");
}

void AISaveManager::SaveThreadFunction() {
  LogChe(LogLevel::INFO, "[SAVE_MANAGER] Save thread started");
  while (!stop_requested_.load()) {
    std::vector<SaveRequest> batch;
    {
      std::unique_lock lock(shared_->queue_mutex);
      const std::int32_t interval = auto_save_interval_s_.load();
      const Clock::SteadyTime begin = clock_.SteadyNow();
      Clock::SteadyTime deadline = Clock::SteadyTime::max();
      // The deadline is capped at SteadyTime::max() instead of overflowing when begin is near the
      // end of the clock's range.
      if (Clock::SteadyTime::max() - begin > std::chrono::seconds(interval)) {
        deadline = begin + std::chrono::seconds(interval);
      }
      clock_.WaitUntil(shared_->queue_cv, lock, deadline, [this] {
        return stop_requested_.load() || !shared_->critical_saves.empty() ||
               !shared_->pending_saves.empty();
      });
      if (stop_requested_.load()) break;
      const Clock::SteadyTime now = clock_.SteadyNow();
      // Auto-save fires only when nothing is queued and a full interval has passed since the last
      // one. For example, with an interval of 60 s and the last auto-save 60 s ago, it pushes
      // AI_MODELS, LEARNING_METRICS and THRESHOLDS straight onto the deque, bypassing
      // RequestSave's spacing check.
      if (auto_save_enabled_.load() && shared_->critical_saves.empty() &&
          shared_->pending_saves.empty() &&
          WholeSecondsBetween(shared_->last_auto_save, now) >= interval) {
        for (SaveType type : {SaveType::AI_MODELS, SaveType::LEARNING_METRICS,
                              SaveType::THRESHOLDS}) {
          shared_->pending_saves.push_back(SaveRequest{type, 0, false});
        }
        shared_->last_auto_save = now;
        LogChe(LogLevel::INFO, "[SAVE_MANAGER] Auto-save triggered");
      }
      batch = TakeBatch(kBatchSize);
    }
    // A wake-up by timeout with nothing to take loops back to waiting.
    if (batch.empty()) continue;
    const std::size_t size = batch.size();
    if (port_) {
      port_->Queue(
          [shared = shared_, batch = std::move(batch)]() mutable {
            std::lock_guard execution(shared->execution_mutex);
            if (shared->closed) return;
            shared->manager->RunBatch(batch);
          },
          "SaveManager:BatchSave");
    }
    // Logged once the batch is queued, before it has run.
    LogChe(LogLevel::INFO, fmt::format("[SAVE_MANAGER] Batch save completed: {} operations", size));
  }
  LogChe(LogLevel::INFO, "[SAVE_MANAGER] Save thread stopped");
}

// The caller holds queue_mutex. Critical requests are drained first: with 2 critical and 7 pending
// and a count of 5, it takes 2 critical and 3 pending, and 4 pending remain.
std::vector<SaveRequest> AISaveManager::TakeBatch(std::size_t count) {
  std::vector<SaveRequest> batch;
  for (auto* queue : {&shared_->critical_saves, &shared_->pending_saves}) {
    while (!queue->empty() && batch.size() < count) {
      batch.push_back(queue->front());
      queue->pop_front();
    }
  }
  return batch;
}

void AISaveManager::RunBatch(std::vector<SaveRequest>& batch) {
  for (SaveRequest& request : batch) {
    if (ExecuteSave(request)) continue;
    // A failed request goes back to its own deque with retry_count raised by one until
    // max_retries_ is reached. No notify is sent, so it waits for the save thread's next wake-up.
    if (request.retry_count >= max_retries_) continue;
    ++request.retry_count;
    std::lock_guard lock(shared_->queue_mutex);
    (request.critical ? shared_->critical_saves : shared_->pending_saves).push_back(request);
  }
  // Every request counts, failed ones too. With an interval of 10 and full batches of 5, the WAL
  // checkpoint runs after the second batch. The counter is touched only under execution_mutex.
  saves_since_checkpoint_ += static_cast<std::int32_t>(batch.size());
  if (saves_since_checkpoint_ >= checkpoint_interval_.load()) {
    RunOperation("CheckpointWAL");
    saves_since_checkpoint_ = 0;
  }
}

bool AISaveManager::ExecuteSave(const SaveRequest& request) {
  bool ok = false;
  switch (request.type) {
    case SaveType::AI_MODELS: ok = RunOperation("SaveAIModels"); break;
    case SaveType::PATTERNS: ok = RunOperation("SavePatterns"); break;
    case SaveType::BEHAVIORAL_SIGS: ok = RunOperation("SaveBehavioralSignatures"); break;
    case SaveType::BASELINES: ok = RunOperation("SaveBaselines"); break;
    case SaveType::THRESHOLDS: ok = RunOperation("SaveThresholds"); break;
    case SaveType::LEARNING_METRICS: ok = RunOperation("SaveLearningMetrics"); break;
    case SaveType::STATE_HISTORY: ok = RunOperation("SaveStateHistory"); break;
    case SaveType::ANOMALIES: ok = RunOperation("SaveAnomalies"); break;
    case SaveType::FULL_CHECKPOINT: ok = RunOperation("SaveFullCheckpoint"); break;
    case SaveType::EMERGENCY_SAVE: ok = RunEmergencyChain(); break;
    default: return false;
  }
  // Only a success moves last_save_time, so after a failure the next non-critical request of that
  // type passes the spacing check at once.
  if (!ok) return false;
  std::lock_guard lock(shared_->queue_mutex);
  shared_->last_save_time[request.type] = clock_.SteadyNow();
  return true;
}

bool AISaveManager::RunEmergencyChain() {
  // The && stops at the first failing step, so later steps are skipped and the whole save reports
  // failure.
  return RunOperation("SaveAIModels") && RunOperation("SaveLearningMetrics") &&
         RunOperation("SaveThresholds");
}

bool AISaveManager::RunOperation(std::string_view operation) {
  // An injected runner takes over every named operation, CheckpointWAL included.
  if (runner_) return runner_(operation);
  if (operation == "SaveAIModels") return SaveAIModels();
  if (operation == "SavePatterns") return SavePatterns();
  if (operation == "SaveBehavioralSignatures") return SaveBehavioralSignatures();
  if (operation == "SaveBaselines") return SaveBaselines();
  if (operation == "SaveThresholds") return SaveThresholds();
  if (operation == "SaveLearningMetrics") return SaveLearningMetrics();
  if (operation == "SaveStateHistory") return SaveStateHistory();
  if (operation == "SaveAnomalies") return SaveAnomalies();
  if (operation == "SaveFullCheckpoint") return SaveFullCheckpoint();
  // CheckpointWAL gives no result and always counts as success.
  if (operation == "CheckpointWAL") {
    CheckpointWAL();
    return true;
  }
  return false;
}

bool AISaveManager::EmergencySave() {
  if (!initialized_.load()) return false;
  LogChe(LogLevel::INFO, "[SAVE_MANAGER] Emergency save initiated...");
  const SaveRequest request{SaveType::EMERGENCY_SAVE, 0, true};
  bool ok = false;
  // The save is handed to the writer thread only from other threads. On the writer thread itself,
  // queuing and then waiting would block the very thread that must run it. Instead it runs inline,
  // and the recursive execution_mutex allows this even inside a batch.
  if (port_ && port_->IsRunning() && !port_->IsWorkerThread()) {
    // Hand the execution to the writer thread, where batches run, and wait
    // for its answer.
    struct Outcome {
      std::mutex mutex;
      std::condition_variable cv;
      bool done = false;  // guarded by mutex
      bool ok = false;    // guarded by mutex
    };
    // Shared ownership keeps the outcome alive if the closure runs after this call has timed out
    // and returned.
    auto outcome = std::make_shared<Outcome>();
    port_->Queue(
        [shared = shared_, outcome, request] {
          bool result = false;
          {
            std::lock_guard execution(shared->execution_mutex);
            if (!shared->closed) result = shared->manager->ExecuteSave(request);
          }
          {
            std::lock_guard lock(outcome->mutex);
            outcome->done = true;
            outcome->ok = result;
          }
          outcome->cv.notify_all();
        },
        "SaveManager:EmergencySave");
    std::unique_lock lock(outcome->mutex);
    // Waits up to 10 s. After a timeout the queued save may still run later, and its result is
    // discarded.
    if (clock_.WaitUntil(outcome->cv, lock, clock_.SteadyNow() + kEmergencyWait,
                         [&outcome] { return outcome->done; })) {
      ok = outcome->ok;
    } else {
      lock.unlock();
      // last_error_ is written under execution_mutex, like other state that executions touch.
      std::lock_guard execution(shared_->execution_mutex);
      last_error_ = "Emergency save timed out";
    }
  } else {
    // Taken when there is no port, the queue is not running, or the caller is the writer thread;
    // the save then runs on the calling thread.
    std::lock_guard execution(shared_->execution_mutex);
    ok = ExecuteSave(request);
  }
  if (ok) {
    LogChe(LogLevel::INFO, "[SAVE_MANAGER] Emergency save completed successfully");
  } else {
    LogChe(LogLevel::ERROR, "[SAVE_MANAGER] Emergency save FAILED!");
  }
  return ok;
}

std::string AISaveManager::SaveTypeToString(SaveType type) {
  switch (type) {
    case SaveType::AI_MODELS: return "AI_MODELS";
    case SaveType::PATTERNS: return "PATTERNS";
    case SaveType::BEHAVIORAL_SIGS: return "BEHAVIORAL_SIGS";
    case SaveType::BASELINES: return "BASELINES";
    case SaveType::THRESHOLDS: return "THRESHOLDS";
    case SaveType::LEARNING_METRICS: return "LEARNING_METRICS";
    case SaveType::STATE_HISTORY: return "STATE_HISTORY";
    case SaveType::ANOMALIES: return "ANOMALIES";
    case SaveType::FULL_CHECKPOINT: return "FULL_CHECKPOINT";
    case SaveType::EMERGENCY_SAVE: return "EMERGENCY_SAVE";
  }
  // Reached only for a value outside the named enumerators.
  return "UNKNOWN";
}

}  // namespace Kestrune::CHE
