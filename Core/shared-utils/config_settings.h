#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "Core/shared-utils/logger.h"

namespace Kestrune {

// The typed settings read from "kestrune.conf". A default-constructed record
// holds the defaults every load starts from; the field comments name the key
// that fills each field. Keys without a field (HTTP_PORT, GRPC_PORT,
// UI_SSE_INTERVAL_MS, custom keys) stay raw strings in the ConfigManager.
//
// Threading: a plain value. ConfigManager::GetSettings hands out copies, so
// each reader owns its record.
struct ConfigSettings {
  LogLevel logLevel = LogLevel::WARN;  // LOG_LEVEL
  bool logToFiles = true;              // LOG_TO_FILES; false when enableLoggingV2 is false
  bool enableLoggingV2 = true;         // ENABLE_LOGGING_V2
  bool devVerboseConsole = false;      // DEV_VERBOSE_CONSOLE
  bool devSandbox = false;             // DEV_SANDBOX
  std::uint64_t maxLogSizeBytes = 2 * 1024 * 1024;  // MAX_LOG_SIZE_MB times 1 MiB
  std::uint64_t maxArchives = 10;                   // MAX_ARCHIVES
  std::string language = "en";                      // LANGUAGE
  std::string dateFormat = "dmy";                   // DATE_FORMAT
  char tempUnit = 'c';                              // TEMP_UNIT
  bool enableAlerts = true;                         // ENABLE_ALERTS
  bool enableCheDecisionPipeline = true;            // ENABLE_CHE_DECISION_PIPELINE
  bool enableCheV3Expansion = true;                 // ENABLE_CHE_V3_EXPANSION
  bool startWithWindows = true;                     // START_WITH_WINDOWS
  bool showTrayIcon = true;                         // SHOW_TRAY_ICON
  bool minimizeToTray = true;                       // MINIMIZE_TO_TRAY
  bool showTooltips = true;                         // SHOW_TOOLTIPS
  std::uint32_t hardwarePollMs = 1000;              // HARDWARE_POLL_MS
  std::uint32_t processPollMs = 2000;               // PROCESS_POLL_MS
  std::int32_t cpuTempThreshold = 80;               // CPU_TEMP_THRESHOLD
  std::int32_t gpuTempThreshold = 85;               // GPU_TEMP_THRESHOLD
  // The six engine tuning values apply only with the engineering gate open.
  double cheGrowthThreshold = 0.35;                 // CHE_GROWTH_THRESHOLD
  double chePruneThreshold = 0.01;                  // CHE_PRUNE_THRESHOLD
  double cheSpecializeThreshold = 0.5;              // CHE_SPECIALIZE_THRESHOLD
  std::uint32_t cheGrowthCooldownMs = 5000;         // CHE_GROWTH_COOLDOWN_MS
  std::uint32_t cheMinNeuronAgeCycles = 500;        // CHE_MIN_NEURON_AGE_CYCLES
  std::uint32_t cheGrowthWarmupPredictions = 500;   // CHE_GROWTH_WARMUP_PREDICTIONS
  bool allowAdvancedCheTuning = false;              // ALLOW_ADVANCED_CHE_TUNING
  // No key: always these values.
  std::string updateFeedRoot = "C:\\Kestrune_v2\\Update";
  std::string updateChannel = "stable";
  // LOG_LEVEL_SERVICE_MAIN .. LOG_LEVEL_NETWORK; a category without an entry
  // follows logLevel. The defaults are the canonical file's, so a key the
  // file lacks means what the rewrite then writes for it (LOG_LEVEL_CHE=TRACE,
  // LOG_LEVEL_DATABASE=WARN) on the very load that misses it.
  std::unordered_map<LogCategory, LogLevel> componentLevels = {
      {LogCategory::che_engine, LogLevel::TRACE}, {LogCategory::database, LogLevel::WARN}};
  std::int32_t retainSmartDataDays = 30;            // DB_RETAIN_SMART_DATA_DAYS
  std::int32_t retainCheMetricsDays = 0;            // DB_RETAIN_CHE_METRICS_DAYS
  std::int32_t retainDegradationDays = 0;           // DB_RETAIN_DEGRADATION_DAYS
  std::int32_t retainSoftwareChangesDays = 0;       // DB_RETAIN_SOFTWARE_CHANGES_DAYS
  std::int32_t retainSessionsDays = 0;              // DB_RETAIN_SESSIONS_DAYS
  std::int32_t retainChePipelineHours = 2;          // DB_RETAIN_CHE_PIPELINE_HOURS
  bool enableSmartctl = true;                       // ENABLE_SMARTCTL
  // No key: whether the process runs with administrative rights, tested at
  // every load.
  bool isElevated = true;
  bool opportunisticExportEnable = true;            // OPPORTUNISTIC_EXPORT_ENABLE
  std::uint32_t opportunisticExportMinIntervalS = 900;  // OPPORTUNISTIC_EXPORT_MIN_INTERVAL_S
  std::uint32_t opportunisticExportMaxPerDay = 3;       // OPPORTUNISTIC_EXPORT_MAX_PER_DAY
  std::uint32_t cloudConnectivityCheckIntervalS = 60;   // CLOUD_CONNECTIVITY_CHECK_INTERVAL_S
  std::uint32_t cloudConnectivityTimeoutMs = 2000;      // CLOUD_CONNECTIVITY_TIMEOUT_MS
  std::int32_t cloudConnectivityFreshMinutes = 5;       // CLOUD_CONNECTIVITY_FRESH_MINUTES

  bool operator==(const ConfigSettings&) const = default;
};

}  // namespace Kestrune
