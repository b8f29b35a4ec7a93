#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Core/che/che_engine.h"

namespace kestrune::service {

// The engine documents of the telemetry service, as functions of what the
// engine answered, so that each rule can be shown on hand-made records.
// HardwareMonitorServiceImpl's engine getters (grpc_server_che_json.cpp)
// fetch the records and call these; the summary is BuildCheSummaryFromSources
// (che_status_json.h) over those getters. Numbers are written in general
// notation with six significant digits (a value that is not finite as 0),
// texts escaped with EscapeJsonString.
//
// Threading: pure functions of their arguments, callable from any thread.

// The engine figures with "v2Pipeline": the alert pipeline's stages, each
// with a "status" of "inactive" (nothing processed), "healthy" (pass rate
// above 70), "warning" (above 30) or "critical".
std::string BuildCheStatisticsJson(const Kestrune::CHE::CHEEngine::Statistics& statistics,
                                   const Kestrune::CHE::CHEEngine::PipelineStatistics& pipeline);

// The learning phases: "stages", "currentPhase", "overallProgress",
// "estimatedCompletionTime".
std::string BuildCheLearningProgressJson(
    const Kestrune::CHE::CHEEngine::LearningProgress& progress);

// The five model votes with their display colours, then "consensus" from
// the mean m of the five confidences ("ALERT" from 70, "MONITOR" from 40,
// else "UNKNOWN") and "confidence", m limited to 0..100.
std::string BuildCheEnsembleJson(const Kestrune::CHE::CHEEngine::EnsembleStatus& ensemble);

// The feedback figures. A detection accuracy or false-positive rate of at
// most 1.5 is a fraction and is turned into a percentage; both are written
// limited to 0..100. "learningRate" is the fixed text 0.0.
std::string BuildCheFeedbackJson(std::int32_t total_feedback, std::int32_t model_updates,
                                 double detection_accuracy, double false_positive_rate);

// The three activity states "Idle", "Working" and "Gaming", the one equal
// to `current_state` marked active, with the threshold manager's counts;
// "adjustmentCount" is learning + stable.
std::string BuildCheThresholdsJson(std::string_view current_state, std::int32_t total,
                                   std::int32_t learning, std::int32_t stable);

}  // namespace kestrune::service
