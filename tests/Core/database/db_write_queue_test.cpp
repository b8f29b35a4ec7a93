/*
 * Tests DbWriteQueue, whose single worker thread runs closures from EnqueueWrite in the order they
 * were queued, one at a time, after a start delay and with a gap between runs. Stop drains every
 * closure accepted before it returns. Most tests run the queue on a FakeClock moved by a
 * ClockTicker, so those delays pass quickly; one test uses the system clock to check the real
 * delay. Tests observe results through promises, atomics and the processed and failed counts in
 * captured log lines. A Gate holds a closure on the worker so a test can probe the queue while it
 * is busy.
 */
#include "Core/database/db_write_queue.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "tests/Core/database/database_test_env.h"

namespace Kestrune::Database {
namespace {

using namespace std::chrono_literals;
using kestrune::testing::FakeClock;
using testing::ClockTicker;
using testing::LogCapture;
using testing::WaitFor;

// A connection that is never open: the idle checkpoint step does nothing.
class ClosedConnection final : public CheckpointConnection {
 public:
  bool IsInitialized() const override { return false; }
  std::string GetDatabasePath() const override { return ""; }
  CheckpointResult PerformCheckpoint(const std::string&) override { return {}; }
  bool ExecuteSQL(const std::string&) override { return false; }
};

// A queue on a ticked fake clock.
struct Queue {
  FakeClock clock;
  ClockTicker ticker{clock};
  ClosedConnection connection;
  // Declared last, so it is built after and destroyed before the clock, ticker and connection it
  // refers to.
  DbWriteQueue queue{connection, clock};
};

// Blocks the closure that waits on it until Release.
class Gate {
 public:
  // Signals entry before blocking, so WaitEntered returns only once the worker is inside the
  // closure. Each Gate is single-use, since a promise may be set only once.
  void Wait() {
    entered_.set_value();
    released_.get_future().wait();
  }
  void WaitEntered() { entered_future_.wait(); }
  void Release() { released_.set_value(); }

 private:
  std::promise<void> entered_;
  // The future is taken once, at construction, because get_future may be called only once per
  // promise. It relies on entered_ being declared, and so built, first.
  std::future<void> entered_future_ = entered_.get_future();
  std::promise<void> released_;
};

// Uses the system clock, so this test takes at least three real seconds. The 10 s wait bounds it
// if the closure never runs.
TEST(DbWriteQueueTest, FirstClosureRunsAfterTheRealStartDelay) {
  ClosedConnection connection;
  DbWriteQueue queue(connection, kestrune::platform::SystemClock());
  std::promise<std::chrono::steady_clock::time_point> ran;
  const auto started = std::chrono::steady_clock::now();
  queue.Start();
  queue.EnqueueWrite([&ran] { ran.set_value(std::chrono::steady_clock::now()); });
  auto future = ran.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_GE(future.get() - started, 3s);
  queue.Stop();
}

TEST(DbWriteQueueTest, ClosuresRunInOrderOneAtATimeTenMillisecondsApart) {
  Queue q;
  LogCapture log(LogLevel::INFO);
  std::mutex mutex;
  std::vector<std::pair<int, FakeClock::SteadyTime>> runs;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  const auto started = q.clock.SteadyNow();
  q.queue.Start();
  for (int i = 0; i < 5; ++i) {
    q.queue.EnqueueWrite([&, i] {
      // running counts closures in flight, so a value above 1 means two closures overlapped on the
      // worker.
      if (++running > 1) overlapped = true;
      {
        std::lock_guard lock(mutex);
        runs.emplace_back(i, q.clock.SteadyNow());
      }
      --running;
    });
  }
  // This is checked right after the loop without waiting, so the line is logged during
  // EnqueueWrite. The first enqueue reports a queue size of 1.
  EXPECT_TRUE(log.Has("[DB_WRITE_TRACKER #1] Database write queued (Queue size: 1)"));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mutex);
    return runs.size() == 5;
  }));
  q.queue.Stop();

  EXPECT_FALSE(overlapped);
  // On the fake clock the first closure starts at least 3 s after Start, and each later one at
  // least 10 ms after the one before.
  EXPECT_GE(runs[0].second - started, 3s);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(runs[static_cast<std::size_t>(i)].first, i);
    if (i > 0) {
      EXPECT_GE(
          runs[static_cast<std::size_t>(i)].second - runs[static_cast<std::size_t>(i - 1)].second,
          10ms);
    }
  }
  EXPECT_TRUE(log.Has("[DB_QUEUE] Database write queue stopped. Processed: 5, Failed: 0"));
}

TEST(DbWriteQueueTest, FailingClosuresAreCountedAndTheWorkerGoesOn) {
  Queue q;
  LogCapture log(LogLevel::INFO);
  std::promise<void> last_ran;
  q.queue.Start();
  q.queue.EnqueueWrite([] { throw std::runtime_error("boom"); });
  q.queue.EnqueueWrite([] { throw 42; });
  // An empty std::function throws bad_function_call when called, and the worker logs and counts
  // this like the two throws above.
  q.queue.EnqueueWrite(std::function<void()>());
  q.queue.EnqueueWrite([&] { last_ran.set_value(); });
  // Only the fourth closure signals, so reaching it shows the worker went on after three failures.
  ASSERT_EQ(last_ran.get_future().wait_for(20s), std::future_status::ready);
  q.queue.Stop();
  EXPECT_TRUE(log.Has("[DB_QUEUE] Task failed: boom"));
  EXPECT_TRUE(log.Has("[DB_QUEUE] Task failed with unknown exception"));
  EXPECT_TRUE(log.Has("[DB_QUEUE] Task failed: bad_function_call"));
  EXPECT_TRUE(log.Has("Processed: 1, Failed: 3"));
}

