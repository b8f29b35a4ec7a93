#include "Core/shared-utils/config_manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <source_location>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "Core/platform/files/data_folders.h"
#include "Core/platform/base/file_system.h"
#include "Core/platform/base/process.h"
#include "Core/shared-utils/config_template.h"
#include "Core/shared-utils/logger.h"

namespace Kestrune {
namespace fs = std::filesystem;
namespace platform = kestrune::platform;

namespace {

constexpr const char* kConfigFileName = "kestrune.conf";

// A larger file is treated as unreadable rather than loaded in part, so a
// rewrite can never act on a cut copy of it.
constexpr std::size_t kMaxConfigFileBytes = 16 * 1024 * 1024;

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
constexpr std::string_view kEngineeringModeVariable = "KESTRUNE_ENGINEERING_MODE";
constexpr std::uint64_t kBytesPerMiB = 1024 * 1024;
constexpr std::uint32_t kMinLogSizeMiB = 1;
constexpr std::uint32_t kMaxLogSizeMiB = 1024;

using ValueMap = std::unordered_map<std::string, std::string>;

void LogWarn(std::string_view text,
             std::source_location location = std::source_location::current()) {
  Logger::Instance().Log(LogCategory::service_main, LogLevel::WARN, text, location);
}

// ---------------------------------------------------------------------------
// Byte-wise text helpers (ASCII letters only change case).

bool IsWhiteSpace(char c) { return kWhiteSpace.find(c) != std::string_view::npos; }

std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

std::string ToUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The text with control characters spelled out, for log messages.
std::string Printable(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02X}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Value parsers. Each returns nothing for a rejected value.

// The decimal number at the start of `text` the way strtol reads it: white
// space, an optional sign, digits, anything after the digits ignored.
struct DecimalPrefix {
  bool negative = false;
  std::uint64_t magnitude = 0;
  bool overflow = false;  // magnitude above 2^32 - 1
};

std::optional<DecimalPrefix> ScanDecimal(std::string_view text) {
  constexpr std::uint64_t kLimit = 0xFFFFFFFFull;
  std::size_t i = 0;
  while (i < text.size() && IsWhiteSpace(text[i])) ++i;
  DecimalPrefix result;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    result.negative = text[i] == '-';
    ++i;
  }
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (result.overflow) continue;
    result.magnitude = result.magnitude * 10 + static_cast<std::uint64_t>(text[i] - '0');
    if (result.magnitude > kLimit) result.overflow = true;
  }
  return result;
}

