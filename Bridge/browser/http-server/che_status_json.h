#pragma once

#include <string>
#include <string_view>

#include "Core/che/che_engine.h"

namespace kestrune::service {

// The engine status documents that both the telemetry service and the HTTP
// routes write: the status object and the summary's frame. Numbers are
// written in general notation with six significant digits (a value that is
// not finite as 0), texts escaped with EscapeJsonString.
//
// Threading: pure functions of their arguments, callable from any thread.

// The engine's learning state in seven members: "phase", "phaseNumber",
// "learningProgress", "isActive", "lastUpdateTime",
// "totalAnomaliesDetected", "confidenceScore".
std::string BuildCheStatusJson(const Kestrune::CHE::CHEEngine::SystemStatus& status);

// The "/api/che/status" document: the seven members above, then
// "feedbackReliability", "pipelineEnabled", "neuralExpansionEnabled" and
// "evolution" with the growing network's six settings (the three counts
// unsigned).
std::string BuildCheStatusRouteJson(const Kestrune::CHE::CHEEngine::SystemStatus& status,
                                    double feedback_reliability);

// The six engine texts of a summary, each a JSON document.
struct CheSummaryTexts {
  std::string status;
  std::string statistics;
  std::string learning_progress;
  std::string v2_ensemble;
  std::string v2_thresholds;
  std::string v2_feedback;
};

// {"status":…,"statistics":…,"learningProgress":…,"v2Ensemble":…,
// "v2Thresholds":…,"v2Feedback":…,"decisionRecords":…}: each text inserted
// as it is, an empty one as {}.
std::string BuildCheSummaryJson(const CheSummaryTexts& texts, std::string_view decision_records);

}  // namespace kestrune::service
