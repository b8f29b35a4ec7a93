#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

namespace Kestrune::Database {
class DbOperationsHandler;
}

namespace Kestrune::CHE {

// One score per model of the ensemble, in the order of the weights.
using ModelScores = std::array<double, 5>;

struct ConfidenceScore {
  ModelScores model_scores{};
  double overall_confidence = 0.0;  // 0..100
  std::int32_t contributing_models = 0;
  bool meets_threshold = false;
  std::string confidence_level;
  std::string explanation;
};

// The calculator's settings; the first four values are always 0.
struct ConfidenceCalculatorConfig {
  double value_1 = 0.0;
  double value_2 = 0.0;
  double value_3 = 0.0;
  double value_4 = 0.0;
  double confidence_threshold = 75.0;
};

// Combines five model scores (0..100 each) into one weighted confidence on
// a 0..100 scale, grades it and tells whether it reaches the threshold.
//
// Threading: every member may be called from any thread; mutex_ guards the
// settings.
class ConfidenceCalculator {
 public:
  // The default weights, normalised to sum 1, and the threshold 75.
  ConfidenceCalculator();
  ConfidenceCalculator(const ConfidenceCalculator&) = delete;
  ConfidenceCalculator& operator=(const ConfidenceCalculator&) = delete;

  void SetDatabaseHandler(Database::DbOperationsHandler* db);
  ConfidenceScore CalculateConfidence(const ModelScores& scores);
  ConfidenceCalculatorConfig GetConfig() const;

 private:
  Database::DbOperationsHandler* db_ = nullptr;  // set once at start-up
  ModelScores weights_{0.25, 0.2, 0.2, 0.15, 0.2};
  double confidence_threshold_ = 75.0;
  mutable std::mutex mutex_;
};

}  // namespace Kestrune::CHE
