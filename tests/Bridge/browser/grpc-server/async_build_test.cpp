// The collector's asynchronous section builds, and the wait log of the fake
// clock that the cadence tests read.
#include "Bridge/browser/grpc-server/async_build.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "tests/support/fake_clock.h"

namespace kestrune::service {
namespace {

using namespace std::chrono_literals;
using kestrune::testing::FakeClock;
using WaitKind = FakeClock::WaitRecord::Kind;

// Every wait the fake clock takes is logged with its kind, requested length and whether it ended.
// The count passed to WaitForParkedWait runs over the whole log, so the second wait is asked for
// as 2, since the log is only cleared further down.
TEST(FakeClockWaitLogTest, RecordsEveryWaitWithItsLengthAndEnd) {
  FakeClock clock;
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;

  std::thread sleeper([&] { clock.SleepFor(750ms); });
  auto parked = clock.WaitForParkedWait(1);
  ASSERT_TRUE(parked);
  EXPECT_EQ(parked->kind, WaitKind::Sleep);
  EXPECT_EQ(parked->requested, 750ms);
  // Advancing by exactly the requested 750 ms ends the fake sleep; without it the join below would
  // block.
  clock.Advance(750ms);
  sleeper.join();

  std::thread waiter([&] {
    std::unique_lock lock(mutex);
    // The deadline is 500 ms of fake time past now, and that difference is what the log records;
    // it is the predicate, not the clock, that ends this wait.
    clock.WaitUntil(cv, lock, clock.SteadyNow() + 500ms, [&] { return done; });
  });
  parked = clock.WaitForParkedWait(2);
  ASSERT_TRUE(parked);
  EXPECT_EQ(parked->kind, WaitKind::WaitUntil);
  EXPECT_EQ(parked->requested, 500ms);
  {
    // done is set under the mutex before the notify, so the waiter cannot test the predicate
    // between the change and the wake-up and miss it.
    std::lock_guard lock(mutex);
    done = true;
  }
  cv.notify_all();
  waiter.join();

  const auto waits = clock.Waits();
  ASSERT_EQ(waits.size(), 2u);
  // Both entries count as finished: one ended by the time passing, the other by its predicate.
  EXPECT_TRUE(waits[0].finished);
  EXPECT_TRUE(waits[1].finished);
  clock.ClearWaits();
  EXPECT_TRUE(clock.Waits().empty());

  // Auto-advance still records what was asked for.
  clock.SetAutoAdvance(true);
  // With auto-advance the 3 s sleep returns at once on this thread, yet its entry still holds 3 s
  // and is finished.
  clock.SleepFor(3s);
  ASSERT_EQ(clock.Waits().size(), 1u);
  EXPECT_EQ(clock.Waits()[0].requested, 3s);
  EXPECT_TRUE(clock.Waits()[0].finished);
}

// WaitFor turns true once the build has ended, whether it returned or threw, and Take then gives
// the snapshot or rethrows the build's exception.
TEST(AsyncBuildTest, ResultOrExceptionOnceFinished) {
  FakeClock clock;
  AsyncBuild ok([] {
    TelemetrySnapshot s;
    s.mutable_timestamp()->set_seconds(7);
    return s;
  });
  ASSERT_TRUE(ok.WaitFor(clock, 500ms));
  EXPECT_EQ(ok.Take().timestamp().seconds(), 7);

  AsyncBuild failing([]() -> TelemetrySnapshot { throw std::runtime_error("disk gone"); });
  ASSERT_TRUE(failing.WaitFor(clock, 500ms));
  EXPECT_THROW(failing.Take(), std::runtime_error);
}

TEST(AsyncBuildTest, BoundedWaitOnTheInjectedClockAndJoinOnRelease) {
  FakeClock clock;
  std::promise<void> release;
  std::shared_future<void> latch = release.get_future().share();
  bool finished = false;
  auto build = std::make_unique<AsyncBuild>([&] {
    latch.wait();
    finished = true;
    return TelemetrySnapshot();
  });
  EXPECT_FALSE(build->Ready());

  // WaitFor blocks on the fake clock, so it runs on its own thread. The test advances only once
  // that wait is parked, so the 500 ms pass inside it.
  std::future<bool> waited = std::async(std::launch::async, [&] { return build->WaitFor(clock, 500ms); });
  ASSERT_TRUE(clock.WaitForParkedWait(1));
  clock.Advance(500ms);
  EXPECT_FALSE(waited.get());  // gave up after 500 ms of fake time

  // The latch opens 20 ms of real time later, from another thread, so reset has to block until the
  // build ends; finished being true right after it shows the wait happened.
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    release.set_value();
  });
  build.reset();  // waits for the unfinished build
  EXPECT_TRUE(finished);
  releaser.join();
}

}  // namespace
}  // namespace kestrune::service
