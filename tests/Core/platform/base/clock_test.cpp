#include "Core/platform/base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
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
