/*
 * Turns five model scores into a weighted overall confidence clamped to 0..100. It then grades
 * that value with a level and an explanation; the explanation also weighs how many models scored
 * above zero.
 */
#include "Core/che/confidence_calculator.h"

#include <cmath>

namespace Kestrune::CHE {

namespace {

const char* LevelOf(double overall) {
  if (overall >= 90.0) return "Very High";
  if (overall >= 75.0) return "High";
  if (overall >= 50.0) return "Medium";
  if (overall >= 25.0) return "Low";
  return "Very Low";
}

// The explanation can be milder than the level: it also asks for enough
// contributing models.
const char* ExplanationOf(double overall, std::int32_t contributing) {
  // A score of 92 from two models is graded "Very High" yet explained only as a potential issue,
  // because the first two branches need three or more models.
  if (overall >= 90.0 && contributing >= 4) {
    return "Critical issue detected. Immediate action recommended.";
  }
  if (overall >= 75.0 && contributing >= 3) {
    return "Significant anomaly detected. Investigation recommended.";
  }
  if (overall >= 50.0 && contributing >= 2) return "Potential issue detected. Monitor closely.";
  if (overall >= 25.0) return "Minor deviation detected. Continue monitoring.";
  return "System operating normally.";
}

}  // namespace

// The default weights already sum to 1, so this leaves them unchanged. A sum of zero or less is
// left undivided.
ConfidenceCalculator::ConfidenceCalculator() {
  double sum = 0.0;
  for (double w : weights_) sum += w;
  if (sum > 0.0) {
    for (double& w : weights_) w /= sum;
  }
}

void ConfidenceCalculator::SetDatabaseHandler(Database::DbOperationsHandler* db) { db_ = db; }

ConfidenceScore ConfidenceCalculator::CalculateConfidence(const ModelScores& scores) {
  std::lock_guard lock(mutex_);
  ConfidenceScore result;
  result.model_scores = scores;
  double raw = 0.0;
  // For example, scores {80, 60, 0, 0, 40} give 0.25·80 + 0.2·60 + 0.2·40 = 40. That is level
  // "Low" with three contributing models, and the threshold is not met.
  for (std::size_t i = 0; i < scores.size(); ++i) raw += weights_[i] * scores[i];
  // A sum that is not a number (a NaN score) counts as no confidence.
  double overall = raw > 0.0 ? raw : 0.0;
  if (overall > 100.0) overall = 100.0;
  result.overall_confidence = overall;
  for (double s : scores) {
    if (s > 0.0) ++result.contributing_models;
  }
  result.meets_threshold = overall >= confidence_threshold_;
  result.confidence_level = LevelOf(overall);
  result.explanation = ExplanationOf(overall, result.contributing_models);
  return result;
}

ConfidenceCalculatorConfig ConfidenceCalculator::GetConfig() const {
  std::lock_guard lock(mutex_);
  ConfidenceCalculatorConfig config;
  config.confidence_threshold = confidence_threshold_;
  return config;
}

}  // namespace Kestrune::CHE