TEST(DbWriteQueueTest, StopRunsEverythingAcceptedBeforeIt) {
  struct Case {
    const char* name;
    int expected;
    std::function<void(Queue&, std::atomic<int>&)> scenario;
  };
  const Case cases[] = {
      {"queued during the start delay", 50,
       [](Queue& q, std::atomic<int>& ran) {
         // Stop comes while the worker still waits out its start delay, yet all 50 must have run
         // by the time Stop returns.
         for (int i = 0; i < 50; ++i) q.queue.EnqueueWrite([&ran] { ++ran; });
         q.queue.Stop();
       }},
      {"queued behind a running closure", 21,
       [](Queue& q, std::atomic<int>& ran) {
         // The first closure holds the gate while 20 more are queued behind it, so Stop has to
         // wait for it.
         Gate gate;
         q.queue.EnqueueWrite([&] {
           gate.Wait();
           ++ran;
         });
         gate.WaitEntered();
         for (int i = 0; i < 20; ++i) q.queue.EnqueueWrite([&ran] { ++ran; });
         auto stopped = std::async(std::launch::async, [&q] { q.queue.Stop(); });
         // Stop is still blocked 50 ms later, because the gated closure has not finished.
         EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
         gate.Release();
         stopped.get();
       }},
      {"queued by closures of the drain", 3,
       [](Queue& q, std::atomic<int>& ran) {
         // Each closure queues the next while the drain runs, and all three are accepted and run
         // before Stop returns.
         q.queue.EnqueueWrite([&q, &ran] {
           ++ran;
           q.queue.EnqueueWrite([&q, &ran] {
             ++ran;
             q.queue.EnqueueWrite([&ran] { ++ran; });
           });
         });
         q.queue.Stop();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Queue q;
    LogCapture log(LogLevel::INFO);
    std::atomic<int> ran{0};
    q.queue.Start();
    c.scenario(q, ran);
    EXPECT_EQ(ran.load(), c.expected);
    EXPECT_TRUE(log.Has("Processed: " + std::to_string(c.expected) + ", Failed: 0"));

    // After the stop nothing is accepted.
    q.queue.EnqueueWrite([&ran] { ++ran; });
    EXPECT_TRUE(log.Has("[DB_QUEUE] ERROR: Cannot enqueue - queue not running!"));
    // The closure rejected after Stop never runs, so the count stays at the scenario's total.
    EXPECT_EQ(ran.load(), c.expected);
  }
}

TEST(DbWriteQueueTest, WaitForEmpty) {
  Queue q;
  EXPECT_TRUE(q.queue.WaitForEmpty(10000)) << "a stopped queue is empty";
  q.queue.Start();
  EXPECT_TRUE(q.queue.WaitForEmpty(10000)) << "an idle queue is empty";

  Gate gate;
  q.queue.EnqueueWrite([&gate] { gate.Wait(); });
  gate.WaitEntered();
  // A closure that is still running counts as not empty, so the 500 ms wait returns false.
  EXPECT_FALSE(q.queue.WaitForEmpty(500));
  gate.Release();
  // With a zero timeout the check does not wait, so WaitFor repeats it until the released closure
  // is done.
  EXPECT_TRUE(WaitFor([&] { return q.queue.WaitForEmpty(0); }));
  q.queue.Stop();
}

TEST(DbWriteQueueTest, StartAndStopAreIdempotentAndRestartable) {
  Queue q;
  LogCapture log(LogLevel::INFO);
  std::atomic<int> ran{0};
  q.queue.Start();
  q.queue.Start();
  q.queue.EnqueueWrite([&ran] { ++ran; });
  q.queue.Stop();
  q.queue.Stop();
  // The second Start and the second Stop add no log lines.
  EXPECT_EQ(log.Count("[DB_QUEUE] Database write queue started"), 1);
  EXPECT_EQ(log.Count("[DB_QUEUE] Worker thread started"), 1);
  EXPECT_EQ(log.Count("[DB_QUEUE] Database write queue stopped."), 1);
  EXPECT_FALSE(q.queue.IsRunning());

  q.queue.Start();
  EXPECT_TRUE(q.queue.IsRunning());
  q.queue.EnqueueWrite([&ran] { ++ran; });
  q.queue.Stop();
  // The processed count carries across the restart: the second stop reports 2, not 1.
  EXPECT_EQ(ran.load(), 2);
  EXPECT_TRUE(log.Has("Processed: 2, Failed: 0"));
}

TEST(DbWriteQueueTest, WorkerThreadIsKnown) {
  Queue q;
  q.queue.Start();
  std::promise<bool> on_worker;
  // IsWorkerThread is true when called inside a closure on the worker and false on the test
  // thread.
  q.queue.EnqueueWrite([&] { on_worker.set_value(q.queue.IsWorkerThread()); });
  EXPECT_TRUE(on_worker.get_future().get());
  EXPECT_FALSE(q.queue.IsWorkerThread());
  q.queue.Stop();
}

}  // namespace
}  // namespace Kestrune::Database
