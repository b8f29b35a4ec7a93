#pragma once

#include <string_view>

namespace kestrune::platform {

// Event types, numbered as the service's event-log reports number them.
enum class EventLogType : int {
  kError = 1,
  kWarning = 2,
};

// Writes one entry to the system's event log.
//
// Threading: implementations are safe to call from any thread.
class EventLogSink {
 public:
  virtual ~EventLogSink() = default;

  // One report of `type` under `source` carrying `text`. Never fails
  // visibly: a report the system cannot take is dropped.
  virtual void Report(std::string_view source, EventLogType type, std::string_view text) = 0;
};

// The process-wide real sink (syslog; see SyslogEventLogSink).
EventLogSink& SystemEventLogSink();

}  // namespace kestrune::platform
