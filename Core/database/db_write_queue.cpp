/*
 * Runs write closures one at a time on a single worker thread, in the order that EnqueueWrite
 * accepted them. running_ and accepting_ gate intake: Start opens both and launches ProcessQueue.
 * Stop sets stop_requested_, then wakes and joins the worker, which runs every accepted closure
 * and closes accepting_ under mutex_ before it leaves. While idle, the worker runs the checkpoint
 * policy's step and wakes every 100 ms. empty_cv_ is notified whenever the queue is empty with no
 * closure running, which is what WaitForEmpty waits for. Exceptions from a closure are caught and
 * counted and never reach the code that queued it.
 */
#include "Core/database/db_write_queue.h"

#include <chrono>
#include <exception>
#include <string>

#include "Core/database/db_log.h"
#include "Core/database/sqlite_manager.h"

namespace Kestrune::Database {
using namespace std::chrono_literals;

namespace {

// The worker sleeps this long after it starts before taking any closure. Writes accepted meanwhile
// wait in the queue, and a Stop during the delay waits until it ends.
constexpr auto kStartDelay = 3s;
constexpr auto kIdleWait = 100ms;
constexpr auto kPauseAfterWrite = 10ms;
constexpr long long kSlowTaskMs = 1000;

}  // namespace

// The checkpoint policy is built on the same connection and clock.
DbWriteQueue::DbWriteQueue(CheckpointConnection& connection, const kestrune::platform::Clock& clock)
    : clock_(clock), checkpoint_policy_(connection, clock) {
  // The logger must outlive this object, whose destructor logs.
  Logger::Instance();
}

// Stop normally drains and joins. Clearing afterwards drops any closures it left behind, as when
// Stop was called on the worker thread and returned early.
DbWriteQueue::~DbWriteQueue() {
  Stop();
  std::lock_guard lock(mutex_);
  queue_.clear();
}

DbWriteQueue& DbWriteQueue::GetInstance() {
  static DbWriteQueue instance(SQLiteManager::GetInstance(), kestrune::platform::SystemClock());
  return instance;
}

bool DbWriteQueue::IsWorkerThread() const {
  return worker_id_.load() == std::this_thread::get_id();
}

void DbWriteQueue::EnqueueWrite(std::function<void()> write) {
  const auto refuse = [this] {
    LogDatabase(LogLevel::ERROR,
                TimePrefix(clock_) + "[DB_QUEUE] ERROR: Cannot enqueue - queue not running!");
  };
  // This check refuses quickly without the lock; accepting_, read under mutex_, is what actually
  // decides, since Drain closes it under the same lock.
  if (!running_.load()) {
    refuse();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (!accepting_) {
      refuse();
      return;
    }
    // Numbers each accepted write; the logged size includes the closure about to be added.
    const std::int32_t number = ++enqueue_number_;
    LogDatabase(LogLevel::INFO,
                TimePrefix(clock_) + "[DB_WRITE_TRACKER #" + std::to_string(number) +
                    "] Database write queued (Queue size: " + std::to_string(queue_.size() + 1) +
                    ")");
    queue_.push_back(std::move(write));
  }
  // Notified after mutex_ is released, so the woken worker does not block on it.
  cv_.notify_one();
}

void DbWriteQueue::Start() {
  std::lock_guard lifecycle(lifecycle_mutex_);
  if (running_.load()) return;
  stop_requested_ = false;
  running_ = true;
  {
    std::lock_guard lock(mutex_);
    active_tasks_ = 0;
    accepting_ = true;
  }
  try {
    // If the thread cannot be created, the flags are put back so the queue reads as stopped, and
    // the exception goes to the caller.
    worker_thread_ = std::make_unique<std::thread>(&DbWriteQueue::ProcessQueue, this);
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      accepting_ = false;
    }
    running_ = false;
    throw;
  }
  LogDatabase(LogLevel::INFO, TimePrefix(clock_) + "[DB_QUEUE] Database write queue started");
}

void DbWriteQueue::Stop() {
  std::lock_guard lifecycle(lifecycle_mutex_);
  if (!running_.load()) return;
  if (IsWorkerThread()) {
    // The worker cannot join itself; its owner stops it from outside.
    LogDatabase(LogLevel::ERROR,
                TimePrefix(clock_) + "[DB_QUEUE] ERROR: Stop requested by the worker thread");
    return;
  }
  LogDatabase(LogLevel::INFO, TimePrefix(clock_) + "[DB_QUEUE] Stopping database write queue...");
  {
    std::lock_guard lock(mutex_);
    stop_requested_ = true;
  }
  cv_.notify_all();
  // The join returns only after Drain has run every accepted closure.
  if (worker_thread_ && worker_thread_->joinable()) worker_thread_->join();
  running_ = false;
  {
    std::lock_guard lock(mutex_);
    // Once running_ is false, every WaitForEmpty predicate is true; this wakes the threads still
    // waiting.
    empty_cv_.notify_all();
  }
  LogDatabase(LogLevel::INFO, TimePrefix(clock_) +
                                  "[DB_QUEUE] Database write queue stopped. Processed: " +
                                  std::to_string(processed_count_.load()) +
                                  ", Failed: " + std::to_string(failed_count_.load()));
}