// A 32-bit signed number; out of the 32-bit range is rejected.
std::optional<std::int32_t> ParseInt(std::string_view text) {
  const auto scan = ScanDecimal(text);
  if (!scan || scan->overflow) return std::nullopt;
  const auto magnitude = static_cast<std::int64_t>(scan->magnitude);
  const std::int64_t value = scan->negative ? -magnitude : magnitude;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

// A 32-bit unsigned number the way strtoul reads it: a leading "-" negates
// modulo 2^32 (so -1 reads as 4294967295); a magnitude above 2^32 - 1 is
// rejected.
std::optional<std::uint32_t> ParseUInt(std::string_view text) {
  const auto scan = ScanDecimal(text);
  if (!scan || scan->overflow) return std::nullopt;
  auto value = static_cast<std::uint32_t>(scan->magnitude);
  if (scan->negative) value = static_cast<std::uint32_t>(0u - value);
  return value;
}

// A double the way strtod reads it in the "C" locale (the service never
// changes the locale): decimal or hexadecimal, "inf" and "nan", trailing
// text ignored. Overflow and NaN are rejected.
std::optional<double> ParseDouble(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(begin, &end);
  if (end == begin || errno == ERANGE || std::isnan(value)) return std::nullopt;
  return value;
}

std::optional<bool> ParseBool(std::string_view text) {
  const std::string lower = ToLower(text);
  if (lower == "1" || lower == "true" || lower == "yes" || lower == "on") return true;
  if (lower == "0" || lower == "false" || lower == "no" || lower == "off") return false;
  return std::nullopt;
}

std::optional<LogLevel> ParseLogLevel(std::string_view text) {
  const std::string upper = ToUpper(text);
  if (upper == "TRACE") return LogLevel::TRACE;
  if (upper == "DEBUG") return LogLevel::DEBUG;
  if (upper == "INFO") return LogLevel::INFO;
  if (upper == "WARN" || upper == "WARNING") return LogLevel::WARN;
  if (upper == "ERROR") return LogLevel::ERROR;
  if (upper == "FATAL") return LogLevel::FATAL;
  if (upper == "OFF") return LogLevel::OFF;
  return std::nullopt;
}

// The override a component key asks for. Nothing both for the words that
// mean "follow LOG_LEVEL" and for a rejected value: either leaves the
// category without an entry.
std::optional<LogLevel> ParseComponentLevel(std::string_view text) {
  const std::string upper = ToUpper(text);
  if (upper.empty() || upper == "GLOBAL" || upper == "DEFAULT" || upper == "INHERIT") {
    return std::nullopt;
  }
  return ParseLogLevel(upper);
}

template <typename T>
bool InRange(T value, T min, T max) {
  return value >= min && value <= max;
}

// ---------------------------------------------------------------------------
// Rendering and writing.

// The template lines with the values of `values` (consumed) in place of the
// defaults, then any keys the template does not know, sorted by byte order.
std::vector<std::string> BuildCanonicalLines(ValueMap values) {
  std::vector<std::string> lines;
  lines.reserve(kConfigTemplateSize + values.size() + 2);
  for (const ConfigTemplateEntry& entry : ConfigTemplate()) {
    switch (entry.kind) {
      case ConfigTemplateEntry::Kind::comment:
        lines.emplace_back(entry.text);
        break;
      case ConfigTemplateEntry::Kind::blank:
        lines.emplace_back();
        break;
      case ConfigTemplateEntry::Kind::key: {
        std::string line(entry.key);
        line += '=';
        if (auto it = values.find(std::string(entry.key)); it != values.end()) {
          line += it->second;
          values.erase(it);
        } else {
          line += entry.default_value;
        }
        lines.push_back(std::move(line));
        break;
      }
    }
  }
  if (!values.empty()) {
    std::vector<std::pair<std::string, std::string>> custom(values.begin(), values.end());
    std::sort(custom.begin(), custom.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    lines.emplace_back();
    lines.emplace_back(kCustomOverridesHeader);
    for (const auto& [key, value] : custom) lines.push_back(key + "=" + value);
  }
  return lines;
}

// Replaces `path` with `lines`, each ending in a line feed, through the
// atomic replace, so the file is either the old one or the complete new one.
// On failure `error` holds "Failed to write config file: <system text>".
bool WriteLinesToFile(const fs::path& path, const std::vector<std::string>& lines,
                      std::string& error) {
  auto fail = [&error](int error_number) {
    error = fmt::format("Failed to write config file: {}",
                        platform::SystemErrorText(error_number));
    return false;
  };
  if (path.empty()) return fail(ENOENT);

  std::string content;
  for (const std::string& line : lines) {
    content += line;
    content += '\n';
  }

  // The file keeps the permissions of the one it replaces.
  unsigned mode = 0644;
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    mode = existing.st_mode & 0777;
  }
  if (const int error_number = platform::ReplaceFileAtomically(path, content, mode);
      error_number != 0) {
    return fail(error_number);
  }
  return true;
}

// Why `updates` must not be written, or nothing when they are safe: a line
// break or NUL would add lines of its own to the file, and a key that is
// empty, holds "=" or starts with "#" would not read back as that key.
std::optional<std::string> RefusalReason(const ValueMap& updates) {
  constexpr std::string_view kLineBreakOrNul("\r\n\0", 3);
  for (const auto& [key, value] : updates) {
    const std::string shown = Printable(key);
    if (key.find_first_of(kLineBreakOrNul) != std::string::npos) {
      return fmt::format("key '{}' contains a line break or NUL character", shown);
    }
    const std::string_view trimmed = Trim(key);
    if (trimmed.empty()) return fmt::format("key '{}' is empty", shown);
    if (trimmed.find('=') != std::string_view::npos) {
      return fmt::format("key '{}' contains '='", shown);
    }
    if (trimmed.front() == '#') return fmt::format("key '{}' starts with '#'", shown);
    if (value.find_first_of(kLineBreakOrNul) != std::string::npos) {
      return fmt::format("value of key '{}' contains a line break or NUL character", shown);
    }
  }
  return std::nullopt;
}

}  // namespace

