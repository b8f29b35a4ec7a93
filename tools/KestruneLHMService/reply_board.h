#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace kestrune::lhm_standin {

// The latest reply record. The sampler thread publishes a new one after
// every sample; the server loop answers "BATCH:ALL" with whatever is there,
// so answering never reads a file (a drive-temperature read can wake a
// sleeping disk and take seconds).
//
// Threading: Publish and Latest may be called from any thread; mutex_
// guards latest_. A returned reply stays valid while the caller holds it.
class ReplyBoard {
 public:
  explicit ReplyBoard(std::string initial);

  void Publish(std::string reply);
  std::shared_ptr<const std::string> Latest() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const std::string> latest_;  // guarded by mutex_
};

}  // namespace kestrune::lhm_standin
