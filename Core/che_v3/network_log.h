#pragma once

#include <source_location>
#include <string_view>

#include "Core/shared-utils/logger.h"

namespace Kestrune::CHE::V3 {

// The growable network logs under service_main, its file under che_engine.
//
// Threading: safe from any thread.
void LogNetwork(LogLevel level, std::string_view message,
                std::source_location location = std::source_location::current());
void LogNetworkFile(LogLevel level, std::string_view message,
                    std::source_location location = std::source_location::current());

}  // namespace Kestrune::CHE::V3
