// Alert rows: the decision manager's alarms and early warnings, listed and
// acknowledged by the user interface.
#include <string_view>

#include "Core/database/db_log.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/sql_statement.h"
#include "Core/database/sqlite_manager.h"

namespace Kestrune::Database {
namespace {

// The stored description column holds one text. On reading, everything before the first of these
// markers becomes the description, and the parts after the markers become why_important and
// how_to_fix.
constexpr std::string_view kWhyMarker = "\n\nWhy this matters:\n";
constexpr std::string_view kHowMarker = "\n\nHow to fix:\n";

// The elements in order, a comma before each one once the text is not empty.
std::string JoinList(const std::vector<std::string>& items) {
  // The comma test looks at the text built so far, not at the item's position. So {"", "a"} joins
  // to "a", while {"a", "", "b"} joins to "a,,b". SplitList drops the empty piece either way, and
  // an item that itself contains a comma reads back as two items.
  std::string joined;
  for (const auto& item : items) {
    if (!joined.empty()) joined += ',';
    joined += item;
  }
  return joined;
}

// The non-empty pieces between commas, unchanged.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  // Using <= lets the loop visit the piece after the last comma. Trace for "x,,y,": "x" is kept,
  // the empty piece at 2 is skipped, "y" is kept, and the empty tail stops the loop, giving {"x",
  // "y"}. Empty text yields an empty vector.
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::size_t end = comma == std::string::npos ? text.size() : comma;
    if (end > start) items.push_back(text.substr(start, end - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

// Splits a stored description back into three fields. For "Disk hot\n\nWhy this
// matters:\nwear\n\nHow to fix:\nclean" the result is description "Disk hot", why_important "wear"
// and how_to_fix "clean". Without the why marker, only description is set and the other two keep
// whatever the alert held.
void SplitDescription(const std::string& text, Alert& alert) {
  const std::size_t why = text.find(kWhyMarker);
  if (why == std::string::npos) {
    alert.description = text;
    return;
  }
  alert.description = text.substr(0, why);
  const std::size_t why_end = why + kWhyMarker.size();
  // The how marker is searched from the start of the text, not after the why marker. When it sits
  // before the why marker (how < why_end), why_important runs to the end of the text instead.
  const std::size_t how = text.find(kHowMarker);
  if (how == std::string::npos) {
    alert.why_important = text.substr(why_end);
    return;
  }
  alert.why_important = how >= why_end ? text.substr(why_end, how - why_end) : text.substr(why_end);
  alert.how_to_fix = text.substr(how + kHowMarker.size());
}

// Lists only 'active' and 'acknowledged' rows, newest first, with at most 100 rows. The select
// lists threshold_value before baseline_value, the reverse of the upsert's column order, so the
// column indices in QueryActiveAlerts follow this string.
constexpr const char* kActiveAlertsQuery =
    "SELECT alert_id, timestamp, component_type, component_id, alert_type, severity, title, "
    "description, technical_details, current_value, threshold_value, baseline_value, "
    "deviation_sigma, failure_probability, time_to_failure_hours, confidence_score, "
    "recommended_action, status, tier, proposal_key, decision_confidence, cooling_until, "
    "reason_codes, source FROM alerts WHERE status IN ('active', 'acknowledged') "
    "ORDER BY timestamp DESC LIMIT 100";

// The 34 placeholders are bound in the order of the column list. When alert_id already exists,
// every other column is overwritten with the new values, so fields the caller leaves empty also
// replace stored ones.
constexpr const char* kUpsertAlert =
    "INSERT INTO alerts (alert_id, timestamp, component_type, component_id, alert_type, severity, "
    "title, description, technical_details, current_value, baseline_value, threshold_value, "
    "deviation_sigma, failure_probability, time_to_failure_hours, confidence_score, failure_mode, "
    "ml_model_version, recommended_action, kb_article_url, status, acknowledged_at, "
    "acknowledged_by, resolved_at, resolution_notes, suppressed_until, parent_alert_id, "
    "related_alerts, tier, proposal_key, decision_confidence, cooling_until, reason_codes, source) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(alert_id) DO UPDATE SET timestamp = excluded.timestamp, "
    "component_type = excluded.component_type, component_id = excluded.component_id, "
    "alert_type = excluded.alert_type, severity = excluded.severity, title = excluded.title, "
    "description = excluded.description, technical_details = excluded.technical_details, "
    "current_value = excluded.current_value, baseline_value = excluded.baseline_value, "
    "threshold_value = excluded.threshold_value, deviation_sigma = excluded.deviation_sigma, "
    "failure_probability = excluded.failure_probability, "
    "time_to_failure_hours = excluded.time_to_failure_hours, "
    "confidence_score = excluded.confidence_score, failure_mode = excluded.failure_mode, "
    "ml_model_version = excluded.ml_model_version, "
    "recommended_action = excluded.recommended_action, "
    "kb_article_url = excluded.kb_article_url, status = excluded.status, "
    "acknowledged_at = excluded.acknowledged_at, acknowledged_by = excluded.acknowledged_by, "
    "resolved_at = excluded.resolved_at, resolution_notes = excluded.resolution_notes, "
    "suppressed_until = excluded.suppressed_until, parent_alert_id = excluded.parent_alert_id, "
    "related_alerts = excluded.related_alerts, tier = excluded.tier, "
    "proposal_key = excluded.proposal_key, decision_confidence = excluded.decision_confidence, "
    "cooling_until = excluded.cooling_until, reason_codes = excluded.reason_codes, "
    "source = excluded.source";

// The tier placeholder appears three times, so it is bound at 5, 6 and 7. A NULL or empty tier
// keeps the stored tier, and any other value replaces it. The last placeholder is the alert_id.
constexpr const char* kResolveAlert =
    "UPDATE alerts SET status = 'resolved', resolved_at = ?, resolution_notes = ?, "
    "cooling_until = ?, decision_confidence = ?, "
    "tier = CASE WHEN ? IS NULL OR ? = '' THEN tier ELSE ? END WHERE alert_id = ?";

}  // namespace

DbResult DbOperationsHandler::QueryActiveAlerts(std::vector<Alert>& alerts) {
  return SafeExecute(
      [this, &alerts]() -> DbResult {
        auto statement = db_.CreateStatement(kActiveAlertsQuery);
        // The caller's vector is cleared only after the query is prepared, so a prepare failure
        // leaves it as it was.
        if (!statement) return {false, "Failed to prepare query", 0, 0};
        alerts.clear();
        while (statement->StepRow()) {
          Alert alert;
          alert.alert_id = statement->ColumnText(0);
          alert.timestamp = statement->ColumnInt64(1);
          alert.component_type = statement->ColumnText(2);
          alert.component_id = statement->ColumnText(3);
          alert.alert_type = AlertTypeFromText(statement->ColumnText(4));
          alert.severity = AlertSeverityFromText(statement->ColumnText(5));
          alert.title = statement->ColumnText(6);
          SplitDescription(statement->ColumnText(7), alert);
          alert.technical_details = statement->ColumnText(8);
          alert.current_value = statement->ColumnDouble(9);
          alert.threshold_value = statement->ColumnDouble(10);
          alert.baseline_value = statement->ColumnDouble(11);
          alert.deviation_sigma = statement->ColumnDouble(12);
          alert.failure_probability = statement->ColumnDouble(13);
          alert.time_to_failure_hours = statement->ColumnDouble(14);
          alert.confidence_score = statement->ColumnDouble(15);
          alert.recommended_action = statement->ColumnText(16);
          alert.status = AlertStatusFromText(statement->ColumnText(17));
          alert.tier = statement->ColumnText(18);
          // An empty stored tier reads as "alarm", the same default the upsert writes when the
          // alert has no tier.
          if (alert.tier.empty()) alert.tier = "alarm";
          alert.proposal_key = statement->ColumnText(19);
          alert.decision_confidence = statement->ColumnDouble(20);
          alert.cooling_until = statement->ColumnInt64(21);
          // Reason codes are stored as one comma-joined text (see JoinList) and split back here,
          // with empty codes dropped.
          alert.reason_codes = SplitList(statement->ColumnText(22));
          alert.source = statement->ColumnText(23);
          alerts.push_back(std::move(alert));
        }
        // The last field reports how many alerts were read.
        return {true, "", 0, static_cast<std::int32_t>(alerts.size())};
      },
      "QueryActiveAlerts");
}

DbResult DbOperationsHandler::UpsertDecisionAlert(const Alert& alert) {
  return SafeExecute(
      [this, &alert]() -> DbResult {
        auto s = db_.CreateStatement(kUpsertAlert);
        if (!s) return {false, "Failed to prepare decision alert upsert", 0, 0};
        s->BindText(1, alert.alert_id);
        s->BindInt64(2, alert.timestamp);
        s->BindText(3, alert.component_type);
        s->BindText(4, alert.component_id);
        s->BindText(5, AlertTypeText(alert.alert_type));
        s->BindText(6, AlertSeverityText(alert.severity));
        s->BindText(7, alert.title);
        s->BindText(8, alert.description);
        s->BindText(9, alert.technical_details);
        s->BindDouble(10, alert.current_value);
        s->BindDouble(11, alert.baseline_value);
        s->BindDouble(12, alert.threshold_value);
        s->BindDouble(13, alert.deviation_sigma);
        s->BindDouble(14, alert.failure_probability);
        s->BindDouble(15, alert.time_to_failure_hours);
        s->BindDouble(16, alert.confidence_score);
        // failure_mode is always bound as empty text. On conflict, the update therefore also sets
        // any stored failure_mode to empty.
        s->BindText(17, "");
        s->BindText(18, alert.ml_model_version);
        s->BindText(19, alert.recommended_action);
        s->BindText(20, alert.kb_article_url);
        s->BindText(21, AlertStatusText(alert.status));
        s->BindInt64(22, alert.acknowledged_at);
        s->BindText(23, alert.acknowledged_by);
        s->BindInt64(24, alert.resolved_at);
        s->BindText(25, alert.resolution_notes);
        s->BindInt64(26, alert.suppressed_until);
        s->BindText(27, alert.parent_alert_id);
        s->BindText(28, JoinList(alert.related_alerts));
        // An empty tier is written as "alarm", which keeps stored rows consistent with the default
        // applied by QueryActiveAlerts.
        s->BindText(29, alert.tier.empty() ? std::string("alarm") : alert.tier);
        s->BindText(30, alert.proposal_key);
        s->BindDouble(31, alert.decision_confidence);
        s->BindInt64(32, alert.cooling_until);
        s->BindText(33, JoinList(alert.reason_codes));
        s->BindText(34, alert.source);
        if (s->Step()) return {true, "", 0, 1};
        return {false, "Failed to upsert alert", 0, 0};
      },
      "UpsertDecisionAlert");
}

DbResult DbOperationsHandler::ResolveDecisionAlert(
    const std::string& alert_id, const std::string& reason, const std::string& notes,
    std::int64_t cooling_until, double decision_confidence, const std::string& tier) {
  return SafeExecute(
      [&, this]() -> DbResult {
        auto s = db_.CreateStatement(kResolveAlert);
        if (!s) return {false, "Failed to prepare resolve alert query", 0, 0};
        // The reason is appended in brackets after the notes. For notes "fan replaced" and reason
        // "auto" the result is "fan replaced [auto]". Empty notes give "[auto]", and an empty
        // reason leaves the notes unchanged.
        std::string full_notes = notes;
        if (!reason.empty()) {
          if (!full_notes.empty()) full_notes += ' ';
          full_notes += "[" + reason + "]";
        }
        // resolved_at comes from the handler's clock_ in Unix seconds, not from the caller.
        s->BindInt64(1, UnixSeconds(clock_));
        s->BindText(2, full_notes);
        s->BindInt64(3, cooling_until);
        s->BindDouble(4, decision_confidence);
        s->BindText(5, tier);
        s->BindText(6, tier);
        s->BindText(7, tier);
        s->BindText(8, alert_id);
        if (s->Step()) return {true, "", 0, 1};
        return {false, "Failed to resolve alert", 0, 0};
      },
      "ResolveDecisionAlert");
}

DbResult DbOperationsHandler::UpdateAlertStatus(const std::string& alert_id,
                                                const std::string& status) {
  return SafeExecute(
      [&, this]() -> DbResult {
        // The status text is written exactly as given, without the AlertStatusText conversion the
        // upsert applies. QueryActiveAlerts lists a row only while this text is 'active' or
        // 'acknowledged'.
        auto s = db_.CreateStatement("UPDATE alerts SET status = ? WHERE alert_id = ?");
        if (!s) return {false, "Failed to prepare update statement", 0, 0};
        s->BindText(1, status);
        s->BindText(2, alert_id);
        if (s->Step()) return {true, "", 0, 1};
        return {false, "Failed to update alert status", 0, 0};
      },
      "UpdateAlertStatus");
}

}  // namespace Kestrune::Database
