/*
 * Tests that LowerCurrentThreadToIdlePriority moves only the calling thread to SCHED_IDLE. Also
 * tests that RestoreThreadPriority, given a kernel thread id, puts that thread back to SCHED_OTHER
 * from another thread.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Core/platform/base/thread_priority.h"

namespace kestrune::platform {
namespace {

TEST(ThreadPriorityTest, LowersOnlyTheCallingThreadAndRestoresItFromOutside) {
  std::atomic<int> tid{0};
  std::atomic<int> lowered_policy{-1};
  std::atomic<bool> restored{false};
  std::atomic<int> restored_policy{-1};
  IdlePriorityMethod method = IdlePriorityMethod::unchanged;

  // The worker lowers itself and publishes its kernel id. It then spins until restored, so its
  // policy can be read again after the restore.
  std::thread worker([&] {
    method = LowerCurrentThreadToIdlePriority();
    lowered_policy = ::sched_getscheduler(0);
    tid = static_cast<int>(::syscall(SYS_gettid));
    while (!restored) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    restored_policy = ::sched_getscheduler(0);
  });
  while (tid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER) << "the caller's own thread is untouched";
  // The id from gettid names the worker alone; the restore runs on this thread while the worker is
  // still alive.
  EXPECT_TRUE(RestoreThreadPriority(tid));
  restored = true;
  worker.join();

  // Any thread may move itself to SCHED_IDLE, so the fallback is not needed here.
  EXPECT_EQ(method, IdlePriorityMethod::sched_idle);
  EXPECT_EQ(lowered_policy, SCHED_IDLE);
  EXPECT_EQ(restored_policy, SCHED_OTHER);
}

TEST(ThreadPriorityTest, RestoringNoThreadFails) {
  EXPECT_FALSE(RestoreThreadPriority(0));
  EXPECT_FALSE(RestoreThreadPriority(-5));
}

}  // namespace
}  // namespace kestrune::platform
