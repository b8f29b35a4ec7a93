/*
 * Implements CaptureLogSink's methods. Each one takes mutex_, so OnLogLine can append from logging
 * threads while a test copies out or clears the entries.
 */
#include "tests/support/capture_log_sink.h"

namespace kestrune::testing {

void CaptureLogSink::OnLogLine(LogCategory category, LogLevel level, std::string_view text,
                               std::string_view line) {
  std::lock_guard lock(mutex_);
  entries_.push_back({category, level, std::string(text), std::string(line)});
}

std::vector<CaptureLogSink::Entry> CaptureLogSink::Entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

void CaptureLogSink::Clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace kestrune::testing
