/*
 * Turns rows of the alerts table into the JSON the web interface reads, and carries out the
 * acknowledge, dismiss and suppress actions as single database calls. BuildAlertsJson asks the
 * handler for the active alerts. It then writes a list object through AppendAlertList and
 * AppendAlertObject, or an error object when the query fails. Every text member goes through the
 * one rule set kAlertTextEscapes, which SanitizeAlertString also exposes. The passed clock
 * supplies milliseconds for the list stamp and seconds for the end of a suppression.
 */
#include "Bridge/browser/http-server/alerts_json.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <vector>

#include "Bridge/browser/http-server/http_text.h"
#include "Core/database/db_operations_handler.h"
#include "Core/shared-utils/json_text.h"

namespace kestrune::service {

using Kestrune::Database::Alert;
using Kestrune::Database::AlertSeverity;
using Kestrune::Database::AlertStatus;
using Kestrune::Database::AlertType;
using Kestrune::Database::DbOperationsHandler;

namespace {

// Used whenever a body gives no usable days value, both from the parsed field and from the
// fallback scan.
constexpr std::int32_t kDefaultSuppressDays = 7;
// The suppression end is kept in wall-clock seconds, so days are multiplied by this: 3 days become
// 259200 s.
constexpr std::int64_t kSecondsPerDay = 86400;

// Alert texts come from engine messages and device names, and the web page
// shows them as they are: a byte it could not show becomes a space rather
// than an escape.
constexpr JsonEscapeRules kAlertTextEscapes{
    .short_escapes = JsonShortEscapes::kWithBackspaceFormFeed,
    .control_form = JsonControlForm::kSpace,
    .also_in_control_form = "\x7f",
    .ill_formed_utf8_byte = ' '};

// Any value other than the three named cases, including an unknown one, is written as "threshold".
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

// Any status other than the three named ones is written as "suppressed".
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

// Each link is quoted with the same escape rules as every other alert text.
void AppendAlertLinks(std::string& out, const std::vector<std::string>& links) {
  WriteJsonArray(out, links, [](std::string& o, const std::string& link) {
    o += JsonQuoted(link, kAlertTextEscapes);
  });
}

// An integer read like strtol at the start of `text`; nothing when it has
// no digits or does not fit 32 bits.
std::optional<std::int32_t> LeadingInt32(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // Reset first, so that an ERANGE left over from an earlier call is not read as this one's
  // overflow.
  errno = 0;
  const long value = std::strtol(begin, &end, 10);
  // strtol skips leading blanks, takes a sign and stops at the first non-digit, so "12abc" gives
  // 12. Where long is 64 bits, the range test is what rejects "3000000000".
  if (end == begin || errno == ERANGE || value < INT_MIN || value > INT_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

// Whole seconds since the clock's epoch; the fraction is truncated.
std::int64_t WallSeconds(const kestrune::platform::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.WallNow().time_since_epoch())
      .count();
}

void AppendAlertObject(std::string& out, const Alert& alert) {
  // Computed once because both "type" and "severity" carry the same severity word.
  const std::string severity = SeverityToString(alert.severity);
  JsonObjectWriter w(out, kAlertTextEscapes);
  w.Str("id", alert.alert_id);
  w.Signed("timestamp", alert.timestamp);
  // The stored timestamp times 1000, so a timestamp of 5 is written as 5000.
  w.Signed("timestampMs", alert.timestamp * 1000);
  w.Str("component", alert.component_type);
  w.Str("componentId", alert.component_id);
  w.Str("type", severity);
  w.Str("alertType", AlertTypeToString(alert.alert_type));
  w.Str("severity", severity);
  w.Str("message", alert.description);
  w.Str("title", alert.title);
  // The numbers go in as raw text from TwoDecimalJsonNumber, not as quoted strings.
  w.Raw("currentValue", TwoDecimalJsonNumber(alert.current_value));
  w.Raw("thresholdValue", TwoDecimalJsonNumber(alert.threshold_value));
  w.Raw("baselineValue", TwoDecimalJsonNumber(alert.baseline_value));
  w.Raw("deviationSigma", TwoDecimalJsonNumber(alert.deviation_sigma));
  w.Raw("failureProbability", TwoDecimalJsonNumber(alert.failure_probability));
  w.Raw("timeToFailureHours", TwoDecimalJsonNumber(alert.time_to_failure_hours));
  w.Raw("confidenceScore", TwoDecimalJsonNumber(alert.confidence_score));
  w.StrIfSet("recommendedAction", alert.recommended_action);
  w.StrIfSet("whyImportant", alert.why_important);
  w.StrIfSet("howToFix", alert.how_to_fix);
  // An empty link list leaves the member out entirely rather than writing [].
  if (!alert.system_links.empty()) AppendAlertLinks(w.Member("systemLinks"), alert.system_links);
  if (!alert.external_links.empty()) {
    AppendAlertLinks(w.Member("externalLinks"), alert.external_links);
  }
  // True only for the Acknowledged status; "status" below carries the full word.
  w.Bool("acknowledged", alert.status == AlertStatus::Acknowledged);
  w.Str("status", StatusToString(alert.status));
}

void AppendAlertList(std::string& out, const std::vector<Alert>& alerts, std::int64_t now_ms) {
  JsonObjectWriter w(out, kAlertTextEscapes);
  WriteJsonArray(w.Member("alerts"), alerts, AppendAlertObject);
  // The count is the size of the vector written just above, so it always matches the array length.
  w.Unsigned("count", alerts.size());
  w.Signed("timestamp", now_ms);
}

// The answer when the database cannot list the alerts.
void AppendAlertError(std::string& out, std::string_view message) {
  JsonObjectWriter w(out, kAlertTextEscapes);
  // The error object still carries an "alerts" array, so a reader finds it whether or not the
  // query worked.
  w.Raw("alerts", "[]");
  w.Str("error", message);
}

}  // namespace

std::string SanitizeAlertString(std::string_view text) {
  return JsonEscape(text, kAlertTextEscapes);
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
  std::string out;
  AppendAlertObject(out, alert);
  return out;
}

// On a failed query the handler's message is returned as the error object, and the clock is not
// read.
std::string BuildAlertsJson(DbOperationsHandler& database, const kestrune::platform::Clock& clock) {
  std::vector<Alert> alerts;
  const auto result = database.QueryActiveAlerts(alerts);
  std::string out;
  if (!result.success) {
    AppendAlertError(out, result.message);
    return out;
  }
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.WallNow().time_since_epoch())
          .count();
  AppendAlertList(out, alerts, now_ms);
  return out;
}

std::string BuildAlertsJson() {
  return BuildAlertsJson(DbOperationsHandler::GetInstance(), kestrune::platform::SystemClock());
}

bool AcknowledgeAlert(DbOperationsHandler& database, const std::string& id) {
  // The new status is written as the literal word "acknowledged".
  return database.UpdateAlertStatus(id, "acknowledged").success;
}

bool DismissAlert(DbOperationsHandler& database, const std::string& id) {
  // Removes the row outright instead of changing its status; the id is bound as a parameter, not
  // pasted into the SQL.
  return database.ExecuteSQL("DELETE FROM alerts WHERE alert_id = ?", {id}).success;
}

bool SuppressAlert(DbOperationsHandler& database, const kestrune::platform::Clock& clock,
                   const std::string& id, std::int32_t days) {
  // days is widened to 64 bits before the multiplication, so large counts do not overflow 32 bits:
  // 7 days gives now + 604800. The value is used as given, so 0 days gives now.
  const std::int64_t until = WallSeconds(clock) + static_cast<std::int64_t>(days) * kSecondsPerDay;
  return database
      .ExecuteSQL(
          "UPDATE alerts SET status = 'suppressed', suppressed_until = ? WHERE alert_id = ?",
          {until, id})
      .success;
}

std::int32_t ParseSuppressDays(std::string_view body) {
  const std::string field = ExtractJsonField(body, "days");
  // A field without leading digits, such as "abc", gives 7 rather than falling through to the
  // scan.
  if (!field.empty()) return LeadingInt32(field).value_or(kDefaultSuppressDays);
  // The quoted key "days" alone takes six bytes, so a body of five or fewer cannot hold it.
  if (body.size() <= 5) return kDefaultSuppressDays;
  const std::size_t key = body.find("\"days\"");
  if (key == std::string_view::npos) return kDefaultSuppressDays;
  // The first digit anywhere after the key is taken, even one beyond the member's own value.
  const std::size_t first = body.find_first_of("0123456789", key);
  if (first == std::string_view::npos) return kDefaultSuppressDays;
  std::size_t last = first;
  while (last < body.size() && body[last] >= '0' && body[last] <= '9') ++last;
  return LeadingInt32(std::string(body.substr(first, last - first))).value_or(kDefaultSuppressDays);
}

}  // namespace kestrune::service
