#pragma once

#include "Core/che/che_decision_manager.h"
#include "hardware_service.pb.h"

namespace kestrune::service {

// One early warning or alarm of the decision manager as a DecisionRecord
// message, without clearing `out` first. Record times are 100-ns ticks since
// 1970 and become milliseconds (divided by 10,000, truncated; a time before
// 1970 becomes 0). An early warning's last update is its own, an alarm's is
// its event's time. The proposal key is computed from the event, not taken
// from the record.
// Pure; callable from any thread.
void DecisionRecordToProto(const Kestrune::CHE::EarlyWarningRecord& record, DecisionRecord* out);
void DecisionRecordToProto(const Kestrune::CHE::AlarmRecord& record, DecisionRecord* out);

}  // namespace kestrune::service
