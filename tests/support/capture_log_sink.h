#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "Core/shared-utils/log_sink.h"
#include "Core/shared-utils/logger.h"

namespace kestrune::testing {

// Records every line a logger reports to it. Attach it with
// Logger::AttachSink (for instance on Logger::Instance()) and detach it
// before it is destroyed; once detached it records nothing.
//
// Threading: OnLogLine and the accessors are safe from any thread.
class CaptureLogSink final : public LogSink {
 public:
  struct Entry {
    LogCategory category;
    LogLevel level;
    std::string text;  // the message after the caller stamp was stripped
    std::string line;  // the formatted line
  };

  void OnLogLine(LogCategory category, LogLevel level, std::string_view text,
                 std::string_view line) override;

  std::vector<Entry> Entries() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;  // guarded by mutex_
};

}  // namespace kestrune::testing
