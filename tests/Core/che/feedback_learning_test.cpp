/*
 * Exercises FeedbackLearning from user verdicts through to stored rows. RecordFeedback files each
 * verdict as an Unknown/Unknown record on a waiting list while updating totals, per-component
 * accuracy figures and a pattern keyed component_metric. BuildLearningOutcome consumes every
 * waiting record once, turns groups of verdicts into threshold adjustments and keeps the outcome,
 * and ApplyLearning counts the adjustments again. GetLearningRecommendations ranks advice drawn
 * from the stats and patterns by impact. A FakeClock fixes every timestamp, the peer reads private
 * state and files verdicts on named components, and the row tests check what reaches
 * feedback_learning through the database handler's writer queue.
 */
#include "Core/che/feedback_learning.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <regex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tests/Core/che/che_test_support.h"
#include "tests/Core/che/feedback_learning_test_peer.h"
#include "tests/Core/database/database_test_env.h"
#include "tests/support/fake_clock.h"

namespace Kestrune::CHE {
namespace {

using Database::testing::DatabaseStack;
using kestrune::testing::FakeClock;
using LearnerPeer = FeedbackLearningTestPeer;
using testing::CheLogCapture;

// The fake clock's steady start (1000 h) in nanoseconds and whole seconds.
constexpr std::int64_t kLearnerStartNs = 3'600'000'000'000'000;
// Rows store this whole-second form of the start, while records and stats hold nanoseconds.
constexpr const char* kLearnerStartSeconds = "3600000";

// A verdict on `component` / "usage" as a caller other than RecordFeedback
// would build it; the ids count up from FB10000001.
FeedbackRecord FeedbackVerdict(const std::string& component, std::int32_t type) {
  // Static, so ids stay distinct across every test in the binary; 10000000 + n keeps them at eight
  // digits, the same FB form the learner's own ids have.
  static std::int32_t next = 0;
  FeedbackRecord record;
  record.feedback_id = "FB" + std::to_string(10000000 + ++next);
  record.alert_id = "alert " + std::to_string(next);
  record.feedback_type = type;
  record.confidence_score = 0.5;
  record.component_type = component;
  record.metric_name = "usage";
  return record;
}

void ProcessVerdicts(FeedbackLearning& learner, const std::string& component, std::int32_t type,
                     int count) {
  // Goes through the peer instead of RecordFeedback, which files every verdict under Unknown, so
  // this is how the tests put verdicts on a named component. Such verdicts still count in the
  // metrics, as the CPU and GPU counts below show.
  for (int i = 0; i < count; ++i) LearnerPeer::Process(learner, FeedbackVerdict(component, type));
}

void RecordUnknownVerdicts(FeedbackLearning& learner, std::int32_t type, int count) {
  // Alert ids restart at CHE_0 on each call; repeats are fine, since a repeated alert id counts as
  // a new verdict.
  for (int i = 0; i < count; ++i) learner.RecordFeedback("CHE_" + std::to_string(i), type, "", 3);
}

class FeedbackLearningTest : public ::testing::Test {
 protected:
  // Declared before learner_, which is built from it. Members are constructed in declaration
  // order, so swapping the two would hand the learner an unconstructed clock.
  FakeClock clock_;
  FeedbackLearning learner_{clock_};
};

TEST_F(FeedbackLearningTest, AFirstIncorrectVerdictAndAConfirmationOnTheSameComponent) {
  learner_.RecordFeedback("CHE_1", FALSE_POSITIVE, "", 3);

  FeedbackMetrics metrics = learner_.GetMetrics();
  EXPECT_EQ(metrics.total_feedback, 1);
  EXPECT_EQ(metrics.false_positives, 1);
  EXPECT_EQ(metrics.correct, 0);
  EXPECT_EQ(metrics.missed, 0);
  EXPECT_EQ(metrics.model_updates, 0);
  EXPECT_EQ(metrics.component_feedback_counts.at("Unknown"), 1);
  // One verdict yields no confidence factor for its component.
  EXPECT_TRUE(metrics.component_confidence_factors.empty());

  const auto records = LearnerPeer::WaitingRecords(learner_);
  ASSERT_EQ(records.size(), 1u);
  const FeedbackRecord& r = records[0];
  EXPECT_TRUE(std::regex_match(r.feedback_id, std::regex(R"(^FB\d{8}$)"))) << r.feedback_id;
  EXPECT_EQ(r.alert_id, "CHE_1");
  EXPECT_EQ(r.feedback_type, FALSE_POSITIVE);
  EXPECT_EQ(r.confidence_score, 0.5);
  EXPECT_EQ(r.component_type, "Unknown");
  EXPECT_EQ(r.metric_name, "Unknown");
  EXPECT_EQ(r.user_comment, "");
  EXPECT_EQ(r.severity_rating, 3);
  EXPECT_FALSE(r.was_helpful);
  EXPECT_EQ(r.timestamp, kLearnerStartNs);
  EXPECT_FALSE(r.processed);
  EXPECT_EQ(r.learning_impact, 0.0);

  // One false positive and nothing correct leaves every ratio at 0.
  ComponentFeedbackStats stats = LearnerPeer::Stats(learner_).at("Unknown");
  EXPECT_EQ(stats.total, 1);
  EXPECT_EQ(stats.false_positives, 1);
  EXPECT_EQ(stats.accuracy, 0.0);
  EXPECT_EQ(stats.precision, 0.0);
  EXPECT_EQ(stats.recall, 0.0);
  EXPECT_EQ(stats.f1_score, 0.0);
  EXPECT_EQ(stats.last_update, kLearnerStartNs);

  auto patterns = LearnerPeer::Patterns(learner_);
  ASSERT_EQ(patterns.size(), 1u);
  // Patterns are keyed component_metric, and pattern_id puts PAT before that key; this first
  // verdict, a false positive, chooses the increase-threshold action.
  FeedbackPattern pattern = patterns.at("Unknown_Unknown");
  EXPECT_EQ(pattern.pattern_id, "PATUnknown_Unknown");
  EXPECT_EQ(pattern.description, "Recurring issue with Unknown Unknown");
  EXPECT_EQ(pattern.occurrences, 1);
  EXPECT_EQ(pattern.affected_components, std::vector<std::string>{"Unknown"});
  EXPECT_EQ(pattern.suggested_action, "Increase threshold for Unknown");
  EXPECT_EQ(pattern.confidence, 0.5);

  clock_.Advance(std::chrono::seconds(2));
  learner_.RecordFeedback("CHE_1", CORRECT, "", 3);
  patterns = LearnerPeer::Patterns(learner_);
  ASSERT_EQ(patterns.size(), 1u);
  pattern = patterns.at("Unknown_Unknown");
  // The same key again: occurrences rise to 2 and confidence from 0.5 to 0.6, while the action the
  // first verdict chose stays.
  EXPECT_EQ(pattern.occurrences, 2);
  EXPECT_DOUBLE_EQ(pattern.confidence, 0.6);
  EXPECT_EQ(pattern.suggested_action, "Increase threshold for Unknown");

  stats = LearnerPeer::Stats(learner_).at("Unknown");
  EXPECT_EQ(stats.total, 2);
  EXPECT_EQ(stats.correct, 1);
  // With 1 correct, 1 false positive and none missed: accuracy is 1/2, precision 1/(1+1) = 0.5,
  // recall 1/(1+0) = 1, and F1 = 2 x 0.5 x 1 / 1.5 = 2/3.
  EXPECT_DOUBLE_EQ(stats.accuracy, 0.5);
  EXPECT_DOUBLE_EQ(stats.precision, 0.5);
  EXPECT_DOUBLE_EQ(stats.recall, 1.0);
  EXPECT_DOUBLE_EQ(stats.f1_score, 2.0 / 3.0);
  EXPECT_EQ(stats.last_update, kLearnerStartNs + 2'000'000'000);
  metrics = learner_.GetMetrics();
  EXPECT_EQ(metrics.total_feedback, 2);
  EXPECT_EQ(metrics.correct, 1);
  EXPECT_EQ(metrics.component_feedback_counts.at("Unknown"), 2);
  // Fewer than three occurrences and ten verdicts: nothing to recommend.
  EXPECT_TRUE(learner_.GetLearningRecommendations().empty());
}

// Severity reports add to the total but to no type counter, so 1 correct of 3 gives accuracy 1/3
// with false positives and missed at 0. A first severity verdict picks Review detection logic as
// the pattern's action.
TEST_F(FeedbackLearningTest, SeverityReportsLowerAccuracyButCountNoType) {
  learner_.RecordFeedback("a", SEVERITY_HIGHER, "", 3);
  learner_.RecordFeedback("b", SEVERITY_LOWER, "", 3);
  learner_.RecordFeedback("c", CORRECT, "", 3);
  const FeedbackMetrics metrics = learner_.GetMetrics();
  EXPECT_EQ(metrics.total_feedback, 3);
  EXPECT_EQ(metrics.false_positives, 0);
  EXPECT_EQ(metrics.correct, 1);
  EXPECT_EQ(metrics.missed, 0);
  const ComponentFeedbackStats stats = LearnerPeer::Stats(learner_).at("Unknown");
  EXPECT_EQ(stats.total, 3);
  EXPECT_EQ(stats.false_positives + stats.missed, 0);
  EXPECT_DOUBLE_EQ(stats.accuracy, 1.0 / 3.0);
  // The first verdict set the pattern's action.
  EXPECT_EQ(LearnerPeer::Patterns(learner_).at("Unknown_Unknown").suggested_action,
            "Review detection logic");
}

struct ExpectedRecommendation {
  std::string component;
  std::string action;
  double confidence;
  std::string reason;
  double impact;
};

// Rules the rows trace: a pattern of at least three occurrences scores 5 per occurrence. A
// component with at least ten verdicts adds Retrain model at (0.6 - accuracy) x 100 when accuracy
// is below 0.6, Increase thresholds at 20 for many false positives, and Decrease thresholds at 15
// when recall is below 0.7. The list is sorted by impact, highest first.
TEST_F(FeedbackLearningTest, RecommendationsComeHighestImpactFirst) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::int32_t, int>> verdicts;  // type, count; on "Unknown"
    std::vector<ExpectedRecommendation> expected;
  };
  const std::string pattern = "Recurring issue with Unknown Unknown";
  const std::vector<Case> cases = {
      {"twelve, eight of them false positives",
       {{FALSE_POSITIVE, 8}, {CORRECT, 4}},
       {{"Unknown", "Increase threshold for Unknown", 1.0, pattern, 60.0},
        {"Unknown", "Retrain model", 0.9, "Accuracy below threshold (33%)",
         (0.6 - 4.0 / 12.0) * 100.0},
        {"Unknown", "Increase thresholds", 0.8, "High false positive rate", 20.0}}},
      {"nine give the pattern only",
       {{FALSE_POSITIVE, 9}},
       {{"Unknown", "Increase threshold for Unknown", 1.0, pattern, 45.0}}},
      {"ten severity reports: accuracy 0",
       {{SEVERITY_HIGHER, 5}, {SEVERITY_LOWER, 5}},
       {{"Unknown", "Retrain model", 0.9, "Accuracy below threshold (0%)", 60.0},
        {"Unknown", "Review detection logic", 1.0, pattern, 50.0}}},
      {"ten, half of them missed",
       {{MISSED, 5}, {CORRECT, 5}},
       {{"Unknown", "Decrease threshold for Unknown", 1.0, pattern, 50.0},
        {"Unknown", "Decrease thresholds", 0.7, "Low recall rate", 15.0},
        {"Unknown", "Retrain model", 0.9, "Accuracy below threshold (50%)", 10.0}}},
      {"accuracy exactly 0.6: no retraining",
       {{CORRECT, 6}, {MISSED, 3}, {FALSE_POSITIVE, 1}},
       {{"Unknown", "Review detection logic", 1.0, pattern, 50.0},
        {"Unknown", "Decrease thresholds", 0.7, "Low recall rate", 15.0}}},
      {"recall exactly 0.7: no lowering",
       {{CORRECT, 7}, {MISSED, 3}},
       {{"Unknown", "Review detection logic", 1.0, pattern, 50.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new learner per row on the fixture's clock, so the verdicts of one row do not reach the
    // next.
    FeedbackLearning learner(clock_);
    for (const auto& [type, count] : c.verdicts) RecordUnknownVerdicts(learner, type, count);
    const auto got = learner.GetLearningRecommendations();
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].component, c.expected[i].component);
      EXPECT_EQ(got[i].action, c.expected[i].action);
      EXPECT_NEAR(got[i].confidence, c.expected[i].confidence, 1e-9);
      EXPECT_EQ(got[i].reason, c.expected[i].reason);
      EXPECT_NEAR(got[i].impact, c.expected[i].impact, 1e-9);
    }
  }
}

TEST_F(FeedbackLearningTest, RecommendationsPerComponentAndForPatternsWithoutOne) {
  // Ten verdicts on CPU, nine on GPU: only CPU is judged on its own.
  ProcessVerdicts(learner_, "CPU", FALSE_POSITIVE, 10);
  ProcessVerdicts(learner_, "GPU", MISSED, 9);
  FeedbackPattern orphan;
  orphan.pattern_id = "PATorphan";
  orphan.description = "no component";
  orphan.occurrences = 3;
  orphan.suggested_action = "Review detection logic";
  orphan.confidence = 0.5;
  // Put straight into the pattern map, so it adds nothing to the per-component counts checked at
  // the end.
  LearnerPeer::InsertPattern(learner_, "orphan", orphan);

  // CPU scores 60 for accuracy 0, 10 x 5 = 50 for its pattern and 20 for false positives. GPU,
  // below ten verdicts, gets only its pattern at 9 x 5 = 45. The inserted pattern, naming no
  // component, is reported under System with its description as reason and an impact of 3 x 5 =
  // 15.
  const auto got = learner_.GetLearningRecommendations();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].component, "CPU");  // 60 (retrain) and 50 (pattern) lead
  EXPECT_EQ(got[0].action, "Retrain model");
  EXPECT_EQ(got[1].action, "Increase threshold for usage");
  EXPECT_EQ(got[2].component, "GPU");
  EXPECT_EQ(got[2].action, "Decrease threshold for usage");
  EXPECT_EQ(got[2].reason, "Recurring issue with GPU usage");
  EXPECT_EQ(got[2].impact, 45.0);
  EXPECT_EQ(got[3].action, "Increase thresholds");
  EXPECT_EQ(got[4].component, "System");
  EXPECT_EQ(got[4].reason, "no component");
  EXPECT_EQ(got[4].impact, 15.0);
  EXPECT_EQ(learner_.GetMetrics().component_feedback_counts,
            (std::unordered_map<std::string, std::int32_t>{{"CPU", 10}, {"GPU", 9}}));
}

