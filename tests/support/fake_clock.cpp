#include "tests/support/fake_clock.h"

#include <thread>

namespace kestrune::testing {
namespace {

// How often a parked WaitUntil looks at fake time again. Advance cannot
// notify a condition variable it does not own without risking a lost
// wake-up, so those waits poll in short real slices instead.
constexpr auto kPollSlice = std::chrono::milliseconds(1);

// 2025-01-01 00:00:00 UTC.
constexpr std::chrono::seconds kInitialWallSeconds{1735689600};

}  // namespace

FakeClock::FakeClock()
    : steady_(SteadyTime(std::chrono::hours(1000))),
      wall_(WallTime(kInitialWallSeconds)) {}

void FakeClock::Advance(Duration duration) { AdvanceBy(duration); }

void FakeClock::AdvanceBy(Duration duration) const {
  {
    std::lock_guard lock(mutex_);
    steady_ += duration;
    wall_ += std::chrono::duration_cast<WallTime::duration>(duration);
  }
  advanced_.notify_all();
}

void FakeClock::SetWall(WallTime wall) {
  std::lock_guard lock(mutex_);
  wall_ = wall;
}

void FakeClock::SetAutoAdvance(bool enabled) {
  std::lock_guard lock(mutex_);
  auto_advance_ = enabled;
  advancing_thread_.reset();
}

void FakeClock::SetAutoAdvanceForThisThread() {
  std::lock_guard lock(mutex_);
  auto_advance_ = true;
  advancing_thread_ = std::this_thread::get_id();
}

bool FakeClock::AdvancesHere() const {
  return auto_advance_ && (!advancing_thread_ || *advancing_thread_ == std::this_thread::get_id());
}

bool FakeClock::WaitForSleepers(int count, std::chrono::milliseconds real_timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + real_timeout;
  while (sleepers_.load() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::vector<FakeClock::WaitRecord> FakeClock::Waits() const {
  std::lock_guard lock(log_mutex_);
  return waits_;
}

void FakeClock::ClearWaits() {
  std::lock_guard lock(log_mutex_);
  first_index_ += waits_.size();
  waits_.clear();
}

std::optional<FakeClock::WaitRecord> FakeClock::WaitForParkedWait(
    std::size_t count, std::chrono::milliseconds real_timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + real_timeout;
  while (true) {
    {
      std::lock_guard lock(log_mutex_);
      if (waits_.size() >= count && !waits_.back().finished) return waits_.back();
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::size_t FakeClock::LogWait(WaitRecord::Kind kind, Duration requested) const {
  std::lock_guard lock(log_mutex_);
  waits_.push_back(WaitRecord{kind, requested, false});
  return first_index_ + waits_.size() - 1;
}

void FakeClock::FinishWait(std::size_t index) const {
  std::lock_guard lock(log_mutex_);
  if (index >= first_index_ && index - first_index_ < waits_.size()) {
    waits_[index - first_index_].finished = true;
  }
}

FakeClock::SteadyTime FakeClock::SteadyNow() const {
  std::lock_guard lock(mutex_);
  return steady_;
}

FakeClock::WallTime FakeClock::WallNow() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

void FakeClock::SleepFor(Duration duration) const {
  // The record is made under the time lock, together with the deadline: a
  // test that sees the wait parked and advances at once must not be able to
  // slip its advance in before the deadline is taken, or the step is lost
  // and the sleeper never wakes.
  std::unique_lock lock(mutex_);
  const std::size_t record = LogWait(WaitRecord::Kind::Sleep, duration);
  if (AdvancesHere()) {
    lock.unlock();
    AdvanceBy(duration);
    FinishWait(record);
    return;
  }
  const SteadyTime deadline = steady_ + duration;
  ++sleepers_;
  advanced_.wait(lock, [&] { return steady_ >= deadline; });
  --sleepers_;
  lock.unlock();
  FinishWait(record);
}

bool FakeClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          SteadyTime deadline, const std::function<bool()>& done) const {
  const std::size_t record = LogWait(WaitRecord::Kind::WaitUntil, deadline - SteadyNow());
  ++sleepers_;
  bool result = done();
  while (!result) {
    bool auto_advance = false;
    SteadyTime now;
    {
      std::lock_guard clock_lock(mutex_);
      auto_advance = AdvancesHere();
      now = steady_;
    }
    if (now >= deadline) break;
    if (auto_advance) {
      AdvanceBy(deadline - now);
      result = done();
      break;
    }
    cv.wait_for(lock, kPollSlice);
    result = done();
  }
  --sleepers_;
  FinishWait(record);
  return result;
}

}  // namespace kestrune::testing
