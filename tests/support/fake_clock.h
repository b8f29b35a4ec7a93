#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Core/platform/base/clock.h"

namespace kestrune::testing {

// A clock whose time moves only when the test says so.
//
// SleepFor blocks until Advance moves fake time past the deadline; in
// auto-advance mode it advances the clock by the requested duration and
// returns at once. Auto-advance may be kept to the waits of one thread:
// then only that thread's waits move time, and every other thread's wait
// parks until time passes its deadline, as without auto-advance. WaitUntil (used by ManualResetEvent and other waits)
// ends when its condition holds or fake time passes the deadline. The clock
// counts threads parked in SleepFor/WaitUntil so a test can wait until a
// worker is asleep before advancing.
//
// Wall time starts at 2025-01-01 00:00:00 UTC and moves with Advance;
// SetWall sets it without moving steady time.
//
// Every SleepFor and WaitUntil is recorded in a wait log, in call order, with
// the length it asked for (a WaitUntil asks for its deadline minus fake now at
// the call) and whether it has returned yet, so a test can check the
// cadence a worker chose without watching real time.
//
// Threading: every member is safe from any thread.
class FakeClock final : public platform::Clock {
 public:
  struct WaitRecord {
    enum class Kind { Sleep, WaitUntil };
    Kind kind;
    Duration requested;
    bool finished;  // the waiting call has returned
  };

  FakeClock();

  void Advance(Duration duration);
  void SetWall(WallTime wall);
  // Every thread's waits move time (or none's, when false).
  void SetAutoAdvance(bool enabled);
  // Only the calling thread's waits move time. For a test whose own thread
  // runs the code under test while workers of that code (a heartbeat, a
  // poller) wait on the same clock: with every thread advancing, a worker
  // that loops on short waits walks fake time past the deadlines of the
  // thread under test as fast as it gets the processor, so the outcome
  // would hang on the scheduler. Parked workers wake as that thread's waits
  // move time past their deadlines.
  void SetAutoAdvanceForThisThread();

  // Threads currently parked in SleepFor or WaitUntil.
  int SleepingThreads() const { return sleepers_.load(); }

  // Waits (in real time, at most `real_timeout`) until at least `count`
  // threads are parked. Returns whether that happened.
  bool WaitForSleepers(int count,
                       std::chrono::milliseconds real_timeout = std::chrono::seconds(10)) const;

  // The wait log, oldest first.
  std::vector<WaitRecord> Waits() const;
  void ClearWaits();

  // Waits (in real time, at most `real_timeout`) until the log holds at
  // least `count` records and the newest one is still parked. Returns that
  // newest record, or nothing on time-out.
  std::optional<WaitRecord> WaitForParkedWait(
      std::size_t count, std::chrono::milliseconds real_timeout = std::chrono::seconds(10)) const;

  SteadyTime SteadyNow() const override;
  WallTime WallNow() const override;
  void SleepFor(Duration duration) const override;
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 SteadyTime deadline, const std::function<bool()>& done) const override;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable advanced_;
  void AdvanceBy(Duration duration) const;
  // Appends a record and returns its position in the log.
  std::size_t LogWait(WaitRecord::Kind kind, Duration requested) const;
  void FinishWait(std::size_t index) const;
  // Whether a wait of the calling thread moves time; mutex_ held.
  bool AdvancesHere() const;

  // Mutable so that the const Clock operations can move time in auto-advance
  // mode.
  mutable SteadyTime steady_;  // guarded by mutex_
  mutable WallTime wall_;      // guarded by mutex_
  bool auto_advance_ = false;  // guarded by mutex_
  // The one thread whose waits move time, when auto-advance is kept to one.
  std::optional<std::thread::id> advancing_thread_;  // guarded by mutex_
  mutable std::atomic<int> sleepers_{0};

  // Taken after mutex_ when both are held, never before it.
  mutable std::mutex log_mutex_;
  mutable std::vector<WaitRecord> waits_;  // guarded by log_mutex_
  // Position of waits_[0] among all records ever made, so that ClearWaits
  // does not confuse a wait that is still parked.
  mutable std::size_t first_index_ = 0;    // guarded by log_mutex_
};

}  // namespace kestrune::testing
