/*
 * Writes service_main lines through the process logger, either with a bracketed time stamp from
 * FormatLogTimestamp in front or with the text passed on unchanged.
 */
#include "Core/service-engine/host_log.h"

#include <string>

namespace kestrune::service {

void LogServiceMain(LogLevel level, std::string_view text, std::source_location location) {
  std::string line = "[";
  line.append(FormatLogTimestamp()).append("] ").append(text);
  Logger::Instance().Log(LogCategory::service_main, level, line, location);
}

void LogServiceMainBare(LogLevel level, std::string_view text, std::source_location location) {
  Logger::Instance().Log(LogCategory::service_main, level, text, location);
}

}  // namespace kestrune::service
