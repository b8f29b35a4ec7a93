#include "Core/platform/process/process_watch.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace kestrune::platform {

ProcessWatch WatchProcess(int pid) {
  ProcessWatch watch;
  if (pid <= 0) {
    watch.error = ESRCH;
    return watch;
  }
  // Called through syscall(): Debian 12's <sys/pidfd.h> lacks extern "C".
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u);
  if (fd < 0) {
    watch.error = errno;
    return watch;
  }
  watch.pidfd.reset(static_cast<int>(fd));
  // pidfd_open gives O_CLOEXEC descriptors by default.
  return watch;
}

}  // namespace kestrune::platform
