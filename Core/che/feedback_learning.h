#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Core/database/sql_statement.h"
#include "Core/platform/base/clock.h"

namespace Kestrune::Database {
class DbOperationsHandler;
}

namespace Kestrune::CHE {

class FeedbackLearningTestPeer;

// The values of FeedbackRecord::feedback_type.
enum FeedbackType : std::int32_t {
  FALSE_POSITIVE = 0,   // the alert was wrong
  CORRECT = 1,          // the alert was right
  MISSED = 2,           // an issue was not alerted
  SEVERITY_HIGHER = 3,  // users rate the severity higher than detected
  SEVERITY_LOWER = 4,   // users rate the severity lower than detected
};

// One verdict of the user on an anomaly or alert.
struct FeedbackRecord {
  std::string feedback_id;  // "FB" + 8 digits
  std::string alert_id;
  std::int32_t feedback_type = FALSE_POSITIVE;
  double confidence_score = 0.0;
  std::string component_type;
  std::string metric_name;
  std::string user_comment;
  std::int32_t severity_rating = 0;
  bool was_helpful = false;
  std::int64_t timestamp = 0;  // steady ns at creation
  bool processed = false;      // consumed by a learning outcome
  double learning_impact = 0.0;
};

// The verdicts on one component type.
struct ComponentFeedbackStats {
  std::int32_t total = 0;
  std::int32_t correct = 0;
  std::int32_t false_positives = 0;
  std::int32_t missed = 0;
  double accuracy = 0.0;
  double precision = 0.0;
  double recall = 0.0;
  double f1_score = 0.0;
  std::int64_t last_update = 0;  // steady ns
};

// A recurring verdict on one component type and metric.
struct FeedbackPattern {
  std::string pattern_id;  // "PAT" + the pattern key
  std::string description;
  std::int32_t occurrences = 0;
  std::vector<std::string> affected_components;
  std::string suggested_action;
  double confidence = 0.0;
};

struct LearningRecommendation {
  std::string component;
  std::string action;
  double confidence = 0.0;  // 0..1
  std::string reason;
  double impact = 0.0;  // the sort key, highest first
};

// The learner's running totals.
struct FeedbackMetrics {
  std::int32_t total_feedback = 0;
  std::int32_t model_updates = 0;
  std::int32_t false_positives = 0;
  std::int32_t correct = 0;
  std::int32_t missed = 0;
  std::unordered_map<std::string, std::int32_t> component_feedback_counts;
  // Nothing adds entries; its readers find it empty.
  std::unordered_map<std::string, double> component_confidence_factors;
};

// A parameter change suggested by a learning outcome. Advisory: nothing
// reads it to change a threshold.
struct LearningAdjustment {
  std::string component;
  std::string parameter;  // "threshold_multiplier" or "severity_threshold"
  double old_value = 0.0;
  double new_value = 0.0;
  std::string reason;
};

// What one build made of the verdicts that were waiting.
struct LearningOutcome {
  std::string outcome_id;  // "LO" + 8 digits
  std::vector<std::string> feedback_ids;  // the consumed records, oldest first
  // False positives, then missed issues, then severity.
  std::vector<LearningAdjustment> adjustments;
  double expected_fp_reduction = 0.0;
  double expected_fn_reduction = 0.0;
  double confidence_improvement = 0.0;
  bool validated = false;  // nothing validates an outcome
  double actual_improvement = 0.0;
  std::int64_t timestamp = 0;  // steady ns when built
};

// Learns from the user's verdicts on anomalies: counts them per component
// type, spots recurring ones, derives tuning recommendations and learning
// outcomes, and stores every verdict and outcome as a feedback_learning row.
// Nothing is loaded at start; the state lives as long as the learner.
//
// Threading: every public member may be called from any thread. mutex_
// guards all of the learner's state, the database pointer included, and is
// held for each operation's whole run. Row writes and the log lines of
// ApplyLearning are closures queued on the database write queue; they run
// on its writer thread with their own copies of the record, outcome or
// adjustment and of the handler pointer, and never touch the learner.
class FeedbackLearning {
 public:
  // On the system clock.
  FeedbackLearning();
  // `clock` (steady time of records and outcomes) must outlive the learner.
  explicit FeedbackLearning(const kestrune::platform::Clock& clock);
  FeedbackLearning(const FeedbackLearning&) = delete;
  FeedbackLearning& operator=(const FeedbackLearning&) = delete;

  // Stores the database handler (not owned); null stops the row writes.
  void SetDatabaseHandler(Database::DbOperationsHandler* db);
  // Records one verdict on the component "Unknown" and metric "Unknown".
  void RecordFeedback(const std::string& alert_id, std::int32_t feedback_type,
                      const std::string& comment, std::int32_t severity_rating);
  // Consumes every waiting record; an outcome without records when none
  // waits (that one is neither kept nor stored).
  LearningOutcome BuildLearningOutcome();
  // Logs each adjustment on the writer thread (when a handler is set) and
  // counts them in model_updates.
  void ApplyLearning(const LearningOutcome& outcome);
  // Highest impact first.
  std::vector<LearningRecommendation> GetLearningRecommendations() const;
  FeedbackMetrics GetMetrics() const;

 private:
  friend class FeedbackLearningTestPeer;

  static constexpr std::size_t kMaxWaitingRecords = 10000;
  static constexpr std::size_t kMaxOutcomes = 1000;
  static constexpr std::int32_t kMinComponentFeedback = 10;
  static constexpr std::int32_t kMinPatternOccurrences = 3;
  static constexpr double kAccuracyThreshold = 0.6;
  static constexpr std::int64_t kNanosPerSecond = 1'000'000'000;  // row seconds from steady ns

  // Keeps, counts and stores one record; takes mutex_.
  void ProcessFeedbackRecord(const FeedbackRecord& record);
  // The steps below run with mutex_ held.
  void SaveFeedback(const FeedbackRecord& record);
  void DetectFeedbackPatterns(const std::vector<FeedbackRecord>& records);
  void SaveLearningOutcome(const LearningOutcome& outcome);
  static LearningOutcome AnalyzeFalsePositives(const std::vector<FeedbackRecord>& records);
  static LearningOutcome AnalyzeFalseNegatives(const std::vector<FeedbackRecord>& records);
  static LearningOutcome CalibrateSeverity(const std::vector<FeedbackRecord>& records);

  // `prefix` + a random number from 10000000 to 99999999.
  static std::string NewId(const char* prefix);
  std::int64_t SteadyNs() const;
  // The double that the six-significant-digit text of `value` reads as, so
  // a stored 0.30000000000000004 is 0.3.
  static double SixDigitReal(double value);
  // On the writer thread: prepares `sql`, binds `values` and runs it. A
  // failure logs SQLite's message, `caller` and the statement (never the
  // values); the learner does not learn of it.
  static void WriteRow(Database::DbOperationsHandler* db, const char* sql,
                       const std::vector<Database::SqlValue>& values, const char* caller);

  const kestrune::platform::Clock& clock_;
  mutable std::mutex mutex_;
  Database::DbOperationsHandler* db_ = nullptr;  // guarded by mutex_
  std::deque<FeedbackRecord> feedback_history_;   // waiting, oldest first; guarded
  std::vector<FeedbackRecord> processed_feedback_;  // consumed; guarded
  std::deque<LearningOutcome> outcome_history_;     // guarded
  std::unordered_map<std::string, FeedbackPattern> patterns_;  // by pattern key; guarded
  std::unordered_map<std::string, ComponentFeedbackStats> component_stats_;  // guarded
  FeedbackMetrics metrics_;  // guarded by mutex_
};

}  // namespace Kestrune::CHE
