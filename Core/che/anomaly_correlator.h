#pragma once

#include <string>
#include <vector>

#include "Core/platform/base/clock.h"

namespace Kestrune::CHE {

// One model's opinion on the current record.
struct AnomalySignal {
  std::string source;  // component type of the record, or "LSTM" / "NeuralNetwork"
  std::string metric;
  double value = 0.0;
  double expected = 0.0;
  double deviation = 0.0;  // on the scale of standard deviations
  kestrune::platform::Clock::SteadyTime timestamp{};
};

// The correlator's verdict over the signals of one record.
struct CorrelationResult {
  bool is_anomaly = false;
  double confidence = 0.0;  // 0..1
};

// Combines the signals on one record into one verdict: two or more signals
// deviating by more than 3 make an anomaly.
//
// Threading: stateless; safe from any thread.
class AnomalyCorrelator {
 public:
  AnomalyCorrelator() = default;

  CorrelationResult CorrelateSignals(const std::vector<AnomalySignal>& signals) const;
};

}  // namespace Kestrune::CHE
