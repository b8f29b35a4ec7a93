/*
 * Wraps one pipe write so that a reader that has gone gives EPIPE instead of a SIGPIPE, by
 * blocking the signal around the write and taking back any it raised.
 */
#include "Core/platform/process/pipe_write.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace kestrune::platform {

ssize_t WriteWithoutSigpipe(int fd, const void* bytes, std::size_t size) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  ssize_t n;
  do {
    n = ::write(fd, bytes, size);
  } while (n < 0 && errno == EINTR);
  // Saved at once, because the sigtimedwait below may overwrite errno before the caller gets to
  // look at it.
  const int error = errno;
  if (n < 0 && error == EPIPE && !sigismember(&previous, SIGPIPE)) {
    // The signal is pending on this thread now; unblocking would deliver it.
    const struct timespec no_wait{0, 0};
    ::sigtimedwait(&pipe_only, nullptr, &no_wait);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return n;
}

}  // namespace kestrune::platform
