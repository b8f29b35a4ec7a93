#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Core/platform/base/clock.h"

namespace Kestrune::CHE {

// The local time of day and week at one moment.
struct TimeContext {
  std::string time_of_day;  // "work_hours", "evening", "early_morning" or "night"
  std::string day_type;     // "weekend" or "weekday"
  bool valid = true;
  std::vector<std::string> tags;  // always empty
  std::int32_t hour = 0;          // 0..23, local
  std::int32_t day_of_week = 0;   // 0 Sunday .. 6 Saturday
};

// The local time of day and week of the present moment on its clock.
//
// Threading: holds no state of its own; safe from any thread.
class TimeContextProvider {
 public:
  explicit TimeContextProvider(
      const kestrune::platform::Clock& clock = kestrune::platform::SystemClock());

  TimeContext GetCurrentContext() const;

 private:
  const kestrune::platform::Clock& clock_;
};

}  // namespace Kestrune::CHE
