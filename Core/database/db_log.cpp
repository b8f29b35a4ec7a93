/*
 * Turns the clock's wall time into local time stamps and Unix seconds for database log lines, and
 * sends database messages to the logger. TimePrefix and TimePrefixSeconds read the clock once each
 * and share one formatter that differs only in the milliseconds part.
 */
#include "Core/database/db_log.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

namespace Kestrune::Database {
namespace {

std::string FormatLocal(kestrune::platform::Clock::WallTime now, bool with_millis) {
  using namespace std::chrono;
  const auto since_epoch = now.time_since_epoch();
  const auto seconds = floor<std::chrono::seconds>(since_epoch);
  // Flooring instead of truncating keeps the remainder in 0..999 even for times before 1970: for
  // 12.345 s since the epoch, seconds is 12 and millis is 345.
  const auto millis = duration_cast<milliseconds>(since_epoch - seconds).count();
  const std::tm local = kestrune::platform::ToLocalTime(static_cast<std::time_t>(seconds.count()));
  char buffer[32];
  std::strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S", &local);
  if (!with_millis) return fmt::format("[{}] ", buffer);
  return fmt::format("[{}.{:03d}] ", buffer, static_cast<int>(millis));
}

}  // namespace

std::string TimePrefix(const kestrune::platform::Clock& clock) {
  return FormatLocal(clock.WallNow(), true);
}

std::string TimePrefixSeconds(const kestrune::platform::Clock& clock) {
  return FormatLocal(clock.WallNow(), false);
}

std::int64_t UnixSeconds(const kestrune::platform::Clock& clock) {
  return std::chrono::floor<std::chrono::seconds>(clock.WallNow().time_since_epoch()).count();
}

std::string LocalDateTimeText(std::int64_t unix_seconds) {
  const std::tm local = kestrune::platform::ToLocalTime(static_cast<std::time_t>(unix_seconds));
  char buffer[32];
  std::strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S", &local);
  return buffer;
}

void LogDatabase(LogLevel level, std::string_view text, std::source_location location) {
  Logger::Instance().Log(LogCategory::database, level, text, location);
}

}  // namespace Kestrune::Database
