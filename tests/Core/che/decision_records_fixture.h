#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Core/che/che_decision_manager.h"

// Hand-made early warnings and alarms for the writers of decision records.
// The records keep a proposal key of their own that differs from their
// event's, so a writer that takes the wrong one shows it.
namespace Kestrune::CHE::testing {

// 2025-01-01 00:00:00 UTC in 100-ns ticks.
inline constexpr std::int64_t kNewYearTicks = 17'356'896'000'000'000;

inline ProposedEvent MakeEvent(std::string kind, std::int64_t timestamp) {
  ProposedEvent event;
  event.kind = std::move(kind);
  event.component = "Disk";
  event.component_id = "C";
  event.metric = "temperature";
  event.units = "C";
  event.value = 61.5;
  event.reference = 55;
  event.severity = 2;
  event.title = "Disk C: is hot";
  event.message = "61.5 C against 55 C";
  event.source = "che_engine";
  event.timestamp = timestamp;
  return event;
}

inline EarlyWarningRecord MakeEarlyWarning(std::string id, ProposedEvent event,
                                           std::int64_t first_seen, std::int64_t last_update,
                                           std::vector<std::string> evidence) {
  EarlyWarningRecord record;
  record.id = std::move(id);
  record.proposal_key = "kept:by:record";
  record.event = std::move(event);
  record.confidence = 0.75;
  record.first_seen = first_seen;
  record.last_update = last_update;
  record.evidence = std::move(evidence);
  return record;
}

inline AlarmRecord MakeAlarm(std::string id, ProposedEvent event, std::int64_t first_seen,
                             std::vector<std::string> evidence) {
  AlarmRecord record;
  record.id = std::move(id);
  record.proposal_key = "kept:by:record";
  record.event = std::move(event);
  record.confidence = 0.9;
  record.first_seen = first_seen;
  record.evidence = std::move(evidence);
  return record;
}

}  // namespace Kestrune::CHE::testing