ConfigManager::ConfigManager(const platform::Environment& environment,
                             const platform::ElevationProbe& elevation,
                             ExecutablePathSource executable_path)
    : environment_(environment),
      elevation_(elevation),
      executable_path_(executable_path ? std::move(executable_path)
                                       : ExecutablePathSource(&platform::ExecutablePath)) {}

ConfigManager& ConfigManager::Instance() {
  static ConfigManager instance;
  return instance;
}

void ConfigManager::Initialize(const fs::path& folder) {
  std::lock_guard lock(mutex_);
  if (initialized_) return;

  fs::path dir = folder;
  if (dir.empty()) {
    if (auto exe = executable_path_(); exe && exe->has_parent_path()) {
      dir = exe->parent_path();
    } else {
      std::error_code ec;
      dir = fs::current_path(ec);
    }
  }
  config_dir_ = dir;
  config_path_ = dir / kConfigFileName;

  // Throws for every failure other than absence; the manager then stays
  // uninitialised.
  if (!fs::exists(config_path_)) CreateDefaultConfig();

  if (!LoadFromDisk()) {
    LogWarn(fmt::format("Failed to load configuration from '{}'.", config_path_.string()));
  }
  initialized_ = true;
}

bool ConfigManager::Reload() {
  std::lock_guard lock(mutex_);
  if (!initialized_) {
    Initialize({});
    return true;
  }
  return LoadFromDisk();
}

std::optional<std::string> ConfigManager::GetString(std::string_view key) const {
  std::lock_guard lock(mutex_);
  if (auto it = values_.find(ToUpper(key)); it != values_.end()) return it->second;
  return std::nullopt;
}

std::optional<std::int32_t> ConfigManager::GetInt(std::string_view key) const {
  const auto text = GetString(key);
  if (!text) return std::nullopt;
  return ParseInt(*text);
}

ConfigSettings ConfigManager::GetSettings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

bool ConfigManager::WriteCanonicalConfig(const ValueMap& updates) {
  std::lock_guard lock(mutex_);
  try {
    if (auto reason = RefusalReason(updates)) {
      LogWarn(fmt::format("Failed to write configuration: {}", *reason));
      return false;
    }
    // Merged into what the file holds, not into the last load: a second
    // write before the next Reload (the start-up's port beside a client's
    // change) must not put back a value the first one replaced.
    ValueMap merged = file_values_;
    // Keys as a load reads them back (trimmed), so an update replaces the
    // line it names instead of adding a second one that the first shadows.
    for (const auto& [key, value] : updates) merged[ToUpper(Trim(key))] = value;
    std::string error;
    if (!WriteLinesToFile(config_path_, BuildCanonicalLines(merged), error)) {
      LogWarn(fmt::format("Failed to write configuration: {}", error));
      return false;
    }
    file_values_ = std::move(merged);
    return true;
  } catch (const std::exception& e) {
    LogWarn(fmt::format("Failed to write configuration: {}", e.what()));
    return false;
  }
}

void ConfigManager::CreateDefaultConfig() {
  std::error_code ignored;
  platform::CreateFolders(config_path_.parent_path(),
                          platform::ProductFolder(environment_, elevation_).value_or(fs::path()),
                          ignored);
  try {
    std::string error;
    if (!WriteLinesToFile(config_path_, BuildCanonicalLines({}), error)) {
      LogWarn(fmt::format("Failed to create default configuration at '{}': {}",
                          config_path_.string(), error));
      return;
    }
    Logger::Instance().Log(
        LogCategory::service_main, LogLevel::INFO,
        fmt::format("Created default configuration at '{}'.", config_path_.string()));
  } catch (const std::exception& e) {
    LogWarn(fmt::format("Failed to create default configuration at '{}': {}",
                        config_path_.string(), e.what()));
  }
}

bool ConfigManager::LoadFromDisk() {
  values_.clear();
  file_values_.clear();
  const auto text = platform::ReadTextFile(config_path_, kMaxConfigFileBytes + 1);
  if (!text || text->size() > kMaxConfigFileBytes) {
    LogWarn(fmt::format("Unable to open configuration file '{}'.", config_path_.string()));
    return false;
  }

  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);

    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view trimmed = Trim(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = Trim(line.substr(0, equals));
    if (key.empty()) continue;
    values_[ToUpper(key)] = std::string(Trim(line.substr(equals + 1)));
  }
  file_values_ = values_;

  ApplyValues();
  return true;
}

