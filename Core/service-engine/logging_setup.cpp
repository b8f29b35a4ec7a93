/*
 * Configures the process logger from one settings object in a single pass of setter calls, keeping
 * no state of its own.
 */
#include "Core/service-engine/logging_setup.h"

#include "Core/shared-utils/logger.h"

namespace kestrune::service {

void ApplyLoggingSettings(const Kestrune::ConfigSettings& settings) {
  SetFileLoggingEnabled(settings.enableLoggingV2 && settings.logToFiles);
  if (settings.enableLoggingV2) {
    SetLogRotationLimits(settings.maxLogSizeBytes, settings.maxArchives);
  }
  SetLogConsoleMirror(settings.devVerboseConsole);
  InitializeLogging("KestruneService");
  SetGlobalLogLevel(settings.logLevel);
  // Resetting before the loop means only the categories listed in these settings carry a level set
  // by this call.
  ResetLogComponentLevels();
  for (const auto& [category, level] : settings.componentLevels) {
    SetLogComponentLevel(category, level);
  }
}

}  // namespace kestrune::service
