#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "Core/platform/base/environment.h"
#include "Core/platform/base/event_log_sink.h"

namespace kestrune::platform {

// Event log on syslog. Each report opens the log under the source name
// (LOG_PID, LOG_DAEMON), writes one message (error -> LOG_ERR, warning ->
// LOG_WARNING) and closes it again, so no state survives between reports.
// Without a syslog socket (containers, CI) the report is silently dropped.
//
// When KESTRUNE_EVENTLOG_FILE is set (read at construction), each report is
// also appended to that file as one line: source TAB "error"|"warning" TAB
// text, with CR and LF in the text escaped as \r and \n. End-to-end tests
// read that file to see the service's event entries.
//
// Threading: Report may be called from any thread; one mutex serialises
// reports because openlog/closelog are process-global.
class SyslogEventLogSink final : public EventLogSink {
 public:
  explicit SyslogEventLogSink(const Environment& env = SystemEnvironment());

  void Report(std::string_view source, EventLogType type, std::string_view text) override;

 private:
  std::mutex mutex_;
  std::string ident_;                          // kept alive until closelog; guarded by mutex_
  std::optional<std::string> mirror_file_;     // immutable after construction
};

}  // namespace kestrune::platform