TEST_F(FeedbackLearningTest, TheWaitingListKeepsTheNewestTenThousand) {
  // 10001 verdicts: the oldest, A0, leaves the waiting list while total_feedback still counts all
  // of them.
  for (int i = 0; i <= 10000; ++i) {
    learner_.RecordFeedback(std::string("A").append(std::to_string(i)), 1, "", 3);
  }
  const auto records = LearnerPeer::WaitingRecords(learner_);
  ASSERT_EQ(records.size(), 10000u);
  EXPECT_EQ(records.front().alert_id, "A1");
  EXPECT_EQ(records.back().alert_id, "A10000");
  EXPECT_EQ(learner_.GetMetrics().total_feedback, 10001);
}

TEST_F(FeedbackLearningTest, IdsArePrefixedEightDigitNumbers) {
  const std::regex feedback(R"(^FB\d{8}$)");
  const std::regex outcome(R"(^LO\d{8}$)");
  for (int i = 0; i < 50; ++i) {
    learner_.RecordFeedback("x", CORRECT, "", 3);
    const std::string id = LearnerPeer::WaitingRecords(learner_).back().feedback_id;
    EXPECT_TRUE(std::regex_match(id, feedback)) << id;
    EXPECT_NE(id[2], '0') << id;  // from 10000000 up
    // Each pass builds an outcome from the one record just filed, so outcome ids get the same
    // eight-digit check under LO.
    const std::string built = learner_.BuildLearningOutcome().outcome_id;
    EXPECT_TRUE(std::regex_match(built, outcome)) << built;
    EXPECT_NE(built[2], '0') << built;
  }
}

