/*
 * Turns the waiting verdicts into one learning outcome and turns outcomes into model-update
 * counts. BuildLearningOutcome, under mutex_, consumes the waiting records and sends false
 * positives, missed issues and severity reports to three static analyzers. It concatenates their
 * adjustments in that order, keeps the outcome in a capped history and queues its row.
 * ApplyLearning later queues one log line per adjustment. Both add the adjustment count to
 * model_updates, so an outcome that is built and then applied is counted twice.
 */
#include "Core/che/feedback_learning.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "Core/che/che_log.h"
#include "Core/database/db_operations_handler.h"

namespace Kestrune::CHE {
namespace {

constexpr const char* kOutcomeRowInsert =
    "INSERT INTO feedback_learning (outcome_id, adjustment_count, expected_fp_reduction, "
    "expected_fn_reduction, confidence_improvement, validated, actual_improvement, timestamp) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";

// One threshold_multiplier adjustment 1.0 -> `new_value` per component type
// with at least `minimum` records (n), its reason `head` + n + `tail`. The
// `reduction` member is set to n x `per_record` for each such group, so the
// group visited last gives it.
LearningOutcome AdjustLargeGroups(const std::vector<FeedbackRecord>& records,
                                  std::int32_t minimum, double new_value, const char* head,
                                  const char* tail, double per_record,
                                  double LearningOutcome::*reduction) {
  // Counts per component type; e.g. 5 false positives on one type and 2 on another give only the
  // first a 1.0 to 1.1 adjustment, with the reason High false positive rate (5 reports) and a
  // reduction of 0.5.
  std::unordered_map<std::string, std::int32_t> counts;
  for (const FeedbackRecord& record : records) ++counts[record.component_type];
  LearningOutcome part;
  // Groups are visited in the map's unspecified iteration order.
  for (const auto& [component, count] : counts) {
    if (count < minimum) continue;
    part.adjustments.push_back({component, "threshold_multiplier", 1.0, new_value,
                                head + std::to_string(count) + tail});
    part.*reduction = count * per_record;
  }
  return part;
}

}  // namespace

LearningOutcome FeedbackLearning::BuildLearningOutcome() {
  std::lock_guard lock(mutex_);
  LearningOutcome outcome;
  outcome.outcome_id = NewId("LO");
  outcome.timestamp = SteadyNs();
  // With nothing waiting, the outcome carries only its id and time and touches no history, record
  // or metric.
  if (feedback_history_.empty()) return outcome;

  std::vector<FeedbackRecord> false_positives;
  std::vector<FeedbackRecord> missed;
  std::vector<FeedbackRecord> severity;
  for (FeedbackRecord& record : feedback_history_) {
    if (record.processed) continue;
    outcome.feedback_ids.push_back(record.feedback_id);
    // Correct verdicts and unlisted types are consumed without feeding any analyzer.
    switch (record.feedback_type) {
      case FALSE_POSITIVE: false_positives.push_back(record); break;
      case MISSED: missed.push_back(record); break;
      case SEVERITY_HIGHER:
      case SEVERITY_LOWER: severity.push_back(record); break;
      default: break;
    }
    record.processed = true;
  }

  const auto append = [&outcome](const LearningOutcome& part) {
    outcome.adjustments.insert(outcome.adjustments.end(), part.adjustments.begin(),
                               part.adjustments.end());
  };
  if (!false_positives.empty()) {
    const LearningOutcome part = AnalyzeFalsePositives(false_positives);
    append(part);
    outcome.expected_fp_reduction = part.expected_fp_reduction;
  }
  if (!missed.empty()) {
    const LearningOutcome part = AnalyzeFalseNegatives(missed);
    append(part);
    outcome.expected_fn_reduction = part.expected_fn_reduction;
  }
  if (!severity.empty()) append(CalibrateSeverity(severity));
  const auto adjustment_count = static_cast<std::int32_t>(outcome.adjustments.size());
  if (adjustment_count > 0) {
    // Five points per adjustment, capped at 0.2: three adjustments give 0.15, and four or more
    // give 0.2.
    outcome.confidence_improvement = std::min(adjustment_count * 0.05, 0.2);
  }

  // The consumed records move on; any others keep their order.
  const auto waiting = std::stable_partition(
      feedback_history_.begin(), feedback_history_.end(),
      [](const FeedbackRecord& record) { return !record.processed; });
  // Consumed records are appended to processed_feedback_ in their old order before being erased
  // from the waiting queue.
  processed_feedback_.insert(processed_feedback_.end(), waiting, feedback_history_.end());
  feedback_history_.erase(waiting, feedback_history_.end());

  outcome_history_.push_back(outcome);
  if (outcome_history_.size() > kMaxOutcomes) outcome_history_.pop_front();
  // Only the outcome's counts and figures are stored; its feedback ids and adjustments stay in
  // memory.
  if (db_ != nullptr) SaveLearningOutcome(outcome);
  metrics_.model_updates += adjustment_count;
  return outcome;
}

LearningOutcome FeedbackLearning::AnalyzeFalsePositives(
    const std::vector<FeedbackRecord>& records) {
  // Needs three false positives on a type; each one adds 0.1 to the expected reduction, and the
  // multiplier goes to 1.1.
  return AdjustLargeGroups(records, 3, 1.1, "High false positive rate (", " reports)", 0.1,
                           &LearningOutcome::expected_fp_reduction);
}

LearningOutcome FeedbackLearning::AnalyzeFalseNegatives(
    const std::vector<FeedbackRecord>& records) {
  // Needs two missed issues on a type; e.g. 4 give a 1.0 to 0.9 adjustment and an expected
  // reduction of about 0.6.
  return AdjustLargeGroups(records, 2, 0.9, "Missed issues (", " false negatives)", 0.15,
                           &LearningOutcome::expected_fn_reduction);
}

LearningOutcome FeedbackLearning::CalibrateSeverity(const std::vector<FeedbackRecord>& records) {
  LearningOutcome part;
  const auto higher = std::count_if(records.begin(), records.end(), [](const auto& record) {
    return record.feedback_type == SEVERITY_HIGHER;
  });
  const auto lower = std::count_if(records.begin(), records.end(), [](const auto& record) {
    return record.feedback_type == SEVERITY_LOWER;
  });
  // More than two reports on the majority side are needed; e.g. 3 higher and 1 lower lower the
  // threshold from 0.7 to 0.6, while a tie or 2 against 0 changes nothing.
  if (higher > lower && higher > 2) {
    part.adjustments.push_back({"System", "severity_threshold", 0.7, 0.6,
                                "Users reporting higher severity than detected"});
  } else if (lower > higher && lower > 2) {
    part.adjustments.push_back({"System", "severity_threshold", 0.7, 0.8,
                                "Users reporting lower severity than detected"});
  }
  return part;
}

void FeedbackLearning::SaveLearningOutcome(const LearningOutcome& outcome) {
  Database::DbOperationsHandler* db = db_;
  db->QueueWriteOperation(
      [db, row = outcome] {
        WriteRow(db, kOutcomeRowInsert,
                 {row.outcome_id, static_cast<std::int64_t>(row.adjustments.size()),
                  SixDigitReal(row.expected_fp_reduction), SixDigitReal(row.expected_fn_reduction),
                  SixDigitReal(row.confidence_improvement), std::int64_t{row.validated ? 1 : 0},
                  SixDigitReal(row.actual_improvement), row.timestamp / kNanosPerSecond},
                 "FeedbackLearning::SaveLearningOutcome");
      },
      "Unknown");
}

void FeedbackLearning::ApplyLearning(const LearningOutcome& outcome) {
  std::lock_guard lock(mutex_);
  // Without a handler no line is logged, yet the adjustments still count toward model_updates
  // below.
  if (db_ != nullptr) {
    for (const LearningAdjustment& adjustment : outcome.adjustments) {
      db_->QueueWriteOperation(
          [adjustment] {
            LogChe(LogLevel::INFO,
                   fmt::format("[FEEDBACK LEARNING] Applied learning adjustment: {}.{} from {:g} "
                               "to {:g} ({})",
                               adjustment.component, adjustment.parameter, adjustment.old_value,
                               adjustment.new_value, adjustment.reason));
          },
          "Unknown");
    }
  }
  metrics_.model_updates += static_cast<std::int32_t>(outcome.adjustments.size());
}

}  // namespace Kestrune::CHE
