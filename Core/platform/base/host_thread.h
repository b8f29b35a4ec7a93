#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>

namespace kestrune::platform {

// Size of the alternate signal stack each host thread gets, so that a
// crash handler still runs after the thread's own stack overflowed.
inline constexpr std::size_t kCrashSignalStackBytes = 64 * 1024;

// The calling thread's stack as recorded by PrepareThreadForCrashHandling:
// [low, high) is usable, [low - guard, low) is the guard area below it.
struct ThreadStackBounds {
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;
  std::uintptr_t guard = 0;
  bool known = false;
};

// Gives the calling thread an alternate signal stack of
// kCrashSignalStackBytes and records its stack bounds. Safe to call more
// than once on a thread (later calls do nothing). Returns false when the
// alternate stack could not be set up.
bool PrepareThreadForCrashHandling() noexcept;

// Disables and frees the calling thread's alternate signal stack (for a
// thread that is about to end; the main thread keeps its stack).
void ReleaseThreadCrashStack() noexcept;

// The bounds recorded for the calling thread; `known` is false for threads
// that were not prepared. Async-signal-safe.
ThreadStackBounds CurrentThreadStackBounds() noexcept;

// Starts a thread that prepares itself for crash handling, runs `body` and
// releases its alternate stack again. Every thread the service host starts
// goes through here. Throws std::system_error when the thread cannot be
// created, as std::thread does.
//
// Threading: callable from any thread.
std::thread StartHostThread(std::function<void()> body);

}  // namespace kestrune::platform
