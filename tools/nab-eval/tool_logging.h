#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Core/shared-utils/log_sink.h"

namespace kestrune::nab_eval {

// The tool's use of the process logger: file logging off (so no data or
// log folder is ever created), only warnings and worse pass, and those are
// written to standard error and kept for the caller. Attached while the
// object lives; construct it before anything logs.
//
// Threading: OnLogLine may run on several threads at once; Lines() copies
// under the object's mutex.
class ToolLogging final : public LogSink {
 public:
  // `echo` false keeps the lines without writing them to standard error.
  explicit ToolLogging(bool echo = true);
  ~ToolLogging() override;
  ToolLogging(const ToolLogging&) = delete;
  ToolLogging& operator=(const ToolLogging&) = delete;

  void OnLogLine(LogCategory category, LogLevel level, std::string_view text,
                 std::string_view line) override;

  // The texts of the lines seen so far.
  std::vector<std::string> Lines() const;

  // A warning of the tool's own, through the process logger under the
  // category of the engine whose detector the tool evaluates.
  static void Warn(std::string_view text);

 private:
  const bool echo_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
};

}  // namespace kestrune::nab_eval
