#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "Core/platform/base/event_log_sink.h"

namespace kestrune::testing {

// Records every event-log report instead of sending it anywhere.
//
// Threading: Report and the accessors are safe from any thread.
class CaptureEventLogSink final : public platform::EventLogSink {
 public:
  struct Entry {
    std::string source;
    platform::EventLogType type;
    std::string text;
  };

  void Report(std::string_view source, platform::EventLogType type,
              std::string_view text) override {
    std::lock_guard lock(mutex_);
    entries_.push_back({std::string(source), type, std::string(text)});
  }

  std::vector<Entry> Entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

  std::size_t Count(platform::EventLogType type) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : entries_) n += e.type == type ? 1 : 0;
    return n;
  }

  void Clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace kestrune::testing