TEST_F(FeedbackLearningTest, AnOutcomeConsumesEveryWaitingRecordOnce) {
  // Nothing is waiting: the outcome is empty but stamped with the clock, and it is returned
  // without being kept.
  const LearningOutcome empty = learner_.BuildLearningOutcome();
  EXPECT_TRUE(empty.feedback_ids.empty());
  EXPECT_EQ(empty.timestamp, kLearnerStartNs);
  EXPECT_TRUE(LearnerPeer::Outcomes(learner_).empty());  // nothing to learn: not kept

  learner_.RecordFeedback("CHE_1", FALSE_POSITIVE, "", 3);
  clock_.Advance(std::chrono::seconds(1));
  // One false positive is too few for any group. The outcome carries its id with no adjustment,
  // reduction or improvement, model_updates stays 0, and the record moves to the processed list
  // marked processed.
  const LearningOutcome one = learner_.BuildLearningOutcome();
  ASSERT_EQ(one.feedback_ids.size(), 1u);
  EXPECT_TRUE(one.adjustments.empty());
  EXPECT_EQ(one.expected_fp_reduction, 0.0);
  EXPECT_EQ(one.expected_fn_reduction, 0.0);
  EXPECT_EQ(one.confidence_improvement, 0.0);
  EXPECT_FALSE(one.validated);
  EXPECT_EQ(one.actual_improvement, 0.0);
  EXPECT_EQ(one.timestamp, kLearnerStartNs + 1'000'000'000);
  EXPECT_EQ(learner_.GetMetrics().model_updates, 0);
  ASSERT_EQ(LearnerPeer::Outcomes(learner_).size(), 1u);
  EXPECT_EQ(LearnerPeer::Outcomes(learner_)[0].outcome_id, one.outcome_id);
  EXPECT_TRUE(LearnerPeer::WaitingRecords(learner_).empty());
  const auto processed = LearnerPeer::ProcessedRecords(learner_);
  ASSERT_EQ(processed.size(), 1u);
  EXPECT_EQ(processed[0].feedback_id, one.feedback_ids[0]);
  EXPECT_TRUE(processed[0].processed);

  // Two more false positives do not make a group of three with the
  // consumed one.
  RecordUnknownVerdicts(learner_, FALSE_POSITIVE, 2);
  const LearningOutcome two = learner_.BuildLearningOutcome();
  EXPECT_EQ(two.feedback_ids.size(), 2u);
  EXPECT_TRUE(two.adjustments.empty());
  // A further build with nothing waiting again keeps nothing, leaving two outcomes.
  EXPECT_TRUE(learner_.BuildLearningOutcome().feedback_ids.empty());
  EXPECT_EQ(LearnerPeer::Outcomes(learner_).size(), 2u);
  EXPECT_EQ(LearnerPeer::ProcessedRecords(learner_).size(), 3u);
}

TEST_F(FeedbackLearningTest, AdjustmentsFollowTheGroupsOfOneBuild) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::int32_t, int>> verdicts;  // type, count; on "CPU"
    std::vector<LearningAdjustment> adjustments;
    double fp_reduction;
    double fn_reduction;
    double improvement;
  };
  // Rules the rows trace: three or more false positives on a component move its
  // threshold_multiplier from 1.0 to 1.1, with 0.1 fp reduction per report, and two or more missed
  // move it to 0.9 with fn reduction 0.3. At least three severity reports one way, and more than
  // the other way, move System's severity_threshold from 0.7 to 0.6 (higher) or 0.8 (lower). Each
  // adjustment adds 0.05 improvement.
  const std::vector<Case> cases = {
      {"one false positive", {{FALSE_POSITIVE, 1}}, {}, 0.0, 0.0, 0.0},
      {"three false positives",
       {{FALSE_POSITIVE, 3}, {CORRECT, 2}},
       {{"CPU", "threshold_multiplier", 1.0, 1.1, "High false positive rate (3 reports)"}},
       0.3, 0.0, 0.05},
      {"one missed issue", {{MISSED, 1}}, {}, 0.0, 0.0, 0.0},
      {"two missed issues",
       {{MISSED, 2}},
       {{"CPU", "threshold_multiplier", 1.0, 0.9, "Missed issues (2 false negatives)"}},
       0.0, 0.3, 0.05},
      {"three higher against three lower", {{SEVERITY_HIGHER, 3}, {SEVERITY_LOWER, 3}}, {},
       0.0, 0.0, 0.0},
      {"two higher", {{SEVERITY_HIGHER, 2}}, {}, 0.0, 0.0, 0.0},
      {"three higher against two lower",
       {{SEVERITY_HIGHER, 3}, {SEVERITY_LOWER, 2}},
       {{"System", "severity_threshold", 0.7, 0.6,
         "Users reporting higher severity than detected"}},
       0.0, 0.0, 0.05},
      {"three lower",
       {{SEVERITY_LOWER, 3}},
       {{"System", "severity_threshold", 0.7, 0.8, "Users reporting lower severity than detected"}},
       0.0, 0.0, 0.05},
      {"false positives, missed and severity in order",
       {{SEVERITY_LOWER, 4}, {MISSED, 2}, {FALSE_POSITIVE, 4}},
       {{"CPU", "threshold_multiplier", 1.0, 1.1, "High false positive rate (4 reports)"},
        {"CPU", "threshold_multiplier", 1.0, 0.9, "Missed issues (2 false negatives)"},
        {"System", "severity_threshold", 0.7, 0.8, "Users reporting lower severity than detected"}},
       0.4, 0.3, 0.15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FeedbackLearning learner(clock_);
    for (const auto& [type, count] : c.verdicts) ProcessVerdicts(learner, "CPU", type, count);
    const LearningOutcome outcome = learner.BuildLearningOutcome();
    // Adjustments come as false-positive groups, then missed, then severity, whatever order the
    // verdicts arrived in, as the last row checks.
    ASSERT_EQ(outcome.adjustments.size(), c.adjustments.size());
    for (std::size_t i = 0; i < c.adjustments.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(outcome.adjustments[i].component, c.adjustments[i].component);
      EXPECT_EQ(outcome.adjustments[i].parameter, c.adjustments[i].parameter);
      EXPECT_EQ(outcome.adjustments[i].old_value, c.adjustments[i].old_value);
      EXPECT_EQ(outcome.adjustments[i].new_value, c.adjustments[i].new_value);
      EXPECT_EQ(outcome.adjustments[i].reason, c.adjustments[i].reason);
    }
    EXPECT_NEAR(outcome.expected_fp_reduction, c.fp_reduction, 1e-12);
    EXPECT_NEAR(outcome.expected_fn_reduction, c.fn_reduction, 1e-12);
    EXPECT_NEAR(outcome.confidence_improvement, c.improvement, 1e-12);
    const auto count = static_cast<std::int32_t>(c.adjustments.size());
    // The build counts one model update per adjustment, and ApplyLearning adds the same count
    // again.
    EXPECT_EQ(learner.GetMetrics().model_updates, count);
    learner.ApplyLearning(outcome);  // no handler: counts only
    EXPECT_EQ(learner.GetMetrics().model_updates, 2 * count);
  }
}

