#include "Bridge/browser/http-server/alerts_json.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "Bridge/browser/http-server/http_text.h"
#include "Core/database/db_operations_handler.h"
#include "Core/platform/base/utf8.h"

namespace kestrune::service {

using Kestrune::Database::Alert;
using Kestrune::Database::AlertSeverity;
using Kestrune::Database::AlertStatus;
using Kestrune::Database::AlertType;
using Kestrune::Database::DbOperationsHandler;

namespace {

constexpr std::int32_t kDefaultSuppressDays = 7;
constexpr std::int64_t kSecondsPerDay = 86400;

// The length a UTF-8 lead byte announces; 0 for a byte that cannot start a
// sequence.
std::size_t SequenceLength(unsigned char lead) {
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

const char* AlertTypeToString(AlertType type) {
  switch (type) {
    case AlertType::Anomaly:
      return "anomaly";
    case AlertType::Prediction:
      return "prediction";
    case AlertType::Degradation:
      return "degradation";
    default:
      return "threshold";
  }
}

const char* StatusToString(AlertStatus status) {
  switch (status) {
    case AlertStatus::Active:
      return "active";
    case AlertStatus::Acknowledged:
      return "acknowledged";
    case AlertStatus::Resolved:
      return "resolved";
    default:
      return "suppressed";
  }
}

// Two digits after the point. A value that is not finite would make the
// document invalid JSON, so it is written as 0.
std::string F2(double value) { return fmt::format("{:.2f}", std::isfinite(value) ? value : 0.0); }

std::string Quoted(std::string_view text) { return "\"" + SanitizeAlertString(text) + "\""; }

std::string LinkArray(const std::vector<std::string>& links) {
  std::string out = "[";
  for (std::size_t i = 0; i < links.size(); ++i) {
    if (i > 0) out += ",";
    out += Quoted(links[i]);
  }
  return out + "]";
}

// An integer read like strtol at the start of `text`; nothing when it has
// no digits or does not fit 32 bits.
std::optional<std::int32_t> LeadingInt32(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(begin, &end, 10);
  if (end == begin || errno == ERANGE || value < INT_MIN || value > INT_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::int64_t WallSeconds(const kestrune::platform::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.WallNow().time_since_epoch())
      .count();
}

}  // namespace

std::string SanitizeAlertString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t length = SequenceLength(c);
      if (length > 0 && i + length <= text.size() &&
          kestrune::platform::IsValidUtf8(text.substr(i, length))) {
        out.append(text.substr(i, length));
        i += length;
      } else {
        out.push_back(' ');
        ++i;
      }
      continue;
    }
    switch (c) {
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out.push_back(c < 0x20 || c == 0x7F ? ' ' : static_cast<char>(c));
    }
    ++i;
  }
  return out;
}

std::string SeverityToString(AlertSeverity severity) {
  switch (severity) {
    case AlertSeverity::Warning:
      return "warning";
    case AlertSeverity::Critical:
      return "critical";
    case AlertSeverity::Emergency:
      return "emergency";
    default:
      return "info";
  }
}

std::string WriteAlertJson(const Alert& alert) {
  const std::string severity = SeverityToString(alert.severity);
  std::string out = "{";
  out += "\"id\":" + Quoted(alert.alert_id);
  out +=
      fmt::format(",\"timestamp\":{},\"timestampMs\":{}", alert.timestamp, alert.timestamp * 1000);
  out += ",\"component\":" + Quoted(alert.component_type);
  out += ",\"componentId\":" + Quoted(alert.component_id);
  out += ",\"type\":\"" + severity + "\"";
  out += std::string(",\"alertType\":\"") + AlertTypeToString(alert.alert_type) + "\"";
  out += ",\"severity\":\"" + severity + "\"";
  out += ",\"message\":" + Quoted(alert.description);
  out += ",\"title\":" + Quoted(alert.title);
  out += ",\"currentValue\":" + F2(alert.current_value);
  out += ",\"thresholdValue\":" + F2(alert.threshold_value);
  out += ",\"baselineValue\":" + F2(alert.baseline_value);
  out += ",\"deviationSigma\":" + F2(alert.deviation_sigma);
  out += ",\"failureProbability\":" + F2(alert.failure_probability);
  out += ",\"timeToFailureHours\":" + F2(alert.time_to_failure_hours);
  out += ",\"confidenceScore\":" + F2(alert.confidence_score);
  if (!alert.recommended_action.empty()) {
    out += ",\"recommendedAction\":" + Quoted(alert.recommended_action);
  }
  if (!alert.why_important.empty()) out += ",\"whyImportant\":" + Quoted(alert.why_important);
  if (!alert.how_to_fix.empty()) out += ",\"howToFix\":" + Quoted(alert.how_to_fix);
  if (!alert.system_links.empty()) out += ",\"systemLinks\":" + LinkArray(alert.system_links);
  if (!alert.external_links.empty()) {
    out += ",\"externalLinks\":" + LinkArray(alert.external_links);
  }
  out += std::string(",\"acknowledged\":") +
         (alert.status == AlertStatus::Acknowledged ? "true" : "false");
  out += std::string(",\"status\":\"") + StatusToString(alert.status) + "\"";
  return out + "}";
}

std::string BuildAlertsJson(DbOperationsHandler& database, const kestrune::platform::Clock& clock) {
  std::vector<Alert> alerts;
  const auto result = database.QueryActiveAlerts(alerts);
  if (!result.success) return "{\"alerts\":[],\"error\":" + Quoted(result.message) + "}";
  std::string out = "{\"alerts\":[";
  for (std::size_t i = 0; i < alerts.size(); ++i) {
    if (i > 0) out += ",";
    out += WriteAlertJson(alerts[i]);
  }
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.WallNow().time_since_epoch())
          .count();
  out += fmt::format("],\"count\":{},\"timestamp\":{}}}", alerts.size(), now_ms);
  return out;
}

std::string BuildAlertsJson() {
  return BuildAlertsJson(DbOperationsHandler::GetInstance(), kestrune::platform::SystemClock());
}

bool AcknowledgeAlert(DbOperationsHandler& database, const std::string& id) {
  return database.UpdateAlertStatus(id, "acknowledged").success;
}

bool DismissAlert(DbOperationsHandler& database, const std::string& id) {
  return database.ExecuteSQL("DELETE FROM alerts WHERE alert_id = ?", {id}).success;
}

bool SuppressAlert(DbOperationsHandler& database, const kestrune::platform::Clock& clock,
                   const std::string& id, std::int32_t days) {
  const std::int64_t until = WallSeconds(clock) + static_cast<std::int64_t>(days) * kSecondsPerDay;
  return database
      .ExecuteSQL(
          "UPDATE alerts SET status = 'suppressed', suppressed_until = ? WHERE alert_id = ?",
          {until, id})
      .success;
}

std::int32_t ParseSuppressDays(std::string_view body) {
  const std::string field = ExtractJsonField(body, "days");
  if (!field.empty()) return LeadingInt32(field).value_or(kDefaultSuppressDays);
  if (body.size() <= 5) return kDefaultSuppressDays;
  const std::size_t key = body.find("\"days\"");
  if (key == std::string_view::npos) return kDefaultSuppressDays;
  const std::size_t first = body.find_first_of("0123456789", key);
  if (first == std::string_view::npos) return kDefaultSuppressDays;
  std::size_t last = first;
  while (last < body.size() && body[last] >= '0' && body[last] <= '9') ++last;
  return LeadingInt32(std::string(body.substr(first, last - first))).value_or(kDefaultSuppressDays);
}

}  // namespace kestrune::service
