#pragma once

#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Core/che/feedback_learning.h"

namespace Kestrune::CHE {

// The one way tests reach the feedback learner's private state. Every
// member takes the learner's mutex.
class FeedbackLearningTestPeer {
 public:
  // The records no outcome has consumed yet, oldest first.
  static std::vector<FeedbackRecord> WaitingRecords(const FeedbackLearning& l) {
    std::lock_guard lock(l.mutex_);
    return {l.feedback_history_.begin(), l.feedback_history_.end()};
  }
  static std::vector<FeedbackRecord> ProcessedRecords(const FeedbackLearning& l) {
    std::lock_guard lock(l.mutex_);
    return l.processed_feedback_;
  }
  // Every kept record: the consumed ones, then the waiting ones.
  static std::vector<FeedbackRecord> AllRecords(const FeedbackLearning& l) {
    std::lock_guard lock(l.mutex_);
    std::vector<FeedbackRecord> records = l.processed_feedback_;
    records.insert(records.end(), l.feedback_history_.begin(), l.feedback_history_.end());
    return records;
  }
  static std::vector<LearningOutcome> Outcomes(const FeedbackLearning& l) {
    std::lock_guard lock(l.mutex_);
    return {l.outcome_history_.begin(), l.outcome_history_.end()};
  }
  static std::unordered_map<std::string, FeedbackPattern> Patterns(const FeedbackLearning& l) {
    std::lock_guard lock(l.mutex_);
    return l.patterns_;
  }
  static std::unordered_map<std::string, ComponentFeedbackStats> Stats(
      const FeedbackLearning& l) {
    std::lock_guard lock(l.mutex_);
    return l.component_stats_;
  }
  // Puts `pattern` under `key`, replacing what was there.
  static void InsertPattern(FeedbackLearning& l, const std::string& key, FeedbackPattern pattern) {
    std::lock_guard lock(l.mutex_);
    l.patterns_[key] = std::move(pattern);
  }
  // The intake of a record the test built (RecordFeedback always says
  // "Unknown").
  static void Process(FeedbackLearning& l, const FeedbackRecord& record) {
    l.ProcessFeedbackRecord(record);
  }
};

}  // namespace Kestrune::CHE