TEST_F(FeedbackLearningTest, FiveAdjustmentsCapTheImprovement) {
  ProcessVerdicts(learner_, "CPU", FALSE_POSITIVE, 3);
  ProcessVerdicts(learner_, "GPU", FALSE_POSITIVE, 3);
  ProcessVerdicts(learner_, "Disk", MISSED, 2);
  ProcessVerdicts(learner_, "Memory", MISSED, 2);
  // Three higher-severity reports and none lower give the System severity adjustment; Network's
  // correct verdict joins no group.
  ProcessVerdicts(learner_, "Network", SEVERITY_HIGHER, 3);
  ProcessVerdicts(learner_, "Network", CORRECT, 1);

  const LearningOutcome outcome = learner_.BuildLearningOutcome();
  // 3+3+2+2+3+1 = 14 verdicts make five adjustments. 5 x 0.05 = 0.25 is capped at 0.2, and with
  // two groups of each kind the reductions stay at 0.3 rather than adding up.
  EXPECT_EQ(outcome.feedback_ids.size(), 14u);
  ASSERT_EQ(outcome.adjustments.size(), 5u);
  EXPECT_EQ(outcome.confidence_improvement, 0.2);
  // Two false-positive groups (any order), then two missed, then severity.
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(outcome.adjustments[i].new_value, 1.1);
  EXPECT_NE(outcome.adjustments[0].component, outcome.adjustments[1].component);
  for (std::size_t i = 2; i < 4; ++i) EXPECT_EQ(outcome.adjustments[i].new_value, 0.9);
  EXPECT_EQ(outcome.adjustments[4].parameter, "severity_threshold");
  EXPECT_DOUBLE_EQ(outcome.expected_fp_reduction, 0.3);
  EXPECT_DOUBLE_EQ(outcome.expected_fn_reduction, 0.3);
  EXPECT_EQ(learner_.GetMetrics().model_updates, 5);
}

