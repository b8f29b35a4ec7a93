#pragma once

#include <chrono>
#include <exception>
#include <type_traits>

namespace kestrune::platform {

// Runs a call that may block on a lock it can never get (a crash handler
// asking the logger or the configuration while the crashed thread holds
// their mutex) and abandons it once a time limit has passed.
//
// The limit is a per-thread POSIX timer that delivers a real-time signal
// to the calling thread; the signal's handler jumps back out of the call
// (siglongjmp). An abandoned call never finishes: locks it took and memory
// it allocated stay taken, and destructors of its frames do not run. Use
// it only on paths that end the process soon after (crash handlers).
//
// Threading: any thread, including inside a signal handler. Calls may be
// nested; the innermost one is abandoned first.

// Installs the handler of the deadline signal. Call once at start, before
// other threads exist. Returns false when that failed; RunBounded then
// refuses every call.
bool InstallBoundedCallSignal() noexcept;

// Runs fn(context) on the calling thread. True when it returned within
// `timeout`; false when it was abandoned or could not be bounded (then it
// was not called at all).
bool RunBounded(void (*fn)(void*), void* context, std::chrono::milliseconds timeout) noexcept;

// The same for any callable; an exception it throws counts as a failed call
// (false).
template <typename F>
bool RunBounded(F& callable, std::chrono::milliseconds timeout) noexcept {
  struct Call {
    F* callable;
    bool threw = false;
  } call{&callable};
  const bool finished = RunBounded(
      [](void* context) {
        auto* c = static_cast<Call*>(context);
        try {
          (*c->callable)();
        } catch (...) {
          c->threw = true;
        }
      },
      &call, timeout);
  return finished && !call.threw;
}

}  // namespace kestrune::platform
