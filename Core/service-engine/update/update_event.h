#pragma once

#include <cstdint>
#include <string>

namespace Kestrune {

// Where an update run stands.
enum class UpdateStage : std::int32_t {
  Idle = 0,
  Checking = 1,
  Downloading = 2,
  StoppingServices = 3,
  Preparing = 4,
  Applying = 5,
  RestartingServices = 6,
  Completed = 7,
  Failed = 8,
};

// One progress report of the update manager to its listeners.
struct UpdateEvent {
  UpdateStage stage = UpdateStage::Idle;
  std::string message;
  std::string component_id;    // empty when the event names no component
  double progress = 0.0;       // 0 to 1
  bool terminal = false;       // the run ended with this event
  std::int64_t timestamp = 0;  // 100-ns ticks since 1970-01-01 UTC
};

}  // namespace Kestrune