TEST_F(FeedbackLearningTest, TheOutcomeListKeepsTheNewestThousand) {
  std::string second;
  // 1001 one-record outcomes: the first is dropped, so the kept list starts with the second, while
  // all 1001 processed records remain.
  for (int i = 0; i <= 1000; ++i) {
    learner_.RecordFeedback("CHE", CORRECT, "", 3);
    const LearningOutcome outcome = learner_.BuildLearningOutcome();
    if (i == 1) second = outcome.outcome_id;
  }
  const auto outcomes = LearnerPeer::Outcomes(learner_);
  ASSERT_EQ(outcomes.size(), 1000u);
  EXPECT_EQ(outcomes.front().outcome_id, second);
  EXPECT_EQ(LearnerPeer::ProcessedRecords(learner_).size(), 1001u);
}

// The learner on a real database, as the engine binds it.
class FeedbackLearningRowsTest : public ::testing::Test {
 protected:
  // Binds the learner to the open database before any verdict is filed.
  void SetUp() override {
    ASSERT_TRUE(stack_.OpenWithSchema());
    learner_.SetDatabaseHandler(&stack_.handler);
  }

  // Every row in rowid order, with values as text and null as <null>.
  Database::testing::Rows Rows() {
    return testing::QueryDrained(stack_, "SELECT * FROM feedback_learning ORDER BY rowid");
  }

