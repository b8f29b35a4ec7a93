/*
 * Turns each user verdict into a kept record, per-component counts with accuracy, precision,
 * recall and F1, a recurring-pattern entry and a queued feedback_learning row, then ranks tuning
 * recommendations from those counts and patterns. RecordFeedback builds the record and
 * ProcessFeedbackRecord does the rest in one run under mutex_. The row is only queued, so a
 * verdict is counted before its row exists. Readers take the same lock, and all times come from
 * the injected clock's steady time.
 */
#include "Core/che/feedback_learning.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <random>

#include "Core/che/che_log.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/sqlite_manager.h"

namespace Kestrune::CHE {
namespace {

constexpr const char* kFeedbackRowInsert =
    "INSERT INTO feedback_learning (feedback_id, alert_id, feedback_type, component_type, "
    "metric_name, confidence_score, user_comment, severity_rating, was_helpful, "
    "learning_impact, timestamp) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// correct / (correct + other), 0 when nothing was counted.
double FeedbackShare(std::int32_t correct, std::int32_t other) {
  // A zero sum means neither kind was counted; e.g. 6 correct and 2 others give 0.75.
  const std::int32_t sum = correct + other;
  return sum == 0 ? 0.0 : static_cast<double>(correct) / sum;
}

}  // namespace

FeedbackLearning::FeedbackLearning() : FeedbackLearning(kestrune::platform::SystemClock()) {}

FeedbackLearning::FeedbackLearning(const kestrune::platform::Clock& clock) : clock_(clock) {}

void FeedbackLearning::SetDatabaseHandler(Database::DbOperationsHandler* db) {
  // Under mutex_ because each save reads db_ while holding it; closures already queued keep their
  // own copy of the old pointer.
  std::lock_guard lock(mutex_);
  db_ = db;
}

void FeedbackLearning::RecordFeedback(const std::string& alert_id, std::int32_t feedback_type,
                                      const std::string& comment,
                                      std::int32_t severity_rating) {
  FeedbackRecord record;
  record.feedback_id = NewId("FB");
  record.alert_id = alert_id;
  record.feedback_type = feedback_type;
  // Every record from here gets the component type and metric Unknown, so all of them share one
  // stats entry and the pattern key Unknown_Unknown.
  record.confidence_score = 0.5;
  record.component_type = "Unknown";
  record.metric_name = "Unknown";
  record.user_comment = comment;
  record.severity_rating = severity_rating;
  record.timestamp = SteadyNs();
  ProcessFeedbackRecord(record);
}

void FeedbackLearning::ProcessFeedbackRecord(const FeedbackRecord& record) {
  std::lock_guard lock(mutex_);
  feedback_history_.push_back(record);
  // Past 10000 waiting records the oldest is dropped unconsumed; no later outcome sees it, though
  // its counts and queued row stay.
  if (feedback_history_.size() > kMaxWaitingRecords) feedback_history_.pop_front();
  // Queued with the lock held, so SetDatabaseHandler cannot swap the pointer between the null test
  // and its use.
  if (db_ != nullptr) SaveFeedback(record);

  ++metrics_.total_feedback;
  ComponentFeedbackStats& stats = component_stats_[record.component_type];
  ++stats.total;
  stats.last_update = SteadyNs();
  switch (record.feedback_type) {
    case FALSE_POSITIVE:
      ++metrics_.false_positives;
      ++stats.false_positives;
      break;
    case CORRECT:
      ++metrics_.correct;
      ++stats.correct;
      break;
    case MISSED:
      ++metrics_.missed;
      ++stats.missed;
      break;
    default:
      // Severity reports count in the totals only.
      break;
  }
  ++metrics_.component_feedback_counts[record.component_type];

  // The ratios are recomputed from the counts on each verdict; e.g. 6 correct, 2 false positives
  // and 2 missed give accuracy 0.6 and precision, recall and F1 of 0.75.
  stats.accuracy = stats.total == 0 ? 0.0 : static_cast<double>(stats.correct) / stats.total;
  stats.precision = FeedbackShare(stats.correct, stats.false_positives);
  stats.recall = FeedbackShare(stats.correct, stats.missed);
  const double sum = stats.precision + stats.recall;
  stats.f1_score = sum == 0.0 ? 0.0 : 2.0 * stats.precision * stats.recall / sum;

  DetectFeedbackPatterns({record});
}

void FeedbackLearning::DetectFeedbackPatterns(const std::vector<FeedbackRecord>& records) {
  for (const FeedbackRecord& record : records) {
    const std::string key = record.component_type + "_" + record.metric_name;
    const auto found = patterns_.find(key);
    // A repeat only counts and raises confidence by 0.1 up to 1.0; the suggested action stays the
    // one chosen from the key's first verdict.
    if (found != patterns_.end()) {
      ++found->second.occurrences;
      found->second.confidence = std::min(found->second.confidence + 0.1, 1.0);
      continue;
    }
    FeedbackPattern pattern;
    pattern.pattern_id = "PAT" + key;
    pattern.description =
        "Recurring issue with " + record.component_type + " " + record.metric_name;
    pattern.occurrences = 1;
    pattern.affected_components = {record.component_type};
    pattern.confidence = 0.5;
    // A false positive suggests a higher threshold, a missed issue a lower one, and any other type
    // a review.
    pattern.suggested_action = record.feedback_type == FALSE_POSITIVE
                                   ? "Increase threshold for " + record.metric_name
                               : record.feedback_type == MISSED
                                   ? "Decrease threshold for " + record.metric_name
                                   : "Review detection logic";
    patterns_.emplace(key, std::move(pattern));
  }
}

void FeedbackLearning::SaveFeedback(const FeedbackRecord& record) {
  // The closure copies the pointer and the record, so the write on the writer thread never reads
  // the learner or its lock.
  Database::DbOperationsHandler* db = db_;
  db->QueueWriteOperation(
      [db, row = record] {
        // Values follow the insert's column order: integers widened to 64 bits, reals through
        // SixDigitReal, and the timestamp as whole seconds of steady time.
        WriteRow(db, kFeedbackRowInsert,
                 {row.feedback_id, row.alert_id, std::int64_t{row.feedback_type},
                  row.component_type, row.metric_name, SixDigitReal(row.confidence_score),
                  row.user_comment, std::int64_t{row.severity_rating},
                  std::int64_t{row.was_helpful ? 1 : 0}, SixDigitReal(row.learning_impact),
                  row.timestamp / kNanosPerSecond},
                 "FeedbackLearning::SaveFeedback");
      },
      "Unknown");
}

FeedbackMetrics FeedbackLearning::GetMetrics() const {
  std::lock_guard lock(mutex_);
  return metrics_;
}

std::vector<LearningRecommendation> FeedbackLearning::GetLearningRecommendations() const {
  std::vector<LearningRecommendation> recommendations;
  std::lock_guard lock(mutex_);
  for (const auto& [component, stats] : component_stats_) {
    // Components under 10 verdicts give nothing, which also keeps the division below from meeting
    // a zero total.
    if (stats.total < kMinComponentFeedback) continue;
    const double accuracy = static_cast<double>(stats.correct) / stats.total;
    if (accuracy < kAccuracyThreshold) {
      // Truncated toward zero; e.g. 4 correct of 10 gives the reason 40% and an impact of about
      // 20, the gap to 0.6 in points.
      const auto percent = static_cast<std::int32_t>(accuracy * 100.0);
      recommendations.push_back({component, "Retrain model", 0.9,
                                 "Accuracy below threshold (" + std::to_string(percent) + "%)",
                                 (kAccuracyThreshold - accuracy) * 100.0});
    }
    if (stats.false_positives > stats.correct) {
      recommendations.push_back(
          {component, "Increase thresholds", 0.8, "High false positive rate", 20.0});
    }
    if (stats.missed > 0 && stats.recall < 0.7) {
      recommendations.push_back({component, "Decrease thresholds", 0.7, "Low recall rate", 15.0});
    }
  }
  for (const auto& [key, pattern] : patterns_) {
    // Needs three occurrences; e.g. four give an impact of 20.
    if (pattern.occurrences < kMinPatternOccurrences) continue;
    recommendations.push_back(
        {pattern.affected_components.empty() ? "System" : pattern.affected_components.front(),
         pattern.suggested_action, pattern.confidence, pattern.description,
         pattern.occurrences * 5.0});
  }
  // Equal impacts keep insertion order: components before patterns, each in its map's iteration
  // order.
  std::stable_sort(recommendations.begin(), recommendations.end(),
                   [](const LearningRecommendation& a, const LearningRecommendation& b) {
                     return a.impact > b.impact;
                   });
  return recommendations;
}

std::string FeedbackLearning::NewId(const char* prefix) {
  // A generator of its own per call, as the ids have always been drawn.
  std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<std::int32_t> number(10000000, 99999999);
  return prefix + std::to_string(number(generator));
}

std::int64_t FeedbackLearning::SteadyNs() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             clock_.SteadyNow().time_since_epoch())
      .count();
}

double FeedbackLearning::SixDigitReal(double value) {
  // {:g} keeps six significant digits; e.g. 1234567 becomes 1.23457e+06 and reads back as 1234570.
  const std::string text = fmt::format("{:g}", value);
  double parsed = value;
  std::from_chars(text.data(), text.data() + text.size(), parsed);
  return parsed;
}

void FeedbackLearning::WriteRow(Database::DbOperationsHandler* db, const char* sql,
                                const std::vector<Database::SqlValue>& values,
                                const char* caller) {
  std::unique_ptr<Database::SqlStatement> statement = db->Connection().CreateStatement(sql);
  // A null statement logs this message; a failed step replaces it with the statement's own error.
  std::string error = "Database not initialized";
  if (statement) {
    Database::BindParams(*statement, values);
    const Database::SqlStatement::WriteOutcome outcome = statement->StepWrite();
    if (outcome.ok) return;
    error = outcome.error;
  }
  LogChe(LogLevel::ERROR,
         "SQL error: " + error + " | Caller: " + caller + " | SQL: " + std::string(sql));
}

}  // namespace Kestrune::CHE
