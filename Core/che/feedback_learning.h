#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace Kestrune::Database {
class DbOperationsHandler;
}

namespace Kestrune::CHE {

class CHEEngineTestPeer;

// One piece of user feedback on an alert.
struct FeedbackRecord {
  std::string feedback_id;
  std::string alert_id;
  std::int32_t feedback_type = 0;  // 0 false positive, 1 confirmed, 2 missed
  std::string component;
  std::string metric;
  double confidence_score = 0.0;
  std::string comment;
  std::int32_t severity_rating = 0;
  std::chrono::steady_clock::time_point timestamp{};
};

// The learner's running totals.
struct FeedbackMetrics {
  std::int32_t total_feedback = 0;
  std::int32_t model_updates = 0;
  std::int32_t false_positives = 0;
  std::int32_t correct = 0;
  std::int32_t missed = 0;
  std::unordered_map<std::string, std::int32_t> component_feedback_counts;
  std::unordered_map<std::string, double> component_confidence_factors;
};

// What the learner would change after the feedback gathered so far.
struct LearningOutcome {
  std::unordered_map<std::string, double> threshold_adjustments;
  std::unordered_map<std::string, double> severity_thresholds;
  std::vector<std::string> adjustments;
};

struct LearningRecommendation {
  std::string component;
  std::string action;
  double confidence = 0.0;  // 0..1
  std::string reason;
};

// Learns from user feedback on alerts. In this form it keeps the calls of
// RecordFeedback in memory only, writes nothing, counts nothing (zero
// metrics) and recommends nothing.
//
// Threading: every member may be called from any thread; mutex_ guards the
// learner's state.
class FeedbackLearning {
 public:
  FeedbackLearning() = default;
  FeedbackLearning(const FeedbackLearning&) = delete;
  FeedbackLearning& operator=(const FeedbackLearning&) = delete;

  // Stores the database handler (not owned).
  void SetDatabaseHandler(Database::DbOperationsHandler* db);
  void RecordFeedback(const std::string& alert_id, std::int32_t feedback_type,
                      const std::string& comment, std::int32_t severity_rating);
  LearningOutcome BuildLearningOutcome();
  void ApplyLearning(const LearningOutcome& outcome);
  std::vector<LearningRecommendation> GetLearningRecommendations() const;
  FeedbackMetrics GetMetrics() const;

 private:
  friend class CHEEngineTestPeer;

  // One call of RecordFeedback.
  struct FeedbackCall {
    std::string alert_id;
    std::int32_t feedback_type = 0;
    std::string comment;
    std::int32_t severity_rating = 0;
  };

  mutable std::mutex mutex_;
  Database::DbOperationsHandler* db_ = nullptr;  // guarded by mutex_
  FeedbackMetrics metrics_;                      // guarded by mutex_
  std::vector<FeedbackCall> feedback_calls_;     // guarded by mutex_
  std::vector<LearningRecommendation> recommendations_;  // guarded by mutex_
};

}  // namespace Kestrune::CHE
