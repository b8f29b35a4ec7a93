#pragma once

#include <sys/types.h>

#include <cstddef>

namespace kestrune::platform {

// One write(2) of `size` bytes at `bytes` to the pipe `fd`, repeated on
// EINTR, with SIGPIPE blocked on the calling thread for the call. A reader
// that has gone makes the write fail with EPIPE, and the SIGPIPE the kernel
// raised for it is taken back (a zero-time sigtimedwait) before the mask is
// restored, so it never ends the process whatever the signal's action: the
// service ignores SIGPIPE, test processes keep the default. A caller that
// had SIGPIPE blocked already keeps the pending signal it asked for.
//
// Returns the count written (possibly short), or -1 with errno set (EPIPE;
// EAGAIN when a non-blocking pipe is full). Loops over partial writes and
// waits for room belong to the caller.
//
// Threading: touches only the calling thread's signal mask; any thread.
ssize_t WriteWithoutSigpipe(int fd, const void* bytes, std::size_t size);

}  // namespace kestrune::platform