  // Declared first, so destroyed last, after learner_, which points at its handler.
  DatabaseStack stack_;
  FakeClock clock_;
  FeedbackLearning learner_{clock_};
};

TEST_F(FeedbackLearningRowsTest, VerdictsAndOutcomesLandInOneTableWithTheirColumns) {
  const std::vector<std::pair<std::string, std::string>> verdicts = {
      {"a'); DROP TABLE feedback_learning;--", ""},
      {"Lab's \"quoted\"", "it's -- not /* SQL */ \"at all\""},
      {"CHE_3", "Θερμοκρασία πολύ υψηλή · 温度 ✓"},
  };
  // Quotes, SQL comment marks and non-ASCII text must come back unchanged, which the INSERT's ?
  // placeholders, seen in its logged SQL below, allow.
  for (const auto& [alert, comment] : verdicts) {
    learner_.RecordFeedback(alert, FALSE_POSITIVE, comment, 3);
  }
  const LearningOutcome outcome = learner_.BuildLearningOutcome();
  ASSERT_EQ(outcome.adjustments.size(), 1u);
  const auto records = LearnerPeer::ProcessedRecords(learner_);
  ASSERT_EQ(records.size(), 3u);

  const std::string null = "<null>";
  const auto rows = Rows();
  // Verdicts and outcomes share the table: three verdict rows, then the outcome row, each leaving
  // the other's columns null.
  ASSERT_EQ(rows.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Verdict rows carry the Unknown component and metric that RecordFeedback fills in, confidence
    // 0.5, severity 3, was_helpful 0, impact 0.0 and the start in seconds.
    EXPECT_EQ(rows[i], (std::vector<std::string>{
                           records[i].feedback_id, verdicts[i].first, "0", "Unknown", "Unknown",
                           "0.5", verdicts[i].second, "3", "0", "0.0", kLearnerStartSeconds, null,
                           null, null, null, null, null, null}));
  }
  // The outcome row: one adjustment, fp reduction 0.3, fn 0.0, improvement 0.05, not validated.
  EXPECT_EQ(rows[3], (std::vector<std::string>{null, null, null, null, null, null, null, null,
                                               null, null, kLearnerStartSeconds, outcome.outcome_id,
                                               "1", "0.3", "0.0", "0.05", "0", "0.0"}));
  // Stored as the six-digit text reads, not as 3 x 0.1.
  EXPECT_NE(outcome.expected_fp_reduction, 0.3);
  // SQLite itself finds the stored values equal to 0.3 and 0.05, typed real and integer, and the
  // outcome row's alert_id is a real null.
  EXPECT_EQ(testing::QueryDrained(
                stack_,
                "SELECT expected_fp_reduction = 0.3, confidence_improvement = 0.05, "
                "typeof(expected_fp_reduction), typeof(adjustment_count), typeof(alert_id) "
                "FROM feedback_learning WHERE outcome_id IS NOT NULL"),
            (Database::testing::Rows{{"1", "1", "real", "integer", "null"}}));
  EXPECT_EQ(testing::QueryDrained(stack_,
                                  "SELECT typeof(confidence_score), typeof(feedback_type), "
                                  "typeof(timestamp) FROM feedback_learning WHERE rowid = 1"),
            (Database::testing::Rows{{"real", "integer", "integer"}}));
}

