// The signal-safe pieces crash handlers rely on: the bounded call that
// abandons a call stuck on a lock, and the local-time arithmetic.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "Core/platform/crash/bounded_call.h"
#include "Core/platform/crash/crash_io.h"
#include "Core/platform/crash/crash_time.h"

namespace {

using namespace std::chrono_literals;
using kestrune::platform::BreakDownTime;
using kestrune::platform::CrashText;
using kestrune::platform::InstallBoundedCallSignal;
using kestrune::platform::RunBounded;

// Each test needs InstallBoundedCallSignal to succeed first, and the assertion in SetUp stops the
// test when it fails.
class BoundedCallTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(InstallBoundedCallSignal()); }
};

TEST_F(BoundedCallTest, CallStuckOnAHeldLockIsAbandoned) {
  std::mutex held;
  std::atomic<bool> release{false};
  std::atomic<bool> locked{false};
  // The holder takes the mutex and keeps it until release is set. The wait after it makes sure the
  // lock is held before the stuck call starts.
  std::thread holder([&] {
    std::lock_guard lock(held);
    locked = true;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  while (!locked) std::this_thread::sleep_for(1ms);

  bool reached_end = false;
  auto stuck = [&] {
    held.lock();  // never granted while the holder runs
    reached_end = true;
  };
  const auto start = std::chrono::steady_clock::now();
  // False means the call did not finish within 100 ms, and the lambda never got past lock().
  EXPECT_FALSE(RunBounded(stuck, 100ms));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(reached_end);
  // The check allows 10 ms of slack below the bound and a wide upper limit for slow machines.
  EXPECT_GE(took, 90ms);
  EXPECT_LT(took, 5s);

  // The holder can finish only once release is set, so join has to come after it.
  release = true;
  holder.join();

  // The thread goes on normally afterwards, and a late expiry of the timer
  // cannot reach later code.
  int value = 0;
  auto quick = [&] { value = 42; };
  EXPECT_TRUE(RunBounded(quick, 100ms));
  EXPECT_EQ(value, 42);
  // This waits longer than the 100 ms bound, so a timer still armed by the quick call would fire
  // inside this test.
  std::this_thread::sleep_for(150ms);
}

TEST_F(BoundedCallTest, ExceptionCountsAsFailure) {
  auto throwing = [] { throw std::runtime_error("settings unreadable"); };
  // A thrown exception is reported as false, like a timeout, and does not propagate out of
  // RunBounded.
  EXPECT_FALSE(RunBounded(throwing, 100ms));
}

TEST(CrashTimeTest, BreaksDownWithTheOffset) {
  struct Row {
    std::int64_t seconds;
    std::int64_t offset;
    int year, month, day, hour, minute, second;
  };
  // The offset in seconds is applied before the breakdown. With -3600 the fourth row's instant
  // goes an hour back across the year boundary, and 19800 s is 5 h 30 min, which gives 05:30.
  const Row rows[] = {
      {0, 0, 1970, 1, 1, 0, 0, 0},
      {951782400, 0, 2000, 2, 29, 0, 0, 0},         // leap day of a century year
      {1709251199, 0, 2024, 2, 29, 23, 59, 59},
      {1735689600, -3600, 2024, 12, 31, 23, 0, 0},  // a negative offset crosses the year
      {1735689600, 19800, 2025, 1, 1, 5, 30, 0},
  };
  for (const Row& row : rows) {
    // The third argument is passed through as the millisecond field.
    const auto t = BreakDownTime(row.seconds, row.offset, 7);
    EXPECT_EQ(t.year, row.year) << row.seconds;
    EXPECT_EQ(t.month, row.month) << row.seconds;
    EXPECT_EQ(t.day, row.day) << row.seconds;
    EXPECT_EQ(t.hour, row.hour) << row.seconds;
    EXPECT_EQ(t.minute, row.minute) << row.seconds;
    EXPECT_EQ(t.second, row.second) << row.seconds;
    EXPECT_EQ(t.millisecond, 7);
  }
}

TEST(CrashTextTest, FormatsNumbersAndCutsAtCapacity) {
  CrashText text;
  // Each append returns the text, so the calls chain. AppendHexUpper with 16 zero-pads 0xabc to
  // sixteen digits, AppendPadded(7, 3) gives 007, and zero prints as a single 0.
  text.AppendHexLower(0).Append(' ').AppendHexLower(0xc0000005).Append(' ');
  text.AppendHexUpper(0xabc, 16).Append(' ').AppendPadded(7, 3).Append(' ').AppendDecimal(0);
  EXPECT_EQ(text.view(), "0 c0000005 0000000000000ABC 007 0");

  text.Clear();
  const std::string chunk(1000, 'x');
  // Twenty 1000-character chunks are cut at kCapacity, and the byte at index kCapacity is still
  // the terminating zero.
  for (int i = 0; i < 20; ++i) text.Append(chunk);
  EXPECT_EQ(text.size(), CrashText::kCapacity);
  EXPECT_EQ(text.c_str()[CrashText::kCapacity], '\0');
}

}  // namespace
