#include "Core/che/confidence_calculator.h"

namespace Kestrune::CHE {

void ConfidenceCalculator::SetDatabaseHandler(Database::DbOperationsHandler* db) { db_ = db; }

ConfidenceScore ConfidenceCalculator::CalculateConfidence(const ModelScores& scores) {
  ConfidenceScore result;
  result.model_scores = scores;
  return result;
}

ConfidenceCalculatorConfig ConfidenceCalculator::GetConfig() const {
  std::lock_guard lock(mutex_);
  ConfidenceCalculatorConfig config;
  config.confidence_threshold = confidence_threshold_;
  return config;
}

}  // namespace Kestrune::CHE
