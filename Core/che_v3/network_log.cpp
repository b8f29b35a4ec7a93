/*
 * Both functions pass the level, the message and the caller's location unchanged to the one Logger
 * instance and differ only in category.
 */
#include "Core/che_v3/network_log.h"

namespace Kestrune::CHE::V3 {

void LogNetwork(LogLevel level, std::string_view message, std::source_location location) {
  Logger::Instance().Log(LogCategory::service_main, level, message, location);
}

void LogNetworkFile(LogLevel level, std::string_view message, std::source_location location) {
  Logger::Instance().Log(LogCategory::che_engine, level, message, location);
}

}  // namespace Kestrune::CHE::V3
