#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/che/che_decision_manager.h"

namespace kestrune::service {

// The JSON form of the decision manager's early warnings and alarms, as the
// engine summary, the "che-summary" live event and "/api/che/decision-records"
// write it. One record object has, in this order: "id", "componentType",
// "componentId", "metricName", "summary" (the event's title), "evidence" (the
// event's message), "confidence" (the record's), "tier" ("early_warning" or
// "alarm"), "firstDetectedMs", "lastUpdatedMs" (an early warning's own
// last update; an alarm's event time), "reasonCodes" (the record's evidence
// texts), "proposalKey", "source", "metricUnits", "metricValue",
// "referenceValue" and "proposedSeverity". Record times are 100-ns ticks
// since 1970, written as milliseconds (divided by 10,000, truncated). Every
// text is escaped; a number that is not finite is written 0.
//
// Threading: pure functions of their arguments, callable from any thread.

// One record object.
std::string WriteDecisionRecordJson(const Kestrune::CHE::EarlyWarningRecord& record);
std::string WriteDecisionRecordJson(const Kestrune::CHE::AlarmRecord& record);

// {"pipelineEnabled":<flag>,"earlyWarnings":[...],"alarms":[...]} with every
// record in the order given.
std::string BuildDecisionRecordsJson(bool pipeline_enabled,
                                     const std::vector<Kestrune::CHE::EarlyWarningRecord>& warnings,
                                     const std::vector<Kestrune::CHE::AlarmRecord>& alarms);

// Which records "/api/che/decision-records" lists.
struct DecisionRecordFilter {
  // Non-empty: only events of exactly this kind.
  std::string subsystem;
  // "early": only early warnings; "alarm": only alarms; anything else: both.
  std::string tier;
  // Not 0: only events stamped at or after this many ms since 1970.
  std::uint64_t since_ms = 0;

  // Whether a record of the tier named `tier_name` ("early_warning" or
  // "alarm") with this event passes. Both tiers are timed by the event.
  bool Accepts(const Kestrune::CHE::ProposedEvent& event, std::string_view tier_name) const;
};

// The filter from a request target (path, "?" and query, not decoded): the
// "subsystem", "tier" and "since" parameters of the query. "since" is an
// unsigned decimal read like strtoull (leading white space and a sign
// accepted, reading stops at the first non-digit); no digit or a number
// past 64 bits gives 0.
DecisionRecordFilter ReadDecisionRecordFilter(std::string_view target);

// The route's document: the decision-records object with only the records
// that pass `filter`, each followed by "description" (the alert explanation)
// and "recommendedAction". `likely_cause` names the process most likely
// behind the load; it is asked once per listed record, and a throw counts as
// no process.
std::string BuildFilteredDecisionRecordsJson(
    bool pipeline_enabled, const std::vector<Kestrune::CHE::EarlyWarningRecord>& warnings,
    const std::vector<Kestrune::CHE::AlarmRecord>& alarms, const DecisionRecordFilter& filter,
    const std::function<std::string()>& likely_cause);

}  // namespace kestrune::service
