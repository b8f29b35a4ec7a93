#pragma once

#include <chrono>
#include <thread>

namespace kestrune::testing {

// The suite's one bounded wait in real time, for what another thread or
// process makes true: polls `done` every 2 ms until it holds (true) or
// `limit` has passed (false). `done` is asked once more after the last
// sleep, so a caller that a busy machine held past the limit still sees an
// answer that came in time. A test waits with this for what it checks,
// never for a fixed time.
//
// Threading: stateless; `done` runs on the calling thread only.
template <typename Predicate>
bool Eventually(Predicate&& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace kestrune::testing
