#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "Core/platform/base/clock.h"
#include "Core/platform/files/host_root.h"
#include "tools/KestruneLHMService/host_sample.h"
#include "tools/KestruneLHMService/reply_board.h"

namespace kestrune::lhm_standin {

// Reads the host every second and publishes the reply built from the last
// two samples. Chips, cards, supplies and disks are rescanned every 30 s.
//
// Threading: Start and Stop are called from the owning thread; the loop
// runs on its own thread and only touches sampler_, the two samples and
// the board. mutex_ guards stop_. The process may also end without Stop:
// the stand-in exits at once on "SHUTDOWN" and must not wait for a read.
class SamplerLoop {
 public:
  static constexpr std::chrono::milliseconds kSampleInterval{1000};
  static constexpr std::chrono::seconds kRescanInterval{30};

  SamplerLoop(platform::HostRoot root, const platform::Clock& clock, ReplyBoard& board);
  ~SamplerLoop();
  SamplerLoop(const SamplerLoop&) = delete;
  SamplerLoop& operator=(const SamplerLoop&) = delete;

  void Start();
  void Stop();

 private:
  void Run();

  const platform::Clock& clock_;
  ReplyBoard& board_;
  HostSampler sampler_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace kestrune::lhm_standin
