#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Core/che/ai_save_manager.h"
#include "Core/che/che_engine.h"
#include "tests/support/capture_log_sink.h"

namespace Kestrune::CHE {

// The one way tests reach the engine's and the save manager's private
// state.
class CHEEngineTestPeer {
 public:
  static std::int64_t TotalSamples(const CHEEngine& e) { return e.total_samples_.load(); }
  static std::int64_t PhaseSamples(const CHEEngine& e) { return e.phase_samples_.load(); }
  static std::int32_t Phase(const CHEEngine& e) { return e.current_phase_.load(); }
  static std::int64_t LastLstmTraining(const CHEEngine& e) {
    return e.last_lstm_training_sample_.load();
  }
  static std::int64_t DroppedSamples(const CHEEngine& e) { return e.dropped_samples_.load(); }
  static std::size_t QueuedSamples(CHEEngine& e) {
    std::lock_guard lock(e.data_queue_mutex_);
    return e.data_queue_.size();
  }
  static std::int64_t ProposalHoldUntil(const CHEEngine& e) { return e.proposal_hold_until_; }
  static AISaveManager* SaveManager(CHEEngine& e) { return e.save_manager_.get(); }
  // Runs one sample through the worker's per-sample steps on the calling
  // thread (the engine need not run).
  static void ProcessSample(CHEEngine& e, CHEEngine::TelemetryData data) {
    e.ProcessQueuedSample(data);
  }

  static std::string LastError(AISaveManager& m) { return m.last_error_; }
  static std::int32_t SavesSinceCheckpoint(AISaveManager& m) { return m.saves_since_checkpoint_; }
  // The save thread's take and the batch operation's run, on the calling
  // thread (for a manager whose save thread is not running).
  static std::vector<SaveRequest> TakeBatch(AISaveManager& m, std::size_t count) {
    return m.TakeBatch(count);
  }
  static void RunBatch(AISaveManager& m, std::vector<SaveRequest> batch) { m.RunBatch(batch); }
  static void SetSavesSinceCheckpoint(AISaveManager& m, std::int32_t count) {
    m.saves_since_checkpoint_ = count;
  }
};

namespace testing {

// Waits in real time, at most `limit`, until `done` holds; whether it did.
template <typename Predicate>
bool Eventually(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A batch of one CPU metric: every record closes its batch.
CHEEngine::TelemetryBatch OneMetricBatch(double value = 50.0);
// A batch of `count` metrics of the given component types, in turn.
CHEEngine::TelemetryBatch Batch(const std::vector<std::string>& types);
// A closing one-metric sample for CHEEngineTestPeer::ProcessSample.
CHEEngine::TelemetryData ClosingSample();
// Runs `count` closing samples through the engine on the calling thread.
void FeedSamples(CHEEngine& engine, std::int64_t count);

// Attaches to the process-wide logger with the che_engine category at
// TRACE, and detaches again when destroyed.
class CheLogCapture {
 public:
  CheLogCapture();
  ~CheLogCapture();
  // The texts of the che_engine lines, oldest first.
  std::vector<std::string> Lines() const;
  std::size_t Count(const std::string& text) const;  // lines equal to `text`
  bool Contains(const std::string& part) const;       // some line holds `part`
  void Clear() { sink_.Clear(); }

 private:
  kestrune::testing::CaptureLogSink sink_;
};

// A write queue the test drives: operations wait until RunAll, or run at
// once on a thread of the port's own when auto-run is on. Records the
// requester of each operation.
class FakeSavePort final : public SaveQueuePort {
 public:
  ~FakeSavePort() override;
  void Queue(std::function<void()> operation, const std::string& requester) override;
  bool IsRunning() const override;
  bool WaitForEmpty(std::int32_t timeout_ms) override;
  bool IsWorkerThread() const override;

  void SetRunning(bool running);
  // Runs every queued operation on the port's own thread and waits for it.
  void RunAll();
  // From now on, operations run on the port's thread as they arrive.
  void SetAutoRun(bool enabled);
  std::vector<std::string> Requesters() const;
  std::size_t Queued() const;
  std::vector<std::int32_t> DrainWaits() const;
  std::thread::id WorkerId() const;

 private:
  void Worker();
  void EnsureWorker();

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> operations_;  // guarded by mutex_
  std::vector<std::string> requesters_;           // guarded by mutex_
  std::vector<std::int32_t> drain_waits_;         // guarded by mutex_
  bool running_ = true;                            // guarded by mutex_
  bool auto_run_ = false;                          // guarded by mutex_
  std::size_t run_requests_ = 0;                   // guarded by mutex_
  bool busy_ = false;                              // guarded by mutex_
  bool quit_ = false;                              // guarded by mutex_
  std::thread worker_;
  std::thread::id worker_id_;
};

// A scripted operation runner: answers per operation name (default true)
// and records every call with its thread and real-time interval.
class ScriptedRunner {
 public:
  struct Call {
    std::string operation;
    std::thread::id thread;
    std::int64_t begin_ns = 0;
    std::int64_t end_ns = 0;
  };

  AISaveManager::OperationRunner Runner();
  void SetResult(const std::string& operation, bool ok);
  // Every call of `operation` sleeps this long (real time) before it answers.
  void SetDelay(std::chrono::milliseconds delay);
  std::vector<Call> Calls() const;
  std::vector<std::string> Operations() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, bool>> results_;  // guarded by mutex_
  std::vector<Call> calls_;                            // guarded by mutex_
  std::chrono::milliseconds delay_{0};                 // guarded by mutex_
};

}  // namespace testing
}  // namespace Kestrune::CHE
