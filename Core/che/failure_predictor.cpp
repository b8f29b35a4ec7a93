#include "Core/che/failure_predictor.h"

#include <fmt/format.h>

#include "Core/che/che_engine.h"
#include "Core/che/che_log.h"

namespace Kestrune::CHE {

namespace {

constexpr std::int32_t kReallocatedCritical = 50;
constexpr std::int32_t kPendingCritical = 10;
constexpr std::int32_t kUncorrectableCritical = 5;

}  // namespace

FailurePredictor::FailurePredictor(CHEEngine& engine) : engine_(engine) {}

FailurePrediction FailurePredictor::PredictDiskFailure(const SMARTData& data,
                                                       const std::string& drive) {
  FailurePrediction prediction;
  prediction.component_id =
      data.drive_model.empty() ? drive : drive + " (" + data.drive_model + ")";
  prediction.confidence = 0.8;
  prediction.time_to_failure_hours = 8760;

  const std::int32_t r = data.reallocated_sectors;
  const std::int32_t p = data.pending_sectors;
  const std::int32_t u = data.uncorrectable_errors;
  LogChe(LogLevel::INFO, "[CHE DEBUG] Disk " + drive + " SMART values:");
  LogChe(LogLevel::INFO, fmt::format("  - Reallocated sectors: {} (critical threshold: {})", r,
                                     kReallocatedCritical));
  LogChe(LogLevel::INFO, fmt::format("  - Pending sectors: {} (critical threshold: {})", p,
                                     kPendingCritical));
  LogChe(LogLevel::INFO, fmt::format("  - Uncorrectable errors: {} (critical threshold: {})", u,
                                     kUncorrectableCritical));
  LogChe(LogLevel::INFO, fmt::format("  - Temperature: {}C", data.temperature));
  LogChe(LogLevel::INFO, fmt::format("  - Power on hours: {}", data.power_on_hours));
  LogChe(LogLevel::INFO, fmt::format("  - SSD life left: {}%", data.ssd_life_left));

  if (r > kReallocatedCritical) {
    prediction.risk_factors.push_back(fmt::format("Critical reallocated sectors count: {}", r));
  }
  if (p > kPendingCritical) {
    prediction.risk_factors.push_back(fmt::format("Critical pending sectors: {}", p));
  }
  if (u > kUncorrectableCritical) {
    prediction.risk_factors.push_back(fmt::format("Critical uncorrectable errors: {}", u));
  }
  if (prediction.risk_factors.empty()) return prediction;

  prediction.failure_probability = 0.7;
  prediction.kind = 1;
  if (r > kReallocatedCritical) {
    prediction.failure_mode = "Bad sectors are increasing - mechanical failure likely";
  } else if (p > kPendingCritical) {
    prediction.failure_mode = "Pending sectors indicate potential data loss";
  } else {
    prediction.failure_mode = "Uncorrectable errors - immediate backup required";
  }
  prediction.recommendation = "Backup critical data immediately";
  return prediction;
}

FailurePrediction FailurePredictor::PredictFailure(const StateMetrics& metrics,
                                                   const std::string& component) {
  return engine_.PredictFailureIntelligent(metrics, component);
}

}  // namespace Kestrune::CHE
