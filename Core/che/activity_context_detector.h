#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Core/che/state_metrics.h"
#include "Core/che/system_state.h"
#include "Core/platform/base/clock.h"

namespace Kestrune::CHE {

class CHEEngineTestPeer;

// The detector's value before its first switch, written "UNKNOWN".
inline constexpr std::int32_t kNoStateYet = 8;

// What one activity state looks like. Ranges are inclusive at both ends.
struct StateProfile {
  SystemState state = IDLE;
  std::string name;
  double cpu_min = 0.0;
  double cpu_max = 0.0;
  double cpu_variance_max = 0.0;  // a lower bound for INFECTED
  double gpu_min = 0.0;
  double gpu_max = 0.0;
  double memory_change_max = 0.0;  // a lower bound for INFECTED
  double disk_min = 0.0;
  double disk_max = 0.0;
  std::vector<std::string> process_patterns;
};

// Tells what the machine is doing (idle, working, gaming, ...) from the
// engine's metrics snapshots: it keeps the CPU and memory usage of the
// last 60 snapshots, scores the eight states and switches to the best one
// once it is confident enough and the current state has held for 3 s.
//
// Threading: DetectState is called by the engine worker; ScoreState,
// GetCurrentState and GetConfidence from any thread. state_mutex_ guards
// every member but the profiles, which never change after construction.
class ActivityContextDetector {
 public:
  explicit ActivityContextDetector(
      const kestrune::platform::Clock& clock = kestrune::platform::SystemClock());
  ActivityContextDetector(const ActivityContextDetector&) = delete;
  ActivityContextDetector& operator=(const ActivityContextDetector&) = delete;

  // Records the snapshot in the histories, scores the states, writes the
  // best state's confidence to `confidence` and returns the current state
  // after a possible switch.
  std::int32_t DetectState(const StateMetrics& metrics, double& confidence);
  // What DetectState would answer for `metrics` against the present
  // histories, without recording it, switching or changing the stored
  // confidence.
  std::int32_t ScoreState(const StateMetrics& metrics, double& confidence) const;
  std::int32_t GetCurrentState() const;
  double GetConfidence() const;

 private:
  friend class CHEEngineTestPeer;

  struct Choice {
    std::int32_t state = kNoStateYet;
    double confidence = 0.0;
  };

  // Steps 3-5 of a detection over the given histories.
  Choice ChooseState(const StateMetrics& metrics, const std::deque<double>& cpu_history,
                     const std::deque<double>& memory_history) const;
  // Whether the switch rule lets `choice` replace the current state now.
  bool MaySwitch(const Choice& choice, std::int64_t now_ticks) const;

  const kestrune::platform::Clock& clock_;
  std::map<std::int32_t, StateProfile> profiles_;  // immutable after construction

  mutable std::mutex state_mutex_;
  std::deque<double> cpu_history_;     // guarded by state_mutex_
  std::deque<double> memory_history_;  // guarded by state_mutex_
  std::int32_t current_state_ = kNoStateYet;  // guarded by state_mutex_
  double current_confidence_ = 0.0;           // guarded by state_mutex_
  std::int64_t state_since_ = 0;  // 100-ns wall ticks; guarded by state_mutex_
};

}  // namespace Kestrune::CHE
