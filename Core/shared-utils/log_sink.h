#pragma once

#include <string_view>

enum class LogCategory : int;
enum class LogLevel : int;

// Observer of the lines a Logger writes: it is told of every line that
// passes the level threshold, whether or not file logging is on.
//
// Threading: OnLogLine runs on the logging thread, possibly on several
// threads at once, while the logger holds its sink list shared; it must not
// log to the same logger nor attach or detach sinks.
class LogSink {
 public:
  virtual ~LogSink() = default;

  // `text` is the message after the caller stamp was stripped; `line` is the
  // formatted line as written to the file (without the newline).
  virtual void OnLogLine(LogCategory category, LogLevel level, std::string_view text,
                         std::string_view line) = 0;
};
