/*
 * Converts the three alert enumerations to and from their column texts through one four-entry
 * table per enumeration, where a text's index is the enumeration's numeric value. Each public
 * converter casts between the enumeration and std::int32_t and hands its own table to one of two
 * shared lookups, TextOf for writing and ValueOf for reading.
 */
#include "Core/database/alert.h"

#include <array>

namespace Kestrune::Database {
namespace {

constexpr std::array<const char*, 4> kTypeTexts = {"threshold", "anomaly", "prediction",
                                                   "degradation"};
constexpr std::array<const char*, 4> kSeverityTexts = {"info", "warning", "critical", "emergency"};
constexpr std::array<const char*, 4> kStatusTexts = {"active", "acknowledged", "resolved",
                                                     "suppressed"};

// Value 0 and every value outside 1..3 take the same branch to texts[0]; for example severity 2
// returns "critical", while -1 or 7 returns "info", just as 0 does.
std::string TextOf(const std::array<const char*, 4>& texts, std::int32_t value) {
  return value >= 1 && value <= 3 ? texts[static_cast<std::size_t>(value)] : texts[0];
}

// A linear search in table order where the first exact match gives its index, so "warning" yields
// 1, while "Warning" or " warning" falls through to 0.
std::int32_t ValueOf(const std::array<const char*, 4>& texts, const std::string& text) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (text == texts[i]) return static_cast<std::int32_t>(i);
  }
  return 0;
}

}  // namespace

std::string AlertTypeText(AlertType type) {
  return TextOf(kTypeTexts, static_cast<std::int32_t>(type));
}
std::string AlertSeverityText(AlertSeverity severity) {
  return TextOf(kSeverityTexts, static_cast<std::int32_t>(severity));
}
std::string AlertStatusText(AlertStatus status) {
  return TextOf(kStatusTexts, static_cast<std::int32_t>(status));
}
AlertType AlertTypeFromText(const std::string& text) {
  return static_cast<AlertType>(ValueOf(kTypeTexts, text));
}
AlertSeverity AlertSeverityFromText(const std::string& text) {
  return static_cast<AlertSeverity>(ValueOf(kSeverityTexts, text));
}
AlertStatus AlertStatusFromText(const std::string& text) {
  return static_cast<AlertStatus>(ValueOf(kStatusTexts, text));
}

}  // namespace Kestrune::Database
