#pragma once

#include <source_location>
#include <string_view>

#include "Core/shared-utils/logger.h"

namespace kestrune::service {

// Messages of the start-up and shutdown sequences, the scheduled workers
// and the bridge retrievers: category service_main, with the caller's time
// stamp "[dd.mm.yyyy HH:MM:SS.mmm] " in front (the logger strips it again),
// or without it where a message is meant to go out bare.
//
// Threading: safe from any thread.
void LogServiceMain(LogLevel level, std::string_view text,
                    std::source_location location = std::source_location::current());
void LogServiceMainBare(LogLevel level, std::string_view text,
                        std::source_location location = std::source_location::current());

}  // namespace kestrune::service
