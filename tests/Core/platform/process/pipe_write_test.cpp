/*
 * Checks WriteWithoutSigpipe on a pipe whose reader is gone: the write returns -1 with errno
 * EPIPE. A caller with SIGPIPE unblocked ends with no signal pending and the same mask. A caller
 * that already blocks SIGPIPE keeps the signal pending and its mask unchanged.
 */
#include "Core/platform/process/pipe_write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "Core/platform/base/unique_fd.h"

namespace kestrune::platform {
namespace {

// A pipe whose read end is already closed.
UniqueFd WriteEndWithoutReader() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return UniqueFd();
  ::close(ends[0]);
  return UniqueFd(ends[1]);
}

bool SigpipePending() {
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

bool SigpipeBlocked() {
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, SIGPIPE) == 1;
}

// Test processes keep SIGPIPE at its default action, so a signal that got
// through would end this one.
TEST(PipeWriteTest, GoneReaderGivesEpipeWithoutSignalAndMaskRestored) {
  const UniqueFd write_end = WriteEndWithoutReader();
  ASSERT_TRUE(write_end.valid());
  ASSERT_FALSE(SigpipeBlocked());

  errno = 0;
  // The data is never read, so only the return value and errno are checked.
  EXPECT_EQ(WriteWithoutSigpipe(write_end.get(), "blob", 4), -1);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_FALSE(SigpipePending());
  EXPECT_FALSE(SigpipeBlocked());
}

TEST(PipeWriteTest, CallerThatBlockedSigpipeKeepsThePendingSignal) {
  const UniqueFd write_end = WriteEndWithoutReader();
  ASSERT_TRUE(write_end.valid());
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t previous;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous), 0);

  EXPECT_EQ(WriteWithoutSigpipe(write_end.get(), "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_TRUE(SigpipeBlocked());
  EXPECT_TRUE(SigpipePending()) << "the caller's own arrangement is left alone";

  // A zero timeout takes the pending SIGPIPE without waiting, before the old mask comes back.
  // Unblocking first would deliver it and end the process under the default action.
  const struct timespec no_wait{0, 0};
  ::sigtimedwait(&pipe_only, nullptr, &no_wait);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace
}  // namespace kestrune::platform
