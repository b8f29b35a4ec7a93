#pragma once

#include <functional>
#include <string>

#include "Core/che/che_engine.h"

namespace kestrune::service {

// The engine status documents that both the telemetry service and the HTTP
// routes write: the status object and the summary. Numbers are written in
// general notation with six significant digits (a value that is not finite
// as 0), texts escaped with EscapeJsonString.
//
// Threading: callable from any thread; the status documents are pure
// functions of their arguments, the summary asks its sources on the
// caller's thread.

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

// Where a summary's seven parts come from, called in this order: status,
// statistics, learning progress, decision records, ensemble, thresholds,
// feedback. Each gives a JSON document.
struct CheSummarySources {
  std::function<std::string()> status;
  std::function<std::string()> statistics;
  std::function<std::string()> learning_progress;
  std::function<std::string()> decision_records;
  std::function<std::string()> v2_ensemble;
  std::function<std::string()> v2_thresholds;
  std::function<std::string()> v2_feedback;
};

// What a summary does when a source throws.
enum class CheSummaryFailures {
  // The live event's way: an ensemble, thresholds or feedback source that
  // throws is written {}; any other standard exception makes the whole
  // summary {"error":"<text>"}, any other exception {}.
  kContained,
  // The route's way: the exception leaves the builder, no later source is
  // asked, and the caller answers it.
  kPropagated,
};

// The summary document, the same for the "/api/che/summary" route and the
// "che-summary" live event: {"status":…,"statistics":…,
// "learningProgress":…,"v2Ensemble":…,"v2Thresholds":…,"v2Feedback":…,
// "decisionRecords":…} with each text inserted as it is, an empty one
// (other than the decision records) as {}.
std::string BuildCheSummaryFromSources(
    const CheSummarySources& sources, CheSummaryFailures failures = CheSummaryFailures::kContained);

// The summary's decision records: the engine's pipeline flag, then its
// early warnings, then its active alarms.
std::string BuildSummaryDecisionRecordsJson(const Kestrune::CHE::CHEEngine& engine);

}  // namespace kestrune::service
