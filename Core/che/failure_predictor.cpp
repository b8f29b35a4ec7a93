/*
 * Estimates a drive's failure risk from its SMART counters. A health factor comes from the
 * counters, temperature and age, and a Weibull age curve is scaled by that health. The probability
 * is floored when counters pass their critical or warning limits, and hours to failure and advice
 * follow from it. ShapeFailureProbability and EstimateHoursToFailure are the two curves it uses;
 * PredictFailure hands other components to the engine.
 */
#include "Core/che/failure_predictor.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "Core/che/che_engine.h"
#include "Core/che/che_log.h"

namespace Kestrune::CHE {

namespace {

// Each counter's share of the health: a drive has lost all of it at 100
// reallocated sectors, 50 pending sectors or 10 uncorrectable errors.
constexpr double kDiskHealthReallocatedDivisor = 100.0;
constexpr double kDiskHealthPendingDivisor = 50.0;
constexpr double kDiskHealthUncorrectableDivisor = 10.0;
// Above the warning temperature the health falls over 20 degrees, to half
// at most.
constexpr double kDiskHealthTemperatureSpan = 20.0;
constexpr double kDiskHealthTemperatureFloor = 0.5;
// Age against ten years of power-on hours weighs 0.3 of the health.
constexpr double kDiskHealthAgeReferenceHours = 87600.0;
constexpr double kDiskHealthAgeWeight = 0.3;

}  // namespace

// For age, 43800 of 87600 hours gives r = 0.5 and a result of 0.02, while the full 87600 gives
// over = 1 and 0.82. Below r = 0.05 the value falls from 0.1 towards 0 before the flat 0.02.
double ShapeFailureProbability(double value, double limit) {
  const double r = value / limit;
  if (r < 0.05) return (1.0 - r / 0.05) * 0.1;
  if (r < 0.8) return 0.02;
  const double over = (r - 0.8) / 0.2;
  return 0.8 * over * over + 0.02;
}

std::int32_t EstimateHoursToFailure(double health, double rate) {
  // Written so that NaN also takes the fallback: it would otherwise reach
  // the integer conversion below.
  if (!(rate > 0.0) || !(health > 0.0) || health > 1.0) return 720;
  // Only health above 0.1 counts, and the rate is held to 0.001..0.5. For example, health 0.5 and
  // rate 0.01 give 40 days, which is 960 hours.
  double days = std::max(std::min(health, 1.0) - 0.1, 0.0) / std::min(std::max(rate, 0.001), 0.5);
  days = std::max(days, 0.04);
  // The 0.04-day floor is 0.96 hours, which truncates to 0 and is lifted to 1 by the clamp. Days
  // cap at 730, which is 17520 hours.
  const auto hours = static_cast<std::int32_t>(std::min(days, 730.0) * 24.0);
  return std::clamp(hours, 1, 17520);
}

FailurePredictor::FailurePredictor(CHEEngine& engine) : engine_(engine) {}

FailurePrediction FailurePredictor::PredictDiskFailure(const SMARTData& data,
                                                       const std::string& drive) {
  FailurePrediction prediction;
  // The model is appended in parentheses only when the drive reports one.
  prediction.component_id =
      data.drive_model.empty() ? drive : drive + " (" + data.drive_model + ")";
  // When nothing raises the risk, these values stand: 8760 hours is a year to failure.
  prediction.confidence = 0.8;
  prediction.time_to_failure_hours = 8760;

  const std::int32_t r = data.reallocated_sectors;
  const std::int32_t p = data.pending_sectors;
  const std::int32_t u = data.uncorrectable_errors;
  const std::int32_t t = data.temperature;
  const std::int32_t h = data.power_on_hours;
  const std::int32_t l = data.ssd_life_left;

  // The factors multiply as they are, so two counters far past their
  // divisors may give a positive product; only the end result is limited.
  double health = 1.0;
  // For example, 10 reallocated and 5 pending sectors give 0.9 · 0.9 = 0.81.
  if (r > 0) health = 1.0 - r / kDiskHealthReallocatedDivisor;
  if (p > 0) health *= 1.0 - p / kDiskHealthPendingDivisor;
  if (u > 0) health *= 1.0 - u / kDiskHealthUncorrectableDivisor;
  if (l > 0) health *= l / 100.0;
  // From 10 degrees over the warning on, the factor sits at its floor of 0.5.
  if (t > temperature_warning_) {
    health *= std::max(1.0 - (t - temperature_warning_) / kDiskHealthTemperatureSpan,
                       kDiskHealthTemperatureFloor);
  }
  if (h > 0) {
    health *= 1.0 - ShapeFailureProbability(h, kDiskHealthAgeReferenceHours) *
                        kDiskHealthAgeWeight;
  }
  health = std::clamp(health, 0.0, 1.0);

  LogChe(LogLevel::INFO, "[CHE DEBUG] Disk " + drive + " SMART values:");
  LogChe(LogLevel::INFO, fmt::format("  - Reallocated sectors: {} (critical threshold: {})", r,
                                     reallocated_critical_));
  LogChe(LogLevel::INFO, fmt::format("  - Pending sectors: {} (critical threshold: {})", p,
                                     pending_critical_));
  LogChe(LogLevel::INFO, fmt::format("  - Uncorrectable errors: {} (critical threshold: {})", u,
                                     uncorrectable_critical_));
  LogChe(LogLevel::INFO, fmt::format("  - Temperature: {}C", t));
  LogChe(LogLevel::INFO, fmt::format("  - Power on hours: {}", h));
  LogChe(LogLevel::INFO, fmt::format("  - SSD life left: {}%", l));

  bool critical = false;
  // The counters are compared with strictly greater, so a count equal to its critical limit is not
  // critical.
  if (r > reallocated_critical_) {
    prediction.risk_factors.push_back(fmt::format("Critical reallocated sectors count: {}", r));
    critical = true;
    LogChe(LogLevel::INFO, "[CHE DEBUG] CRITICAL: Reallocated sectors exceed threshold!");
  }
  if (p > pending_critical_) {
    prediction.risk_factors.push_back(fmt::format("Critical pending sectors: {}", p));
    critical = true;
    LogChe(LogLevel::INFO, "[CHE DEBUG] CRITICAL: Pending sectors exceed threshold!");
  }
  if (u > uncorrectable_critical_) {
    prediction.risk_factors.push_back(fmt::format("Critical uncorrectable errors: {}", u));
    critical = true;
    LogChe(LogLevel::INFO, "[CHE DEBUG] CRITICAL: Uncorrectable errors exceed threshold!");
  }
  // 0 means the drive does not report its wear.
  if (l > 0 && l < ssd_life_critical_) {
    prediction.risk_factors.push_back(fmt::format("SSD life critically low: {}%", l));
    critical = true;
  }

  // The Weibull distribution's cumulative probability at this age, scaled
  // up as the health falls; deliberately not capped at 1.
  double age_curve = 0.0;
  if (h > 0) {
    // An age equal to the Weibull scale gives 1 - 1/e, about 0.63, whatever the shape.
    age_curve = std::min(1.0 - std::exp(-std::pow(h / weibull_scale_hours_, weibull_shape_)), 1.0);
  }
  // The factor (2 - health) runs from 1 for a sound drive to 2 for one at zero health.
  prediction.failure_probability = (2.0 - health) * age_curve;

  if (critical) {
    prediction.failure_probability = std::max(prediction.failure_probability, 0.7);
    prediction.kind = 1;
    // The failure mode names the first critical counter in this order, so reallocated sectors win
    // over pending sectors and uncorrectable errors.
    if (r > reallocated_critical_) {
      prediction.failure_mode = "Bad sectors are increasing - mechanical failure likely";
    } else if (p > pending_critical_) {
      prediction.failure_mode = "Pending sectors indicate potential data loss";
    } else if (u > uncorrectable_critical_) {
      prediction.failure_mode = "Uncorrectable errors - immediate backup required";
    } else {
      prediction.failure_mode = "SSD wear level critical - replacement needed";
    }
  }
  // A warning only raises the probability to 0.3, which does not pass the strict "> 0.3" checks
  // below. On its own it brings no general mode and no recommendations.
  if (r > reallocated_warning_) {
    prediction.warning_signs.push_back("Elevated reallocated sectors");
    prediction.failure_probability = std::max(prediction.failure_probability, 0.3);
    if (prediction.failure_mode.empty()) {
      prediction.failure_mode = "Early signs of sector degradation";
    }
  }
  if (t > temperature_warning_) {
    prediction.warning_signs.push_back("High operating temperature");
    if (prediction.failure_mode.empty()) {
      prediction.failure_mode = "Temperature-related stress detected";
    }
  }
  if (prediction.failure_mode.empty() && prediction.failure_probability > 0.3) {
    prediction.failure_mode = "Disk health declining based on SMART metrics";
  }

  if (prediction.failure_probability > 0.5) {
    // For example, 20 reallocated sectors give a rate of 0.04. With health 0.81 the estimate is
    // 0.71 / 0.04 = 17.75 days, or 426 hours.
    const double rate = r > 0 ? std::min(r * 0.002, 0.1) : 0.01;
    prediction.time_to_failure_hours =
        EstimateHoursToFailure(std::min(std::max(health, 0.1), 1.0), rate);
    prediction.degradation_rate = rate;
    if (prediction.time_to_failure_hours < 24) {
      prediction.needs_attention = true;
      prediction.immediate_action = true;
    }
  }
  // is_critical follows only the final probability, not the critical flag set above.
  prediction.is_critical = prediction.failure_probability > critical_probability_;

  if (prediction.failure_probability > 0.3) {
    prediction.recommendation = "Backup critical data immediately";
    prediction.recommendations.push_back("Run full disk diagnostics");
    prediction.recommendations.push_back("Check disk cables and connections");
    if (prediction.failure_probability > 0.7) {
      prediction.recommendations.push_back("Replace drive as soon as possible");
    }
  }
  return prediction;
}

FailurePrediction FailurePredictor::PredictFailure(const StateMetrics& metrics,
                                                   const std::string& component) {
  // Other components go straight to the engine's own prediction; none of this class's disk limits
  // apply there.
  return engine_.PredictFailureIntelligent(metrics, component);
}

}  // namespace Kestrune::CHE
