/*
 * Bounds a call in time with a per-thread kernel timer and a real-time signal.
 * InstallBoundedCallSignal registers OnDeadline and publishes the signal number. RunBounded then
 * creates a timer aimed at the calling thread, records a jump slot in thread-local storage, arms
 * the timer and calls fn. An expiry while the slot is active jumps back out; either way, the
 * timer, slot, mask and errno are then restored.
 */
#include "Core/platform/crash/bounded_call.h"

#include <errno.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace kestrune::platform {
namespace {

// The offset into the real-time range; glibc keeps the first few for
// itself and SIGRTMIN already accounts for that.
constexpr int kDeadlineSignalOffset = 7;

// Zero means no handler was installed, and RunBounded then refuses every call.
std::atomic<int> g_deadline_signal{0};

struct BoundedCallSlot {
  sigjmp_buf jump;
  volatile sig_atomic_t active = 0;
};

// Initial-exec TLS, so the signal handler can read it without allocating.
thread_local BoundedCallSlot* t_slot __attribute__((tls_model("initial-exec"))) = nullptr;

void OnDeadline(int) {
  BoundedCallSlot* slot = t_slot;
  if (slot == nullptr || slot->active == 0) return;  // a late expiry: nothing to end
  // Cleared before the jump, so a second expiry aimed at the same slot returns instead of jumping
  // again.
  slot->active = 0;
  siglongjmp(slot->jump, 1);
}

// The kernel's timer calls: glibc's wrappers may allocate for some
// notification kinds, the raw calls never do.
int CreateThreadTimer(int signal_number, int& timer_id) noexcept {
  struct sigevent event{};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = signal_number;
  // SIGEV_THREAD_ID sends the expiry to this one thread, not to whichever thread the process
  // picks.
  event._sigev_un._tid = static_cast<pid_t>(::syscall(SYS_gettid));
  return static_cast<int>(::syscall(SYS_timer_create, CLOCK_MONOTONIC, &event, &timer_id));
}

int ArmTimer(int timer_id, std::chrono::milliseconds timeout) noexcept {
  struct itimerspec setting{};
  // A zero or negative timeout becomes 1 ms, because an all-zero it_value would disarm the timer
  // instead of expiring at once.
  const auto ms = timeout.count() > 0 ? timeout.count() : 1;
  setting.it_value.tv_sec = static_cast<time_t>(ms / 1000);
  setting.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  return static_cast<int>(::syscall(SYS_timer_settime, timer_id, 0, &setting, nullptr));
}

}  // namespace

bool InstallBoundedCallSignal() noexcept {
  const int signal_number = SIGRTMIN + kDeadlineSignalOffset;
  if (signal_number > SIGRTMAX) return false;
  struct sigaction action{};
  action.sa_handler = OnDeadline;
  action.sa_flags = SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  if (::sigaction(signal_number, &action, nullptr) != 0) return false;
  g_deadline_signal.store(signal_number);
  return true;
}

bool RunBounded(void (*fn)(void*), void* context, std::chrono::milliseconds timeout) noexcept {
  const int signal_number = g_deadline_signal.load();
  if (signal_number == 0) return false;
  const int saved_errno = errno;

  int timer_id = 0;
  if (CreateThreadTimer(signal_number, timer_id) != 0) {
    errno = saved_errno;
    return false;
  }
  sigset_t deadline_only;
  sigemptyset(&deadline_only);
  sigaddset(&deadline_only, signal_number);
  sigset_t previous_mask;
  ::pthread_sigmask(SIG_UNBLOCK, &deadline_only, &previous_mask);

  BoundedCallSlot slot;
  // Saving the enclosing slot lets a nested call put it back, so the outer bounded call can still
  // be abandoned afterwards.
  BoundedCallSlot* const outer = t_slot;
  t_slot = &slot;
  volatile bool finished = false;
  // Passing 1 saves the signal mask, so the jump from the handler restores the mask set here
  // rather than the one in force during delivery.
  if (sigsetjmp(slot.jump, 1) == 0) {
    slot.active = 1;
    // If arming fails, fn is never called and the result stays false.
    if (ArmTimer(timer_id, timeout) == 0) {
      fn(context);
      finished = true;
    }
    slot.active = 0;
  }
  ::syscall(SYS_timer_delete, timer_id);
  t_slot = outer;
  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  errno = saved_errno;
  return finished;
}

}  // namespace kestrune::platform
