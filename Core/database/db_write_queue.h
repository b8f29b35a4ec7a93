#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "Core/database/checkpoint_connection.h"
#include "Core/database/wal_checkpoint_policy.h"
#include "Core/platform/base/clock.h"

namespace Kestrune::Database {

// The single background writer of the database. Writes arrive as closures
// that do their own SQL; one worker thread runs them one at a time, in the
// order they were queued, 10 ms apart, after a start delay of 3 s. While
// idle the worker runs the WAL checkpoint policy. Stop drains: it returns
// only once every closure accepted before it (and every closure those queue
// in turn) has run; after that drain the queue refuses new closures.
//
// The process-wide instance is GetInstance(); tests construct their own with
// a fake clock and their own connection.
//
// Threading: EnqueueWrite, WaitForEmpty, IsRunning and IsWorkerThread may be
// called from any thread, closures included. Start and Stop may be called
// from any thread but the worker; lifecycle_mutex_ serialises them. mutex_
// guards queue_, accepting_ and active_tasks_; it is released while a
// closure runs, during the pause after it and during the checkpoint section,
// so it is never held together with the connection manager's lock.
class DbWriteQueue {
 public:
  DbWriteQueue(CheckpointConnection& connection, const kestrune::platform::Clock& clock);
  // Stops (draining) and joins the worker.
  ~DbWriteQueue();

  DbWriteQueue(const DbWriteQueue&) = delete;
  DbWriteQueue& operator=(const DbWriteQueue&) = delete;

  // The process-wide queue, writing through SQLiteManager::GetInstance().
  static DbWriteQueue& GetInstance();

  // Queues one closure, or refuses it (logged, never run) when the queue is
  // not running or has finished its final drain.
  void EnqueueWrite(std::function<void()> write);

  // Starts the worker; nothing when already running.
  void Start();
  // Drains and joins the worker; nothing when not running.
  void Stop();

  // Blocks until nothing is queued or running, or the queue is not running
  // (true), or `timeout_ms` passes on the clock (false).
  bool WaitForEmpty(std::int64_t timeout_ms);

  bool IsRunning() const { return running_.load(); }
  // True on the worker thread, i.e. inside a closure.
  bool IsWorkerThread() const;

 private:
  void ProcessQueue();
  // Runs one closure, counting and logging its outcome; `timed` adds the
  // slow-task message of normal operation.
  void RunClosure(std::function<void()>& write, bool timed);
  // Runs every queued closure without pauses and closes the queue; entered
  // and left with `lock` held.
  void Drain(std::unique_lock<std::mutex>& lock);

  const kestrune::platform::Clock& clock_;
  WalCheckpointPolicy checkpoint_policy_;  // worker thread only

  std::mutex lifecycle_mutex_;
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  bool accepting_ = false;                   // guarded by mutex_
  std::uint64_t active_tasks_ = 0;           // guarded by mutex_
  std::condition_variable cv_;
  std::condition_variable empty_cv_;

  std::atomic<bool> running_{false};
  std::atomic<bool> stop_requested_{false};
  std::unique_ptr<std::thread> worker_thread_;  // guarded by lifecycle_mutex_
  std::atomic<std::thread::id> worker_id_{};

  std::atomic<std::uint64_t> processed_count_{0};
  std::atomic<std::uint64_t> failed_count_{0};
  std::atomic<std::int32_t> enqueue_number_{0};
};

}  // namespace Kestrune::Database
