#pragma once

#include <source_location>
#include <string_view>

#include "Core/shared-utils/logger.h"

namespace Kestrune::CHE {

// Writes one line of the analysis engine (category che_engine) through the
// process-wide logger, keeping the caller's location.
//
// Threading: safe from any thread.
void LogChe(LogLevel level, std::string_view message,
            std::source_location location = std::source_location::current());

}  // namespace Kestrune::CHE
