/*
 * Maps the clock's present wall time, converted to local time, to an hour, a weekday and two
 * labels; valid and tags keep their defaults.
 */
#include "Core/che/time_context_provider.h"

#include <chrono>
#include <ctime>

namespace Kestrune::CHE {

TimeContextProvider::TimeContextProvider(const kestrune::platform::Clock& clock)
    : clock_(clock) {}

TimeContext TimeContextProvider::GetCurrentContext() const {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(clock_.WallNow());
  const std::tm local = kestrune::platform::ToLocalTime(seconds);
  TimeContext context;
  context.hour = local.tm_hour;
  context.day_of_week = local.tm_wday;
  // Hours 21 to 23 and 0 to 5 fall to "night"; tm_wday 0 and 6 are Sunday and Saturday.
  if (local.tm_hour >= 9 && local.tm_hour <= 16) {
    context.time_of_day = "work_hours";
  } else if (local.tm_hour >= 17 && local.tm_hour <= 20) {
    context.time_of_day = "evening";
  } else if (local.tm_hour >= 6 && local.tm_hour <= 8) {
    context.time_of_day = "early_morning";
  } else {
    context.time_of_day = "night";
  }
  context.day_type = local.tm_wday == 0 || local.tm_wday == 6 ? "weekend" : "weekday";
  return context;
}

}  // namespace Kestrune::CHE
