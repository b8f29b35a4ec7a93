#pragma once

#include "Core/shared-utils/config_settings.h"

namespace kestrune::service {

// Hands the logging keys of the settings to the process logger, in the
// order the start-up uses: file logging (only with ENABLE_LOGGING_V2 and
// LOG_TO_FILES), rotation limits (only with ENABLE_LOGGING_V2), the console
// mirror (the environment variable may still switch it on), the event-log
// source "KestruneService", the global level and the per-category levels.
//
// Threading: call from the thread that runs the start-up.
void ApplyLoggingSettings(const Kestrune::ConfigSettings& settings);

}  // namespace kestrune::service