void ConfigManager::ApplyValues() {
  settings_ = ConfigSettings{};
  ConfigSettings& s = settings_;

  auto find = [this](std::string_view key) -> const std::string* {
    auto it = values_.find(std::string(key));
    return it == values_.end() ? nullptr : &it->second;
  };
  auto read_bool = [&find](std::string_view key, bool& field) {
    if (const std::string* value = find(key)) {
      if (auto parsed = ParseBool(*value)) field = *parsed;
    }
  };
  auto read_int = [&find](std::string_view key, std::int32_t min, std::int32_t max,
                          std::int32_t& field) {
    if (const std::string* value = find(key)) {
      if (auto parsed = ParseInt(*value); parsed && InRange(*parsed, min, max)) field = *parsed;
    }
  };
  auto read_uint = [&find]<typename Field>(std::string_view key, std::uint32_t min,
                                           std::uint32_t max, Field& field) {
    if (const std::string* value = find(key)) {
      if (auto parsed = ParseUInt(*value); parsed && InRange(*parsed, min, max)) field = *parsed;
    }
  };
  auto read_double = [&find](std::string_view key, double min, double max, double& field) {
    if (const std::string* value = find(key)) {
      if (auto parsed = ParseDouble(*value); parsed && InRange(*parsed, min, max)) field = *parsed;
    }
  };

  if (const std::string* value = find("LOG_LEVEL")) {
    if (auto level = ParseLogLevel(*value)) s.logLevel = *level;
  }

  read_bool("LOG_TO_FILES", s.logToFiles);
  read_bool("ENABLE_LOGGING_V2", s.enableLoggingV2);
  if (!s.enableLoggingV2 && s.logToFiles) s.logToFiles = false;
  read_bool("DEV_VERBOSE_CONSOLE", s.devVerboseConsole);
  read_bool("DEV_SANDBOX", s.devSandbox);

  // Out-of-range sizes are clamped rather than rejected.
  if (const std::string* value = find("MAX_LOG_SIZE_MB")) {
    if (auto mib = ParseUInt(*value)) {
      s.maxLogSizeBytes = std::clamp(*mib, kMinLogSizeMiB, kMaxLogSizeMiB) * kBytesPerMiB;
    }
  }
  read_uint("MAX_ARCHIVES", 1, 50, s.maxArchives);

  static constexpr std::pair<std::string_view, LogCategory> kComponentKeys[] = {
      {"LOG_LEVEL_SERVICE_MAIN", LogCategory::service_main},
      {"LOG_LEVEL_SERVICE_ENGINE", LogCategory::service_engine},
      {"LOG_LEVEL_CHE", LogCategory::che_engine},
      {"LOG_LEVEL_DATABASE", LogCategory::database},
      {"LOG_LEVEL_SENSORS", LogCategory::sensors},
      {"LOG_LEVEL_HTTP_SERVER", LogCategory::http_server},
      {"LOG_LEVEL_GRPC_SERVER", LogCategory::grpc_server},
      {"LOG_LEVEL_NETWORK", LogCategory::network},
  };
  // A key the file lacks keeps the record's default; one it holds replaces
  // it, GLOBAL and rejected values by following LOG_LEVEL.
  for (const auto& [key, category] : kComponentKeys) {
    if (const std::string* value = find(key)) {
      if (auto level = ParseComponentLevel(*value)) {
        s.componentLevels[category] = *level;
      } else {
        s.componentLevels.erase(category);
      }
    }
  }

  read_bool("SHOW_TRAY_ICON", s.showTrayIcon);
  read_bool("START_WITH_WINDOWS", s.startWithWindows);
  read_bool("MINIMIZE_TO_TRAY", s.minimizeToTray);
  read_bool("SHOW_TOOLTIPS", s.showTooltips);

  if (const std::string* value = find("LANGUAGE")) {
    const std::string upper = ToUpper(*value);
    if (upper == "EN" || upper == "EL") s.language = ToLower(upper);
  }
  if (const std::string* value = find("DATE_FORMAT")) {
    const std::string lower = ToLower(*value);
    if (lower == "dmy" || lower == "mdy" || lower == "ymd") s.dateFormat = lower;
  }

  read_int("DB_RETAIN_SMART_DATA_DAYS", 0, 36500, s.retainSmartDataDays);
  read_int("DB_RETAIN_CHE_METRICS_DAYS", 0, 36500, s.retainCheMetricsDays);
  read_int("DB_RETAIN_DEGRADATION_DAYS", 0, 36500, s.retainDegradationDays);
  read_int("DB_RETAIN_SOFTWARE_CHANGES_DAYS", 0, 36500, s.retainSoftwareChangesDays);
  read_int("DB_RETAIN_SESSIONS_DAYS", 0, 36500, s.retainSessionsDays);
  read_int("DB_RETAIN_CHE_PIPELINE_HOURS", 0, 24000, s.retainChePipelineHours);

  // Only the first letter counts, so "Celsius" and "fahrenheit" are accepted.
  if (const std::string* value = find("TEMP_UNIT"); value && !value->empty()) {
    const char unit = ToLower(value->substr(0, 1)).front();
    if (unit == 'c' || unit == 'f') s.tempUnit = unit;
  }

  read_bool("ENABLE_ALERTS", s.enableAlerts);
  read_bool("ENABLE_CHE_DECISION_PIPELINE", s.enableCheDecisionPipeline);
  read_bool("ENABLE_CHE_V3_EXPANSION", s.enableCheV3Expansion);

  read_uint("HARDWARE_POLL_MS", 250, 600000, s.hardwarePollMs);
  read_uint("PROCESS_POLL_MS", 250, 600000, s.processPollMs);
  read_int("CPU_TEMP_THRESHOLD", 30, 120, s.cpuTempThreshold);
  read_int("GPU_TEMP_THRESHOLD", 30, 120, s.gpuTempThreshold);

  read_bool("ALLOW_ADVANCED_CHE_TUNING", s.allowAdvancedCheTuning);
  read_bool("ENABLE_SMARTCTL", s.enableSmartctl);

  s.isElevated = elevation_.IsElevated();

  read_bool("OPPORTUNISTIC_EXPORT_ENABLE", s.opportunisticExportEnable);
  read_uint("OPPORTUNISTIC_EXPORT_MIN_INTERVAL_S", 60, 86400, s.opportunisticExportMinIntervalS);
  read_uint("OPPORTUNISTIC_EXPORT_MAX_PER_DAY", 1, 100, s.opportunisticExportMaxPerDay);
  read_uint("CLOUD_CONNECTIVITY_CHECK_INTERVAL_S", 10, 3600, s.cloudConnectivityCheckIntervalS);
  read_uint("CLOUD_CONNECTIVITY_TIMEOUT_MS", 250, 30000, s.cloudConnectivityTimeoutMs);
  read_int("CLOUD_CONNECTIVITY_FRESH_MINUTES", 1, 240, s.cloudConnectivityFreshMinutes);

  // The engine tuning keys need both the opt-in key and engineering mode
  // (DEV_SANDBOX, or the environment variable when the sandbox is off).
  bool engineering_mode = s.devSandbox;
  if (!engineering_mode) {
    if (auto env = environment_.Get(kEngineeringModeVariable)) {
      const std::string mode = ToLower(Trim(*env));
      engineering_mode = mode == "1" || mode == "true" || mode == "yes" || mode == "on";
    }
  }
  if (s.allowAdvancedCheTuning && engineering_mode) {
    read_double("CHE_GROWTH_THRESHOLD", 0.1, 0.5, s.cheGrowthThreshold);
    read_double("CHE_PRUNE_THRESHOLD", 0.0005, 0.05, s.chePruneThreshold);
    read_double("CHE_SPECIALIZE_THRESHOLD", 0.1, 1.0, s.cheSpecializeThreshold);
    read_uint("CHE_GROWTH_COOLDOWN_MS", 500, 600000, s.cheGrowthCooldownMs);
    read_uint("CHE_MIN_NEURON_AGE_CYCLES", 100, 50000, s.cheMinNeuronAgeCycles);
    read_uint("CHE_GROWTH_WARMUP_PREDICTIONS", 200, 50000, s.cheGrowthWarmupPredictions);
  }
}

}  // namespace Kestrune
