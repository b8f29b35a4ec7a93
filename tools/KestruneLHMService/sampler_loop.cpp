/*
 * Runs the sampling thread: each pass rescans the hardware when due, takes a sample, publishes the
 * reply built from it and the previous sample, then waits. Stop sets stop_ under the mutex, wakes
 * the wait and joins the thread; the destructor calls Stop.
 */
#include "tools/KestruneLHMService/sampler_loop.h"

#include "tools/KestruneLHMService/section_builders.h"

namespace kestrune::lhm_standin {

SamplerLoop::SamplerLoop(platform::HostRoot root, const platform::Clock& clock, ReplyBoard& board)
    : clock_(clock), board_(board), sampler_(std::move(root), clock) {}

SamplerLoop::~SamplerLoop() { Stop(); }

void SamplerLoop::Start() { thread_ = std::thread([this] { Run(); }); }

void SamplerLoop::Stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SamplerLoop::Run() {
  std::optional<HostSample> previous;
  auto next_rescan = clock_.SteadyNow();
  for (;;) {
    const auto started = clock_.SteadyNow();
    if (started >= next_rescan) {
      sampler_.Rescan();
      next_rescan = started + kRescanInterval;
    }
    HostSample current = sampler_.Sample();
    board_.Publish(BuildReply(previous ? &*previous : nullptr, &current));
    previous = std::move(current);

    std::unique_lock lock(mutex_);
    // The deadline counts from the start of the pass, so the time spent reading shortens the wait
    // instead of stretching the period.
    if (clock_.WaitUntil(wake_, lock, started + kSampleInterval, [this] { return stop_; })) return;
  }
}

}  // namespace kestrune::lhm_standin
