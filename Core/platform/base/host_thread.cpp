/*
 * Gives each host thread its own alternate signal stack and a record of its stack bounds, both
 * kept in initial-exec thread-local state so a crash handler can read them without allocating.
 * PrepareThreadForCrashHandling fills that state, CurrentThreadStackBounds reads it back, and
 * ReleaseThreadCrashStack undoes the stack part. StartHostThread runs the prepare call before the
 * body and the release after it returns. Bounds are only known on threads that were prepared.
 */
#include "Core/platform/base/host_thread.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>

#include <utility>

namespace kestrune::platform {
namespace {

// Initial-exec TLS: reading it from a signal handler never allocates.
struct ThreadCrashState {
  // Non-null only while the stack is installed; it doubles as the "already prepared" flag.
  void* signal_stack = nullptr;
  ThreadStackBounds bounds;
};
thread_local ThreadCrashState t_state __attribute__((tls_model("initial-exec")));

void RecordStackBounds() noexcept {
  pthread_attr_t attr;
  // On failure `bounds.known` stays false.
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return;
  void* address = nullptr;
  std::size_t size = 0;
  std::size_t guard = 0;
  if (::pthread_attr_getstack(&attr, &address, &size) == 0) {
    ::pthread_attr_getguardsize(&attr, &guard);
    t_state.bounds.low = reinterpret_cast<std::uintptr_t>(address);
    // For example, an 8 MiB stack at 0x7f0000000000 gives high = 0x7f0000800000.
    t_state.bounds.high = t_state.bounds.low + size;
    t_state.bounds.guard = guard;
    t_state.bounds.known = true;
  }
  ::pthread_attr_destroy(&attr);
}

}  // namespace

bool PrepareThreadForCrashHandling() noexcept {
  if (t_state.signal_stack != nullptr) return true;
  RecordStackBounds();
  void* stack = ::mmap(nullptr, kCrashSignalStackBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  // The bounds recorded above stay set even when no stack can be mapped.
  if (stack == MAP_FAILED) return false;
  stack_t alt{};
  alt.ss_sp = stack;
  alt.ss_size = kCrashSignalStackBytes;
  alt.ss_flags = 0;
  if (::sigaltstack(&alt, nullptr) != 0) {
    ::munmap(stack, kCrashSignalStackBytes);
    return false;
  }
  t_state.signal_stack = stack;
  return true;
}

void ReleaseThreadCrashStack() noexcept {
  if (t_state.signal_stack == nullptr) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  // Disabling fails while the handler is running on this stack.
  if (::sigaltstack(&off, nullptr) != 0) return;  // still in use: keep it
  ::munmap(t_state.signal_stack, kCrashSignalStackBytes);
  // Cleared so a later Prepare installs a new stack.
  t_state.signal_stack = nullptr;
}

ThreadStackBounds CurrentThreadStackBounds() noexcept { return t_state.bounds; }

std::thread StartHostThread(std::function<void()> body) {
  return std::thread([body = std::move(body)] {
    PrepareThreadForCrashHandling();
    struct Release {
      // Runs when `body` returns, after the body's own locals are gone.
      ~Release() { ReleaseThreadCrashStack(); }
    } release;
    body();
  });
}

}  // namespace kestrune::platform
