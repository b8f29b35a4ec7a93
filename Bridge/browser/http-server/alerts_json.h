#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Core/database/alert.h"
#include "Core/platform/base/clock.h"

namespace Kestrune::Database {
class DbOperationsHandler;
}

namespace kestrune::service {

// The open alerts as the web user interface reads them ("/api/alerts" and
// the "alerts" live event), and the three things a user can do with one.
// All data lives in the `alerts` table; nothing here keeps state.
//
// Threading: free functions; the database handler serialises the calls.

// An alert text as JSON string content: backspace, tab, line feed, form
// feed and carriage return get their escapes, quote and backslash a
// backslash; other control bytes and DEL become a space. UTF-8 sequences
// pass unchanged; each byte of an ill-formed sequence becomes a space.
std::string SanitizeAlertString(std::string_view text);

// "info", "warning", "critical", "emergency"; "info" for other values.
std::string SeverityToString(Kestrune::Database::AlertSeverity severity);

// One alert as a JSON object (no white space).
std::string WriteAlertJson(const Kestrune::Database::Alert& alert);

// {"alerts":[...],"count":n,"timestamp":<wall ms>} with the newest (at most
// 100) active and acknowledged alerts, or {"alerts":[],"error":"<message>"}
// when the database cannot answer. Never empty.
std::string BuildAlertsJson(Kestrune::Database::DbOperationsHandler& database,
                            const kestrune::platform::Clock& clock);
// The same on the process-wide database handler and the system clock.
std::string BuildAlertsJson();

// True when the database reports success (also when no row has the id).
bool AcknowledgeAlert(Kestrune::Database::DbOperationsHandler& database, const std::string& id);
bool DismissAlert(Kestrune::Database::DbOperationsHandler& database, const std::string& id);
// Suppressed until now + days × 86400 s (wall clock).
bool SuppressAlert(Kestrune::Database::DbOperationsHandler& database,
                   const kestrune::platform::Clock& clock, const std::string& id,
                   std::int32_t days);

// The suppression length from a request body: the "days" member (a number
// or a string starting with one), else the first digits after "days" in
// quotes, else 7.
std::int32_t ParseSuppressDays(std::string_view body);

}  // namespace kestrune::service
