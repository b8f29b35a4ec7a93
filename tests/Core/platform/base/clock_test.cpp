#include "Core/platform/base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "Core/platform/base/manual_reset_event.h"
#include "tests/support/fake_clock.h"

namespace kestrune::platform {
namespace {

using kestrune::testing::FakeClock;
using namespace std::chrono_literals;

// Real-time bound for waits that must end promptly once released; far below
// the fake durations involved, so a real 25 s wait cannot pass unnoticed.
constexpr auto kPromptly = 5s;

TEST(ClockTest, FakeSleepEndsOnAdvanceWithoutRealWaiting) {
  FakeClock clock;
  const auto real_start = std::chrono::steady_clock::now();
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    clock.SleepFor(25s);
    woke = true;
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(24s);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke);
  clock.Advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, kPromptly);
  EXPECT_EQ(clock.SleepingThreads(), 0);
}

TEST(ClockTest, AutoAdvanceReturnsAtOnceAndMovesTime) {
  FakeClock clock;
  clock.SetAutoAdvance(true);
  const auto before = clock.SteadyNow();
  const auto wall_before = clock.WallNow();
  clock.SleepFor(25s);
  EXPECT_EQ(clock.SteadyNow() - before, 25s);
  EXPECT_EQ(clock.WallNow() - wall_before, 25s);
}

// Kept to the test's thread, auto-advance takes no time from a worker that
// loops on short waits (both kinds): fake time moves by what the test's
// thread waits for alone, however the two threads are scheduled, and the
// worker wakes as that time passes its deadlines.
TEST(ClockTest, AutoAdvanceKeptToOneThreadMovesOnlyThatThreadsTime) {
  FakeClock clock;
  clock.SetAutoAdvanceForThisThread();
  std::atomic<bool> stop{false};
  std::atomic<int> wakes{0};
  std::thread worker([&] {
    std::mutex mutex;
    std::condition_variable cv;
    std::unique_lock lock(mutex);
    while (!stop) {
      clock.SleepFor(100ms);
      ++wakes;
      clock.WaitUntil(cv, lock, clock.SteadyNow() + 200ms, [&] { return stop.load(); });
      ++wakes;
    }
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  const auto start = clock.SteadyNow();
  for (int i = 0; i < 50; ++i) {
    clock.SleepFor(200ms);
    EXPECT_EQ(clock.SteadyNow() - start, (i + 1) * 200ms);
  }
  // The worker's first sleep has ended; it parks in its next wait, which
  // moves no time either.
  const auto real_limit = std::chrono::steady_clock::now() + kPromptly;
  while (wakes.load() == 0 && std::chrono::steady_clock::now() < real_limit) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GE(wakes.load(), 1);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(clock.SteadyNow() - start, 10s);
  stop = true;
  clock.Advance(1s);
  worker.join();

  clock.SetAutoAdvance(true);
  const auto before = clock.SteadyNow();
  std::thread([&] { clock.SleepFor(5s); }).join();
  EXPECT_EQ(clock.SteadyNow() - before, 5s) << "every thread moves time again";
}

TEST(ClockTest, EventWaitForEndsOnFakeTimeout) {
  FakeClock clock;
  ManualResetEvent event;
  const auto real_start = std::chrono::steady_clock::now();
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = event.WaitFor(25s, clock) ? 1 : 0; });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(25s);
  waiter.join();
  EXPECT_EQ(result, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, kPromptly);
}

TEST(ClockTest, EventSetReleasesEveryWaiterAndStaysSet) {
  FakeClock clock;
  ManualResetEvent event;
  constexpr int kWaiters = 4;
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      const bool set = i % 2 == 0 ? event.WaitFor(25s, clock) : (event.Wait(), true);
      if (set) ++released;
    });
  }
  ASSERT_TRUE(clock.WaitForSleepers(kWaiters / 2));
  std::thread setter([&] { event.Set(); });
  setter.join();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released, kWaiters);
  EXPECT_TRUE(event.IsSet());
  EXPECT_TRUE(event.WaitFor(0s, clock));
  event.Reset();
  EXPECT_FALSE(event.IsSet());
  EXPECT_FALSE(event.WaitFor(0s, clock));
}

TEST(ClockTest, LocalTimeFollowsTz) {
  // The test main runs every test in UTC.
  const std::tm t = ToLocalTime(1741338245);  // 2025-03-07 09:04:05 UTC
  EXPECT_EQ(t.tm_year + 1900, 2025);
  EXPECT_EQ(t.tm_mon + 1, 3);
  EXPECT_EQ(t.tm_mday, 7);
  EXPECT_EQ(t.tm_hour, 9);
  EXPECT_EQ(t.tm_min, 4);
  EXPECT_EQ(t.tm_sec, 5);
}

}  // namespace
}  // namespace kestrune::platform
