#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include "Core/platform/base/clock.h"
#include "Core/shared-utils/logger.h"

// Helpers shared by the database layer for its log lines and time texts.
// Every database message goes to the logger's `database` category; many
// carry a local time stamp of their own in front of their bracketed tag.
//
// Threading: all functions are safe from any thread.
namespace Kestrune::Database {

// "[YYYY-MM-DD HH:MM:SS.mmm] " in local time, read from `clock`.
std::string TimePrefix(const kestrune::platform::Clock& clock);

// "[YYYY-MM-DD HH:MM:SS] " in local time, read from `clock`.
std::string TimePrefixSeconds(const kestrune::platform::Clock& clock);

// Whole Unix seconds (UTC, rounded down) of the clock's wall time.
std::int64_t UnixSeconds(const kestrune::platform::Clock& clock);

// "YYYY-MM-DD HH:MM:SS" in local time for a Unix second.
std::string LocalDateTimeText(std::int64_t unix_seconds);

// Logs `text` in the category `database`, keeping the caller's location.
void LogDatabase(LogLevel level, std::string_view text,
                 std::source_location location = std::source_location::current());

}  // namespace Kestrune::Database
