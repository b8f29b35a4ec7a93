#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "Core/shared-utils/logger.h"

namespace kestrune::service {

// One line in the grpc_server category, with the caller's location.
inline void GrpcLog(LogLevel level, std::string_view text,
                    std::source_location location = std::source_location::current()) {
  Logger::Instance().Log(LogCategory::grpc_server, level, text, location);
}

// "[<dd.mm.yyyy HH:MM:SS.mmm>] ", the prefix of the service's error lines.
inline std::string TimestampPrefix() {
  std::string prefix = "[";
  prefix.append(FormatLogTimestamp()).append("] ");
  return prefix;
}

}  // namespace kestrune::service
