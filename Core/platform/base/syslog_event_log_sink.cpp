/*
 * Sends each report to syslog under the report's own source, holding one mutex for the whole
 * report. It can also append each report as a line to a mirror file whose name is read from the
 * environment once, at construction.
 */
#include "Core/platform/base/syslog_event_log_sink.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "Core/platform/base/file_system.h"

namespace kestrune::platform {
namespace {

// Keeps a report on one mirror line: "a\nb" becomes the four characters a, \, n, b.
std::string EscapeLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void AppendLine(const std::string& file, const std::string& line) {
  // Opened per report; O_APPEND puts each line at the end, and 0600 applies only on creation. An
  // open failure drops the line.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  WriteAll(fd, line);
  ::close(fd);
}

}  // namespace

SyslogEventLogSink::SyslogEventLogSink(const Environment& env) {
  if (auto file = env.Get("KESTRUNE_EVENTLOG_FILE"); file && !file->empty()) {
    mirror_file_ = *file;
  }
}

void SyslogEventLogSink::Report(std::string_view source, EventLogType type,
                                std::string_view text) {
  std::lock_guard lock(mutex_);
  // A member, since openlog keeps the pointer until closelog.
  ident_.assign(source);
  // A copy, because a string_view need not end in a NUL; "%s" keeps any '%' in the text literal.
  const std::string message(text);
  ::openlog(ident_.c_str(), LOG_PID, LOG_DAEMON);
  ::syslog(type == EventLogType::kError ? LOG_ERR : LOG_WARNING, "%s", message.c_str());
  ::closelog();
  if (mirror_file_) {
    std::string line = ident_;
    line += '\t';
    line += type == EventLogType::kError ? "error" : "warning";
    line += '\t';
    line += EscapeLineBreaks(text);
    line += '\n';
    AppendLine(*mirror_file_, line);
  }
}

EventLogSink& SystemEventLogSink() {
  // Built once on first call, reading the environment then.
  static SyslogEventLogSink sink;
  return sink;
}

}  // namespace kestrune::platform
