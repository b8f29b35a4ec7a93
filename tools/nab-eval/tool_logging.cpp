/*
 * Connects the tool to the process logger. Construction disables file logging, passes only
 * warnings and worse, and attaches the sink. OnLogLine keeps each text under the mutex and may
 * echo it, and destruction detaches the sink.
 */
#include "tools/nab-eval/tool_logging.h"

#include <cstdio>

#include "Core/shared-utils/logger.h"

namespace kestrune::nab_eval {

ToolLogging::ToolLogging(bool echo) : echo_(echo) {
  SetFileLoggingEnabled(false);
  SetGlobalLogLevel(LogLevel::WARN);
  Logger::Instance().AttachSink(this);
}

ToolLogging::~ToolLogging() { Logger::Instance().DetachSink(this); }

void ToolLogging::OnLogLine(LogCategory, LogLevel, std::string_view text, std::string_view) {
  std::lock_guard lock(mutex_);
  lines_.emplace_back(text);
  if (echo_) {
    // Building one string lets a single fwrite write the text and its newline together.
    const std::string with_newline = std::string(text) + "\n";
    std::fwrite(with_newline.data(), 1, with_newline.size(), stderr);
  }
}

void ToolLogging::Warn(std::string_view text) {
  Logger::Instance().Log(LogCategory::che_engine, LogLevel::WARN, text);
}

std::vector<std::string> ToolLogging::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

}  // namespace kestrune::nab_eval
