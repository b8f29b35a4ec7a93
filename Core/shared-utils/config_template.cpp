/*
 * Holds the canonical layout of the configuration file as one compile-time table of comment, blank
 * and key entries, in file line order, and hands it out through ConfigTemplate as a fixed-extent
 * span. The three builders below fill only the fields their kind uses and leave the rest as empty
 * views, so a renderer can switch on the kind alone. The key defaults line up with the
 * ConfigSettings defaults, for instance LOG_LEVEL WARN, MAX_LOG_SIZE_MB 2, LOG_LEVEL_CHE TRACE and
 * DB_RETAIN_CHE_PIPELINE_HOURS 2, so a changed default belongs in both places.
 */
#include "Core/shared-utils/config_template.h"

#include <array>

namespace Kestrune {
namespace {

using Kind = ConfigTemplateEntry::Kind;

// The text is written as the whole line, so it carries its own leading "#"; key and default stay
// empty.
constexpr ConfigTemplateEntry Comment(std::string_view text) {
  return {Kind::comment, text, {}, {}};
}
// Carries no text at all; it stands for an empty line between sections.
constexpr ConfigTemplateEntry Blank() { return {Kind::blank, {}, {}, {}}; }
// The default is text, not a parsed value: its spelling is what lands in the file when the key has
// no current value, so "0.50" is written as "0.50" even though the settings record holds 0.5.
constexpr ConfigTemplateEntry Key(std::string_view key, std::string_view default_value) {
  return {Kind::key, {}, key, default_value};
}

// The comment lines are part of the file format and are kept word for word,
// including the wording that refers to Windows.
constexpr std::array<ConfigTemplateEntry, kConfigTemplateSize> kTemplate = {
    Comment("# Kestrune configuration file"),
    Comment("# Regenerated with grouped sections if missing."),
    Blank(),
    Comment("# === Networking & Streaming ==="),
    Comment(
        "# HTTP_PORT selects the HTTP server port for the local UI/API (auto-updated when busy)."),
    Key("HTTP_PORT", "8123"),
    Comment("# GRPC_PORT is used by the desktop host to communicate with the service."),
    Key("GRPC_PORT", "50051"),
    Comment(
        "# UI_SSE_INTERVAL_MS controls how often telemetry events stream to the browser (milliseconds)."),
    Key("UI_SSE_INTERVAL_MS", "1000"),
    Blank(),
    Comment("# Updates feed is managed internally; not configurable here."),
    Blank(),
    Comment("# === CHE Cloud Export (guardrails) ==="),
    Comment(
        "# Opportunistic exports send compact hourly rollups a bit earlier when high-signal events occur."),
    Comment(
        "# They are disabled automatically if limits are exceeded. Keep defaults unless instructed by support."),
    Key("OPPORTUNISTIC_EXPORT_ENABLE", "true"),
    Key("OPPORTUNISTIC_EXPORT_MIN_INTERVAL_S", "900"),
    Key("OPPORTUNISTIC_EXPORT_MAX_PER_DAY", "3"),
    Blank(),
    Comment("# === Cloud Connectivity (status) ==="),
    Comment("# The UI cloud icon shows whether Supabase is reachable recently."),
    Key("CLOUD_CONNECTIVITY_CHECK_INTERVAL_S", "60"),
    Key("CLOUD_CONNECTIVITY_TIMEOUT_MS", "2000"),
    Key("CLOUD_CONNECTIVITY_FRESH_MINUTES", "5"),
    Blank(),
    Comment("# === Database retention (days) ==="),
    Comment("# 0 means keep everything; set positive values to enable pruning."),
    Comment("# SMART data keeps an anchor older than cutoff per drive."),
    Key("DB_RETAIN_SMART_DATA_DAYS", "30"),
    Key("DB_RETAIN_CHE_METRICS_DAYS", "0"),
    Key("DB_RETAIN_DEGRADATION_DAYS", "0"),
    Key("DB_RETAIN_SOFTWARE_CHANGES_DAYS", "0"),
    Key("DB_RETAIN_SESSIONS_DAYS", "0"),
    Comment("# CHE pipeline retention (hours) for analytics table che_alert_pipeline."),
    Key("DB_RETAIN_CHE_PIPELINE_HOURS", "2"),
    Blank(),
    Comment("# === Logging ==="),
    Comment(
        "# LOG_LEVEL sets the global minimum level (TRACE, DEBUG, INFO, WARN, ERROR, FATAL, OFF)."),
    Key("LOG_LEVEL", "WARN"),
    Comment("# LOG_TO_FILES controls whether component logs write to disk."),
    Key("LOG_TO_FILES", "true"),
    Comment(
        "# ENABLE_LOGGING_V2 should remain true; disabling stops component log files entirely."),
    Key("ENABLE_LOGGING_V2", "true"),
    Comment("# MAX_LOG_SIZE_MB and MAX_ARCHIVES control rotation limits."),
    Key("MAX_LOG_SIZE_MB", "2"),
    Key("MAX_ARCHIVES", "10"),
    Comment("# DEV_VERBOSE_CONSOLE mirrors logs to the console (for debugging sessions)."),
    Key("DEV_VERBOSE_CONSOLE", "false"),
    Comment("# DEV_SANDBOX blocks privileged operations for development and testing."),
    Key("DEV_SANDBOX", "false"),
    Blank(),
    Comment("# Component-specific log levels (use GLOBAL to inherit LOG_LEVEL)."),
    Comment("# Options: TRACE, DEBUG, INFO, WARN, ERROR, FATAL, OFF, GLOBAL."),
    Key("LOG_LEVEL_SERVICE_MAIN", "GLOBAL"),
    Key("LOG_LEVEL_SERVICE_ENGINE", "GLOBAL"),
    Key("LOG_LEVEL_CHE", "TRACE"),
    Key("LOG_LEVEL_DATABASE", "WARN"),
    Key("LOG_LEVEL_SENSORS", "GLOBAL"),
    Key("LOG_LEVEL_HTTP_SERVER", "GLOBAL"),
    Key("LOG_LEVEL_GRPC_SERVER", "GLOBAL"),
    Key("LOG_LEVEL_NETWORK", "GLOBAL"),
    Blank(),
    Comment("# === Hardware Features ==="),
    Comment("# Enable SMART (smartctl) probing for disk health. Set to false if causing issues."),
    Key("ENABLE_SMARTCTL", "true"),
    Blank(),
    Comment("# === UI & Experience ==="),
    Comment("# Language codes: en (English), el (Greek)."),
    Key("SHOW_TRAY_ICON", "true"),
    Key("START_WITH_WINDOWS", "true"),
    Key("MINIMIZE_TO_TRAY", "true"),
    Key("SHOW_TOOLTIPS", "true"),
    Key("LANGUAGE", "en"),
    Comment("# DATE_FORMAT controls how dates are rendered in the UI: dmy, mdy, or ymd."),
    Key("DATE_FORMAT", "dmy"),
    Key("TEMP_UNIT", "c"),
    Blank(),
    Comment("# === Alerts & Thresholds ==="),
    Key("ENABLE_ALERTS", "true"),
    Key("ENABLE_CHE_DECISION_PIPELINE", "true"),
    Key("ENABLE_CHE_V3_EXPANSION", "true"),
    Key("CPU_TEMP_THRESHOLD", "80"),
    Key("GPU_TEMP_THRESHOLD", "85"),
    Key("HARDWARE_POLL_MS", "1000"),
    Key("PROCESS_POLL_MS", "2000"),
    Blank(),
    Comment("# === Advanced CHE Evolution (engineering) ==="),
    Comment("# Enable ALLOW_ADVANCED_CHE_TUNING only for engineering scenarios."),
    Key("ALLOW_ADVANCED_CHE_TUNING", "false"),
    Key("CHE_GROWTH_THRESHOLD", "0.35"),
    Key("CHE_PRUNE_THRESHOLD", "0.01"),
    Key("CHE_SPECIALIZE_THRESHOLD", "0.50"),
    Key("CHE_GROWTH_COOLDOWN_MS", "5000"),
    Key("CHE_MIN_NEURON_AGE_CYCLES", "500"),
    Key("CHE_GROWTH_WARMUP_PREDICTIONS", "500"),
    Blank(),
};

}  // namespace

// The span's extent must equal the array's, and the array's extent is kConfigTemplateSize. More
// initializers than that fail to compile, but fewer compile and leave trailing value-initialized
// entries, which are comment kind with empty text, so the constant must change together with the
// table.
std::span<const ConfigTemplateEntry, kConfigTemplateSize> ConfigTemplate() { return kTemplate; }

}  // namespace Kestrune