bool DbWriteQueue::WaitForEmpty(std::int64_t timeout_ms) {
  std::unique_lock lock(mutex_);
  const auto idle = [this] { return !running_.load() || (queue_.empty() && active_tasks_ == 0); };
  // A zero or negative timeout checks once without waiting. Both paths return true when the queue
  // is not running, even if closures were left unrun.
  if (timeout_ms <= 0) return idle();
  const auto deadline = clock_.SteadyNow() + std::chrono::milliseconds(timeout_ms);
  return clock_.WaitUntil(empty_cv_, lock, deadline, idle);
}

// timed is true only on the main loop's path; closures run by Drain are not timed.
void DbWriteQueue::RunClosure(std::function<void()>& write, bool timed) {
  const auto started = clock_.SteadyNow();
  try {
    write();
    ++processed_count_;
    const auto elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.SteadyNow() - started).count();
    if (timed && elapsed_ms > kSlowTaskMs) {
      LogDatabase(LogLevel::INFO, TimePrefix(clock_) + "[DB_QUEUE] Slow task completed in " +
                                      std::to_string(elapsed_ms) + "ms");
    }
  } catch (const std::exception& e) {
    LogDatabase(LogLevel::ERROR, TimePrefix(clock_) + "[DB_QUEUE] Task failed: " + e.what());
    ++failed_count_;
  } catch (...) {
    LogDatabase(LogLevel::ERROR,
                TimePrefix(clock_) + "[DB_QUEUE] Task failed with unknown exception");
    ++failed_count_;
  }
}

void DbWriteQueue::Drain(std::unique_lock<std::mutex>& lock) {
  while (!queue_.empty()) {
    std::function<void()> write = std::move(queue_.front());
    queue_.pop_front();
    ++active_tasks_;
    lock.unlock();
    RunClosure(write, false);
    lock.lock();
    // The guard keeps the count from going below zero.
    if (active_tasks_ > 0) --active_tasks_;
  }
  // Checked and closed under one hold of mutex_: no accepted closure can be
  // left behind the drain.
  accepting_ = false;
  empty_cv_.notify_all();
}

void DbWriteQueue::ProcessQueue() {
  worker_id_ = std::this_thread::get_id();
  LogDatabase(LogLevel::INFO, TimePrefix(clock_) + "[DB_QUEUE] Worker thread started");
  clock_.SleepFor(kStartDelay);
  LogDatabase(LogLevel::INFO,
              TimePrefix(clock_) + "[DB_QUEUE] Startup delay complete, beginning normal operation");
  checkpoint_policy_.Reset(clock_.SteadyNow());

  std::unique_lock lock(mutex_);
  while (!stop_requested_.load()) {
    const auto now = clock_.SteadyNow();
    // The checkpoint step runs only when no write is waiting, with mutex_ held and passed along.
    if (queue_.empty()) checkpoint_policy_.RunIdleStep(lock, now);
    if (queue_.empty()) {
      clock_.WaitUntil(cv_, lock, clock_.SteadyNow() + kIdleWait,
                       [this] { return stop_requested_.load() || !queue_.empty(); });
      // Notifies after every idle wake, so WaitForEmpty sees an idle queue within about 100 ms.
      if (queue_.empty() && active_tasks_ == 0) empty_cv_.notify_all();
    }
    if (stop_requested_.load()) break;
    if (queue_.empty()) continue;

    std::function<void()> write = std::move(queue_.front());
    queue_.pop_front();
    ++active_tasks_;
    lock.unlock();
    RunClosure(write, true);
    // The pause follows every closure and happens outside the lock, so enqueuers are not blocked
    // by it.
    clock_.SleepFor(kPauseAfterWrite);
    lock.lock();
    if (active_tasks_ > 0) --active_tasks_;
    if (queue_.empty() && active_tasks_ == 0) empty_cv_.notify_all();
  }
  // However the loop ended (idle, after a closure, right after the start
  // delay), every accepted closure runs before the worker leaves.
  Drain(lock);
  lock.unlock();

  LogDatabase(LogLevel::INFO, TimePrefix(clock_) + "[DB_QUEUE] Worker thread exiting");
  {
    std::lock_guard relock(mutex_);
    // Resets the task count for a later Start and wakes any remaining waiters before worker_id_ is
    // cleared.
    active_tasks_ = 0;
    empty_cv_.notify_all();
  }
  worker_id_ = std::thread::id();
}

}  // namespace Kestrune::Database
