/*
 * Copies the decision manager's early-warning and alarm records into DecisionRecord messages. Both
 * overloads pass their fields to one shared filler. It sets the event's identity and texts, the
 * confidence, a tier label and both times, and appends each evidence string as a reason code.
 */
#include "Bridge/browser/grpc-server/decision_record_to_proto.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kestrune::service {
namespace {

using Kestrune::CHE::ProposedEvent;

constexpr std::int64_t kTicksPerMs = 10'000;

// The message's times are unsigned: a tick count before 1970 has no place
// there and is written 0 rather than wrapped around.
std::uint64_t TicksToMs(std::int64_t ticks) {
  // Example: 1,234,567 ticks give 123 ms, and the remaining 4,567 ticks are dropped by integer
  // division.
  return ticks < 0 ? 0 : static_cast<std::uint64_t>(ticks / kTicksPerMs);
}

// The fields both record kinds fill the same way.
void FillCommon(const std::string& id, const ProposedEvent& event, double confidence,
                std::int64_t first_seen, std::int64_t last_updated,
                const std::vector<std::string>& evidence, const char* tier, DecisionRecord* out) {
  out->set_id(id);
  out->set_component_type(event.component);
  out->set_component_id(event.component_id);
  out->set_metric_name(event.metric);
  out->set_summary(event.title);
  out->set_evidence(event.message);
  out->set_confidence(confidence);
  out->set_tier(tier);
  out->set_first_detected_ms(TicksToMs(first_seen));
  out->set_last_updated_ms(TicksToMs(last_updated));
  // Reason codes are appended, so codes left from an earlier fill of the same message stay in
  // front of these.
  for (const std::string& reason : evidence) out->add_reason_codes(reason);
  out->set_proposal_key(event.Key());
  out->set_source(event.source);
}

}  // namespace

void DecisionRecordToProto(const Kestrune::CHE::EarlyWarningRecord& record, DecisionRecord* out) {
  FillCommon(record.id, record.event, record.confidence, record.first_seen, record.last_update,
             record.evidence, "early_warning", out);
}

void DecisionRecordToProto(const Kestrune::CHE::AlarmRecord& record, DecisionRecord* out) {
  // An alarm has no separate update time here, so its event's timestamp serves as the last update.
  FillCommon(record.id, record.event, record.confidence, record.first_seen, record.event.timestamp,
             record.evidence, "alarm", out);
}

}  // namespace kestrune::service
