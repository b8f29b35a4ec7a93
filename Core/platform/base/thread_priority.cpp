/*
 * Moves the calling thread to the idle scheduling class, or to nice 19 when refused, and later
 * returns any thread by kernel id to SCHED_OTHER at nice 0.
 */
#include "Core/platform/base/thread_priority.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kestrune::platform {
namespace {

// The kernel id, which addresses one thread rather than the whole process.
int ThisThreadId() { return static_cast<int>(::syscall(SYS_gettid)); }

}  // namespace

IdlePriorityMethod LowerCurrentThreadToIdlePriority() {
  const sched_param param{};
  if (::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &param) == 0) {
    return IdlePriorityMethod::sched_idle;
  }
  // PRIO_PROCESS with a thread id sets that one thread's nice value on Linux.
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(ThisThreadId()), 19) == 0) {
    return IdlePriorityMethod::nice_19;
  }
  return IdlePriorityMethod::unchanged;
}

bool RestoreThreadPriority(int tid) {
  if (tid <= 0) return false;
  const sched_param param{};
  // Both calls run even when the first fails, so nice is reset either way.
  const bool policy = ::sched_setscheduler(static_cast<pid_t>(tid), SCHED_OTHER, &param) == 0;
  const bool nice = ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 0) == 0;
  return policy && nice;
}

}  // namespace kestrune::platform
