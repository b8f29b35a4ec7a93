/*
 * Turns the signals on one record into one verdict by counting those that deviate by more than 3:
 * fewer than two qualifying signals leave no anomaly, exactly two give confidence 0.6, three or
 * more give 0.9.
 */
#include "Core/che/anomaly_correlator.h"

#include <algorithm>

namespace Kestrune::CHE {

namespace {

// A signal corroborates an anomaly above this deviation.
constexpr double kQualifyingDeviation = 3.0;

}  // namespace

CorrelationResult AnomalyCorrelator::CorrelateSignals(
    const std::vector<AnomalySignal>& signals) const {
  CorrelationResult result;
  // A lone signal can never corroborate itself, so the count is skipped.
  if (signals.size() < 2) return result;
  const auto qualifying = std::count_if(signals.begin(), signals.end(), [](const auto& signal) {
    return signal.deviation > kQualifyingDeviation;
  });
  if (qualifying < 2) return result;
  result.is_anomaly = true;
  result.confidence = qualifying == 2 ? 0.6 : 0.9;
  return result;
}

}  // namespace Kestrune::CHE
