/*
 * Forwards analysis-engine log lines to the process-wide logger, category che_engine.
 */
#include "Core/che/che_log.h"

namespace Kestrune::CHE {

void LogChe(LogLevel level, std::string_view message, std::source_location location) {
  Logger::Instance().Log(LogCategory::che_engine, level, message, location);
}

}  // namespace Kestrune::CHE
