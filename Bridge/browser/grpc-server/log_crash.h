#pragma once

#include <exception>
#include <string>

namespace kestrune::service {

// The name of the telemetry service's crash log, kept in the process's
// current directory (the product folder when the service runs).
inline constexpr const char* kCrashLogFileName = "Kestrune_crash.log";

// Appends "[<local time>] <message>[ - Exception: <what>]" to the crash log
// with one write (the file is opened for appending, created with mode 0640
// when missing), then writes "[CRASH] <message>[ - Exception: <what>]" to
// standard error whether or not the file could be opened. Never throws: a
// failure inside ends with "[FATAL] Failed to log crash info: <message>" on
// standard error.
//
// Threading: callable from any thread; each record is one append, so lines
// of concurrent callers do not interleave.
void LogCrash(const std::string& message, const std::exception* exception = nullptr) noexcept;

}  // namespace kestrune::service