// The applied-adjustment line comes from a job on the writer queue. While the queue is stopped it
// is absent, although model_updates has already risen, and it appears once, at INFO, after the
// queue runs.
TEST(FeedbackLearningApplyTest, AppliedAdjustmentsAreLoggedOnTheWriterThread) {
  DatabaseStack stopped(false);  // its queue waits until it ticks
  ASSERT_TRUE(stopped.OpenWithSchema());
  FakeClock clock;
  FeedbackLearning learner(clock);
  learner.SetDatabaseHandler(&stopped.handler);
  CheLogCapture log;
  RecordUnknownVerdicts(learner, FALSE_POSITIVE, 3);
  const LearningOutcome outcome = learner.BuildLearningOutcome();
  ASSERT_EQ(outcome.adjustments.size(), 1u);
  EXPECT_EQ(learner.GetMetrics().model_updates, 1);
  learner.ApplyLearning(outcome);
  EXPECT_EQ(learner.GetMetrics().model_updates, 2);

  const std::string line =
      "[FEEDBACK LEARNING] Applied learning adjustment: Unknown.threshold_multiplier from 1 to "
      "1.1 (High false positive rate (3 reports))";
  EXPECT_EQ(log.Count(line), 0u);  // still queued
  stopped.StartTicking();
  ASSERT_TRUE(stopped.Drain());
  EXPECT_EQ(log.LevelOf(line), LogLevel::INFO);
  EXPECT_EQ(log.Count(line), 1u);
  // Three verdict rows and the outcome row; applying adds no row.
  EXPECT_EQ(testing::QueryDrained(stopped, "SELECT COUNT(*) FROM feedback_learning"),
            (Database::testing::Rows{{"4"}}));
}

