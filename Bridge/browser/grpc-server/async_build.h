#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "Core/platform/base/clock.h"
#include "telemetry.pb.h"

namespace kestrune::service {

// One snapshot section built on a thread of its own. The collector starts
// it, may look whether it has finished without waiting, may wait for it on
// an injected clock for a bounded time, and takes its result once. Destroying
// the object waits for an unfinished build (its result is then dropped), so
// a build never outlives what it uses.
//
// Threading: the owner (one thread) calls Ready, WaitFor, Take and the
// destructor; the build's own thread only stores the outcome. mutex_
// guards done_, result_ and error_.
class AsyncBuild {
 public:
  explicit AsyncBuild(std::function<TelemetrySnapshot()> body);
  ~AsyncBuild();
  AsyncBuild(const AsyncBuild&) = delete;
  AsyncBuild& operator=(const AsyncBuild&) = delete;

  // Whether the build has finished (with a result or an exception).
  bool Ready() const;

  // Waits on `clock` until the build finishes or `limit` has passed;
  // returns Ready().
  bool WaitFor(const platform::Clock& clock, platform::Clock::Duration limit);

  // The result of a finished build; rethrows the build's exception. Call
  // once, only after Ready() returned true.
  TelemetrySnapshot Take();

 private:
  mutable std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;                       // guarded by mutex_
  std::optional<TelemetrySnapshot> result_;  // guarded by mutex_
  std::exception_ptr error_;                 // guarded by mutex_
  std::thread thread_;
};

}  // namespace kestrune::service
