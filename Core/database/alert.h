#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Kestrune::Database {

// Stored as "threshold", "anomaly", "prediction", "degradation".
enum class AlertType : std::int32_t { Threshold = 0, Anomaly = 1, Prediction = 2, Degradation = 3 };
// Stored as "info", "warning", "critical", "emergency".
enum class AlertSeverity : std::int32_t { Info = 0, Warning = 1, Critical = 2, Emergency = 3 };
// Stored as "active", "acknowledged", "resolved", "suppressed".
enum class AlertStatus : std::int32_t {
  Active = 0,
  Acknowledged = 1,
  Resolved = 2,
  Suppressed = 3
};

// Column texts of the enumerations. A value outside 0..3 writes as the text
// of 0; a text that matches none exactly (case counts) reads as 0.
std::string AlertTypeText(AlertType type);
std::string AlertSeverityText(AlertSeverity severity);
std::string AlertStatusText(AlertStatus status);
AlertType AlertTypeFromText(const std::string& text);
AlertSeverity AlertSeverityFromText(const std::string& text);
AlertStatus AlertStatusFromText(const std::string& text);

// One row of the `alerts` table. Times are whole seconds since 1970 (UTC).
// The description column may carry three texts: the description, then
// "\n\nWhy this matters:\n" and `why_important`, then "\n\nHow to fix:\n"
// and `how_to_fix`; reading splits them, writing stores `description` as
// it is. `reason_codes` and `related_alerts` are stored comma-joined.
// Unset numbers default to 0 and the enumerations to their value 0.
//
// Threading: a plain value; the conversions are pure functions.
struct Alert {
  std::string alert_id;
  std::int64_t timestamp = 0;
  std::string component_type;
  std::string component_id;
  AlertType alert_type = AlertType::Threshold;
  AlertSeverity severity = AlertSeverity::Info;
  std::string title;
  std::string description;
  std::string technical_details;
  double current_value = 0.0;
  double baseline_value = 0.0;
  double threshold_value = 0.0;
  double deviation_sigma = 0.0;
  double failure_probability = 0.0;
  double time_to_failure_hours = 0.0;
  double confidence_score = 0.0;
  std::string ml_model_version;
  std::string why_important;
  std::string how_to_fix;
  std::string recommended_action;
  std::string kb_article_url;
  std::vector<std::string> system_links;    // not stored
  std::vector<std::string> external_links;  // not stored
  std::string tier = "alarm";               // "proposal", "early_warning" or "alarm"
  std::string proposal_key;
  double decision_confidence = 0.0;
  std::int64_t cooling_until = 0;
  std::vector<std::string> reason_codes;
  std::string source;
  AlertStatus status = AlertStatus::Active;
  std::int64_t acknowledged_at = 0;
  std::string acknowledged_by;
  std::int64_t resolved_at = 0;
  std::string resolution_notes;
  std::int64_t suppressed_until = 0;
  std::string parent_alert_id;
  std::vector<std::string> related_alerts;
};

}  // namespace Kestrune::Database