// With the handler cleared, the learner still updates its own state but queues no write and logs
// no learner line.
TEST_F(FeedbackLearningRowsTest, WithoutAHandlerNothingIsQueued) {
  Database::testing::LogCapture database_log;
  CheLogCapture log;
  learner_.SetDatabaseHandler(nullptr);
  RecordUnknownVerdicts(learner_, FALSE_POSITIVE, 3);
  const LearningOutcome outcome = learner_.BuildLearningOutcome();
  learner_.ApplyLearning(outcome);

  EXPECT_EQ(outcome.adjustments.size(), 1u);
  EXPECT_EQ(LearnerPeer::Outcomes(learner_).size(), 1u);
  EXPECT_EQ(learner_.GetMetrics().total_feedback, 3);
  EXPECT_EQ(learner_.GetMetrics().model_updates, 2);
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(database_log.Count("Write requested by"), 0);
  EXPECT_FALSE(log.Contains("[FEEDBACK LEARNING]"));
}

TEST_F(FeedbackLearningRowsTest, AFailingInsertIsLoggedWithoutItsValuesAndTheQueueGoesOn) {
  // Dropping the table on the writer makes both inserts fail there.
  ASSERT_EQ(stack_.ExecOnWriter("DROP TABLE feedback_learning"), "");
  CheLogCapture log;
  learner_.RecordFeedback("secret-alert", FALSE_POSITIVE, "secret comment", 3);
  learner_.BuildLearningOutcome();
  std::atomic<bool> later_write_ran{false};
  // Queued after the two failing inserts, so its running shows that a failed insert does not stop
  // the queue.
  stack_.handler.QueueWriteOperation([&] { later_write_ran = true; }, "test");
  ASSERT_TRUE(stack_.Drain());
  EXPECT_TRUE(later_write_ran.load());

  // Each failure is logged at ERROR with its caller and the placeholder SQL, not the bound values,
  // so no secret text reaches the log.
  EXPECT_EQ(log.LevelOf("SQL error: no such table: feedback_learning | Caller: "
                        "FeedbackLearning::SaveFeedback | SQL: INSERT INTO feedback_learning "
                        "(feedback_id, alert_id, feedback_type, component_type, metric_name, "
                        "confidence_score, user_comment, severity_rating, was_helpful, "
                        "learning_impact, timestamp) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
            LogLevel::ERROR);
  EXPECT_EQ(log.LevelOf("SQL error: no such table: feedback_learning | Caller: "
                        "FeedbackLearning::SaveLearningOutcome | SQL: INSERT INTO "
                        "feedback_learning (outcome_id, adjustment_count, expected_fp_reduction, "
                        "expected_fn_reduction, confidence_improvement, validated, "
                        "actual_improvement, timestamp) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
            LogLevel::ERROR);
  EXPECT_FALSE(log.Contains("secret"));

  // The learner keeps what it learned.
  EXPECT_EQ(learner_.GetMetrics().total_feedback, 1);
  EXPECT_EQ(LearnerPeer::ProcessedRecords(learner_).size(), 1u);
  EXPECT_EQ(LearnerPeer::Outcomes(learner_).size(), 1u);
  EXPECT_EQ(LearnerPeer::Patterns(learner_).at("Unknown_Unknown").occurrences, 1);
}

}  // namespace
}  // namespace Kestrune::CHE
