/*
 * Runs one snapshot-building function on a thread of its own. That thread stores the result or the
 * caught exception under mutex_, sets done_ and wakes waiters, while the owner reads this state
 * through Ready, WaitFor and Take.
 */
#include "Bridge/browser/grpc-server/async_build.h"

#include <utility>

namespace kestrune::service {

AsyncBuild::AsyncBuild(std::function<TelemetrySnapshot()> body) {
  thread_ = std::thread([this, body = std::move(body)] {
    std::optional<TelemetrySnapshot> result;
    std::exception_ptr error;
    try {
      result.emplace(body());
    } catch (...) {
      // Catching every exception keeps one from escaping the thread and terminating the process;
      // Take rethrows it on the owner's thread instead.
      error = std::current_exception();
    }
    {
      std::lock_guard lock(mutex_);
      result_ = std::move(result);
      error_ = error;
      done_ = true;
    }
    finished_.notify_all();
  });
}

AsyncBuild::~AsyncBuild() {
  if (thread_.joinable()) thread_.join();
}

bool AsyncBuild::Ready() const {
  std::lock_guard lock(mutex_);
  return done_;
}

bool AsyncBuild::WaitFor(const platform::Clock& clock, platform::Clock::Duration limit) {
  std::unique_lock lock(mutex_);
  return clock.WaitUntil(finished_, lock, clock.SteadyNow() + limit, [this] { return done_; });
}

TelemetrySnapshot AsyncBuild::Take() {
  std::lock_guard lock(mutex_);
  if (error_) std::rethrow_exception(error_);
  TelemetrySnapshot out;
  if (result_) out.Swap(&*result_);
  return out;
}

}  // namespace kestrune::service
