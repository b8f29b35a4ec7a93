#include "Core/che/feedback_learning.h"

namespace Kestrune::CHE {

void FeedbackLearning::SetDatabaseHandler(Database::DbOperationsHandler* db) {
  std::lock_guard lock(mutex_);
  db_ = db;
}

void FeedbackLearning::RecordFeedback(const std::string& alert_id, std::int32_t feedback_type,
                                      const std::string& comment,
                                      std::int32_t severity_rating) {
  std::lock_guard lock(mutex_);
  feedback_calls_.push_back(FeedbackCall{alert_id, feedback_type, comment, severity_rating});
}

LearningOutcome FeedbackLearning::BuildLearningOutcome() { return LearningOutcome{}; }

void FeedbackLearning::ApplyLearning(const LearningOutcome& /*outcome*/) {}

std::vector<LearningRecommendation> FeedbackLearning::GetLearningRecommendations() const {
  std::lock_guard lock(mutex_);
  return recommendations_;
}

FeedbackMetrics FeedbackLearning::GetMetrics() const {
  std::lock_guard lock(mutex_);
  return metrics_;
}

}  // namespace Kestrune::CHE
