/*
 * Tests AlertPipeline's seven stages, in which deviation, correlation, context, duration, model
 * agreement and confidence checks come before alert generation. They also cover the 300 s
 * deduplication window and its pruning, results for non-finite and huge numbers, and the row each
 * result writes through a database handler. Every case starts from Passing() and changes a few
 * fields, then checks which stage rejected the candidate, the verdict, the reason text and the
 * per-stage confidences. A peer class reads the private list of recent alerts under the pipeline's
 * mutex.
 */
#include "Core/che/alert_pipeline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/Core/che/che_test_support.h"
#include "tests/Core/database/database_test_env.h"
#include "tests/support/fake_clock.h"

namespace Kestrune::CHE {

// Takes `mutex_` because Process reads and prunes `recent_alerts_` under it.
class AlertPipelineTestPeer {
 public:
  static std::size_t RecentAlertCount(AlertPipeline& p) {
    std::lock_guard lock(p.mutex_);
    return p.recent_alerts_.size();
  }
};

namespace {

using Database::testing::DatabaseStack;
using Database::testing::ManagerConnection;
using kestrune::testing::FakeClock;
using testing::CheLogCapture;

// A candidate that passes all seven stages on a fresh pipeline.
AnomalyCandidate Passing() {
  // Each value clears its stage with room to spare: deviation 60 against 15, z-score 3 against
  // 1.5, 3 signals against 2, 30 s against 10, 3 of 5 models, and confidence 70 against the
  // highest need of 60.
  AnomalyCandidate c;
  c.anomaly_id = "CHE_0123456789abcdef";
  c.component_type = "CPU";
  c.component_id = "Overall";
  c.current_value = 60.0;
  c.deviation_percent = 60.0;
  c.z_score = 3.0;
  c.correlated_signals = 3;
  c.activity_state = WORKING;
  c.sustained_seconds = 30;
  c.models_agreeing = 3;
  c.models_total = 5;
  c.confidence = 70.0;
  return c;
}

// In every result exactly one of alert_generated, monitor and ignored is set.
enum class Verdict { kAlert, kMonitor, kIgnored };

// `stages_run` is the size of the stages list, which ends at the stage that rejects. When nothing
// rejects, rejection_stage is 1 and the reason is empty.
struct PipelineCase {
  const char* name;
  std::function<void(AnomalyCandidate&)> change;
  std::size_t stages_run;
  std::int32_t stages_passed;
  Verdict verdict;
  std::int32_t rejection_stage;
  std::string reason;
  // Stage number and its expected reason and confidence, when checked.
  std::vector<std::tuple<std::int32_t, std::string, double>> stage_checks = {};
  std::function<void(AlertPipelineConfig&)> configure = nullptr;
};

// Casts a raw number, so that a value outside the named states can be passed in.
SystemState State(std::int32_t value) { return static_cast<SystemState>(value); }

TEST(AlertPipelineTest, StagesDecideAsTheirRulesSay) {
  const std::vector<PipelineCase> cases = {
      {"deviation exactly at both thresholds", [](auto& c) {
         // Values exactly at 15 % and z 1.5 pass, so both tests are inclusive.
         c.deviation_percent = 15.0;
         c.z_score = 1.5;
       }, 7, 7, Verdict::kAlert, 1, "",
       {{1, "Significant deviation detected", 0.3}}},
      {"negative deviation counts by its size", [](auto& c) {
         // A negative deviation passes by its size, but the stage-1 confidence keeps its sign.
         c.deviation_percent = -20.0;
         c.z_score = -2.0;
       }, 7, 7, Verdict::kAlert, 1, "", {{1, "Significant deviation detected", -0.2}}},
      {"small deviation", [](auto& c) {
         // The reason truncates 12.7 to "12%" and prints the z-score with six decimals. The
         // candidate is ignored, not monitored.
         c.deviation_percent = 12.7;
         c.z_score = 1.2;
       }, 1, 0, Verdict::kIgnored, 1,
       "Insufficient deviation (12% deviation, z-score: 1.200000)"},
      {"one signal", [](auto& c) { c.correlated_signals = 1; }, 2, 1, Verdict::kMonitor, 2,
       "Insufficient correlation (only 1 correlated signals, need 2)",
       {{2, "Insufficient correlation (only 1 correlated signals, need 2)", 0.1}}},
      {"three signals", [](auto&) {}, 7, 7, Verdict::kAlert, 1, "",
       {{2, "3 correlated signals detected", 0.3}, {3, "Abnormal for current context", 1.0}}},
      {"compiling CPU well above normal", [](auto& c) {
         c.activity_state = COMPILING;
         c.metric_name = "utilization";
         c.current_value = 90.0;
         // With utilization at 90 while compiling, a deviation of 60 is still abnormal and passes
         // with confidence 0.0, while 40 is treated as normal and ignored.
         c.deviation_percent = 60.0;
       }, 7, 7, Verdict::kAlert, 1, "", {{3, "Abnormal for current context", 0.0}}},
      {"compiling CPU normal", [](auto& c) {
         c.activity_state = COMPILING;
         c.metric_name = "utilization";
         c.current_value = 90.0;
         c.deviation_percent = 40.0;
       }, 3, 2, Verdict::kIgnored, 3, "Normal behavior for COMPILING state"},
      {"gaming GPU temperature", [](auto& c) {
         c.activity_state = GAMING;
         c.component_type = "GPU";
         c.metric_name = "temperature";
         c.current_value = 75.0;
         c.deviation_percent = 40.0;
       }, 3, 2, Verdict::kIgnored, 3, "Normal behavior for GAMING state"},
      {"idle usage", [](auto& c) {
         c.activity_state = IDLE;
         c.component_type = "Disk";
         c.metric_name = "usage";
         c.current_value = 10.0;
         c.deviation_percent = 40.0;
       }, 3, 2, Verdict::kIgnored, 3, "Normal behavior for IDLE state"},
      {"crypto mining marked normal", [](auto& c) {
         // Crypto mining, infected and the unnamed value 8 all appear as UNKNOWN in the reason
         // once marked normal for their context.
         c.activity_state = CRYPTO_MINING;
         c.normal_for_context = true;
         c.deviation_percent = 40.0;
       }, 3, 2, Verdict::kIgnored, 3, "Normal behavior for UNKNOWN state"},
      {"infected marked normal", [](auto& c) {
         c.activity_state = INFECTED;
         c.normal_for_context = true;
         c.deviation_percent = 40.0;
       }, 3, 2, Verdict::kIgnored, 3, "Normal behavior for UNKNOWN state"},
      {"no state yet marked normal", [](auto& c) {
         c.activity_state = State(8);
         c.normal_for_context = true;
         c.deviation_percent = 40.0;
       }, 3, 2, Verdict::kIgnored, 3, "Normal behavior for UNKNOWN state"},
      {"9 seconds", [](auto& c) { c.sustained_seconds = 9; }, 4, 3, Verdict::kMonitor, 4,
       "Not sustained (only 9 seconds, need 10)",
       {{4, "Not sustained (only 9 seconds, need 10)", (9 / 120.0 + 1.0) * 0.5}}},
      {"10 seconds", [](auto& c) { c.sustained_seconds = 10; }, 7, 7, Verdict::kAlert, 1, "",
       {{4, "Sustained for 10 seconds", (10 / 120.0 + 1.0) * 0.5}}},
      {"two minutes", [](auto& c) { c.sustained_seconds = 120; }, 7, 7, Verdict::kAlert, 1, "",
       {{4, "Sustained for 120 seconds", 1.0}}},
      {"one model", [](auto& c) { c.models_agreeing = 1; }, 5, 4, Verdict::kMonitor, 5,
       "Insufficient ensemble agreement (1/5 models agree)"},
      {"majority 3 of 5", [](auto& c) { c.models_agreeing = 3; }, 7, 7, Verdict::kAlert, 1, "",
       {{5, "3/5 models agree", 0.6}}, [](auto& cfg) { cfg.require_majority = true; }},
      {"majority 2 of 5", [](auto& c) { c.models_agreeing = 2; }, 5, 4, Verdict::kMonitor, 5,
       "Insufficient ensemble agreement (2/5 models agree)", {},
       [](auto& cfg) { cfg.require_majority = true; }},
      {"no models consulted", [](auto& c) {
         // With zero models in total, the stage passes with confidence 0.0 instead of dividing by
         // zero.
         c.models_agreeing = 2;
         c.models_total = 0;
       }, 7, 7, Verdict::kAlert, 1, "", {{5, "2/0 models agree", 0.0}}},
      {"55 in IDLE", [](auto& c) {
         c.activity_state = IDLE;
         // The confidence needed depends on the state: 60 in IDLE, 55 while compiling and at most
         // 55 while working or gaming. The reason truncates 59.9 to 59 and 54.9 to 54.
         c.confidence = 55.0;
       }, 6, 5, Verdict::kMonitor, 6, "Confidence too low (55%, need 60%)",
       {{6, "Confidence too low (55%, need 60%)", 0.55}}},
      {"55 while working", [](auto& c) { c.confidence = 55.0; }, 7, 7, Verdict::kAlert, 1, "",
       {{6, "High confidence (55%)", 0.55}}},
      {"55 while gaming", [](auto& c) {
         c.activity_state = GAMING;
         c.confidence = 55.0;
       }, 7, 7, Verdict::kAlert, 1, "", {{6, "High confidence (55%)", 0.55}}},
      {"54.9 while compiling", [](auto& c) {
         c.activity_state = COMPILING;
         c.confidence = 54.9;
       }, 6, 5, Verdict::kMonitor, 6, "Confidence too low (54%, need 55%)"},
      {"59.9 in IDLE", [](auto& c) {
         c.activity_state = IDLE;
         c.confidence = 59.9;
       }, 6, 5, Verdict::kMonitor, 6, "Confidence too low (59%, need 60%)"},
      {"all seven", [](auto&) {}, 7, 7, Verdict::kAlert, 1, "",
       {{7, "Alert generated", 1.0}}},
  };

  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh clock and pipeline for each case, so that an alert from an earlier case cannot be
    // deduplicated against this one.
    FakeClock clock;
    AlertPipelineConfig config;
    if (tc.configure) tc.configure(config);
    AlertPipeline pipeline(clock, config);
    AnomalyCandidate candidate = Passing();
    tc.change(candidate);

    const PipelineResult r = pipeline.Process(candidate);
    ASSERT_EQ(r.stages.size(), tc.stages_run);
    for (std::size_t i = 0; i < r.stages.size(); ++i) {
      EXPECT_EQ(r.stages[i].stage, static_cast<std::int32_t>(i + 1));
    }
    EXPECT_EQ(r.stages_passed, tc.stages_passed);
    EXPECT_EQ(r.total_stages, 7);
    EXPECT_EQ(r.alert_generated, tc.verdict == Verdict::kAlert);
    EXPECT_EQ(r.monitor, tc.verdict == Verdict::kMonitor);
    EXPECT_EQ(r.ignored, tc.verdict == Verdict::kIgnored);
    EXPECT_EQ(r.rejection_stage, tc.rejection_stage);
    EXPECT_EQ(r.rejection_reason, tc.reason);
    EXPECT_EQ(r.anomaly_id, candidate.anomaly_id);
    // final_confidence is the candidate's confidence whatever the verdict.
    EXPECT_DOUBLE_EQ(r.final_confidence, candidate.confidence);
    for (const auto& [stage, reason, confidence] : tc.stage_checks) {
      ASSERT_LE(static_cast<std::size_t>(stage), r.stages.size());
      // Stage numbers start at 1, hence the index `stage - 1`.
      EXPECT_EQ(r.stages[stage - 1].reason, reason) << "stage " << stage;
      EXPECT_NEAR(r.stages[stage - 1].confidence, confidence, 1e-12) << "stage " << stage;
    }
  }
}

TEST(AlertPipelineTest, StrictContextAndDisabledContext) {
  FakeClock clock;
  AnomalyCandidate normal = Passing();
  normal.activity_state = COMPILING;
  normal.metric_name = "utilization";
  normal.current_value = 90.0;
  normal.deviation_percent = 60.0;  // would pass the lenient check

  AlertPipelineConfig strict;
  strict.strict_context = true;
  // Strict context rejects at stage 3 even the 60 % deviation that the lenient check lets through.
  EXPECT_EQ(AlertPipeline(clock, strict).Process(normal).rejection_stage, 3);

  AlertPipelineConfig off;
  off.context_check_enabled = false;
  normal.deviation_percent = 40.0;
  // With the context check disabled, stage 3 passes with full confidence even at 40 %.
  const PipelineResult r = AlertPipeline(clock, off).Process(normal);
  ASSERT_GE(r.stages.size(), 3u);
  EXPECT_TRUE(r.stages[2].passed);
  EXPECT_EQ(r.stages[2].reason, "Context check disabled");
  EXPECT_EQ(r.stages[2].confidence, 1.0);
}

TEST(AlertPipelineTest, StageTimesAndProcessingTimeComeFromTheClock) {
  FakeClock clock;
  AlertPipeline pipeline(clock);
  const PipelineResult r = pipeline.Process(Passing());
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       clock.SteadyNow().time_since_epoch())
                       .count();
  // Every stage is stamped with the fake clock's steady time in nanoseconds. The clock does not
  // move during Process, so the processing time is 0.
  for (const auto& s : r.stages) EXPECT_EQ(s.timestamp, now);
  EXPECT_EQ(r.processing_time_ms, 0);
}

TEST(AlertPipelineTest, DeduplicationHoldsARepeatForTheWindow) {
  FakeClock clock;
  AlertPipeline pipeline(clock);
  ASSERT_TRUE(pipeline.Process(Passing()).alert_generated);

  // At 299 s the repeat is held at stage 7 as a monitor result, with six stages passed and stage
  // confidence 0.0.
  clock.Advance(std::chrono::seconds(299));
  const PipelineResult held = pipeline.Process(Passing());
  EXPECT_FALSE(held.alert_generated);
  EXPECT_TRUE(held.monitor);
  EXPECT_EQ(held.rejection_stage, 7);
  EXPECT_EQ(held.rejection_reason, "Alert suppressed (recent similar alert)");
  EXPECT_EQ(held.stages_passed, 6);
  EXPECT_EQ(held.stages.back().confidence, 0.0);

  // Another metric of the same component is a different key.
  AnomalyCandidate other = Passing();
  // The key includes the metric, so the same component with another metric alerts, and that alert
  // is recorded in turn.
  other.metric_name = "temperature";
  EXPECT_TRUE(pipeline.Process(other).alert_generated);

  clock.Advance(std::chrono::seconds(1));
  // At exactly 300 s after the first alert its key no longer suppresses.
  EXPECT_TRUE(pipeline.Process(Passing()).alert_generated);
}

TEST(AlertPipelineTest, PruningKeepsAnEntryOfExactlyTheWindowButItNoLongerSuppresses) {
  FakeClock clock;
  AlertPipeline pipeline(clock);
  AnomalyCandidate first = Passing();
  first.component_id = "first";
  AnomalyCandidate old = Passing();
  old.component_id = "old";
  ASSERT_TRUE(pipeline.Process(old).alert_generated);  // processed 1
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(pipeline.Process(first).alert_generated);  // processed 2

  AnomalyCandidate weak = Passing();
  weak.deviation_percent = 1.0;
  // Weak candidates are rejected at stage 1 and add no entries, but they count toward the 99
  // processed so far. No pruning has happened yet, so both entries remain.
  for (int i = 0; i < 97; ++i) pipeline.Process(weak);  // processed 99, no pruning
  EXPECT_EQ(AlertPipelineTestPeer::RecentAlertCount(pipeline), 2u);

  // 100th candidate reaches stage 7 when "old" is 301 s and "first" 300 s old.
  clock.Advance(std::chrono::seconds(300));
  AnomalyCandidate third = Passing();
  third.component_id = "third";
  // When the 100th candidate is processed, "old" at 301 s is pruned and "first" at exactly 300 s
  // is kept, so the list holds "first" and "third".
  ASSERT_TRUE(pipeline.Process(third).alert_generated);
  EXPECT_EQ(AlertPipelineTestPeer::RecentAlertCount(pipeline), 2u);  // first + third

  // The surviving entry no longer suppresses its key.
  EXPECT_TRUE(pipeline.Process(first).alert_generated);
}

TEST(AlertPipelineTest, WithoutDeduplicationNoKeyIsRecorded) {
  FakeClock clock;
  AlertPipelineConfig config;
  config.deduplication_enabled = false;
  AlertPipeline pipeline(clock, config);
  EXPECT_TRUE(pipeline.Process(Passing()).alert_generated);
  EXPECT_TRUE(pipeline.Process(Passing()).alert_generated);
  // With deduplication off, repeats alert every time and no key is stored.
  EXPECT_EQ(AlertPipelineTestPeer::RecentAlertCount(pipeline), 0u);
}

TEST(AlertPipelineTest, NumbersOutsideTheUsualRangeGiveDefinedResults) {
  FakeClock clock;
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::function<void(AnomalyCandidate&)> change;
    std::int32_t rejection_stage;
    bool alert;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"NaN deviation", [&](auto& c) { c.deviation_percent = nan; }, 1, false,
       "Insufficient deviation (0% deviation, z-score: 3.000000)"},
      {"huge deviation below the z-score", [&](auto& c) {
         // 1e300 also prints as 0 %, and it fails here because the z-score of 1.0 is below 1.5.
         c.deviation_percent = 1e300;
         c.z_score = 1.0;
       }, 1, false, "Insufficient deviation (0% deviation, z-score: 1.000000)"},
      {"infinite values pass", [&](auto& c) {
         // Infinite sizes pass every stage, including the negative infinite z-score and zero
         // models.
         c.deviation_percent = inf;
         c.z_score = -inf;
         c.current_value = inf;
         c.confidence = 1e300;
         c.models_total = 0;
       }, 1, true, ""},
      {"NaN confidence", [&](auto& c) { c.confidence = nan; }, 6, false,
       "Confidence too low (0%, need 50%)"},
      {"minus infinity confidence", [&](auto& c) { c.confidence = -inf; }, 6, false,
       "Confidence too low (0%, need 50%)"},
      {"confidence -1e15", [&](auto& c) {
         c.activity_state = IDLE;
         c.confidence = -1e15;
       }, 6, false, "Confidence too low (-1000000000000000%, need 60%)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    AlertPipeline pipeline(clock);
    AnomalyCandidate c = Passing();
    tc.change(c);
    const PipelineResult r = pipeline.Process(c);
    EXPECT_EQ(r.rejection_stage, tc.rejection_stage);
    EXPECT_EQ(r.alert_generated, tc.alert);
    EXPECT_EQ(r.rejection_reason, tc.reason);
  }
}

// The pipeline on a real database, as the engine binds it.
class AlertPipelineRowsTest : public ::testing::Test {
 protected:
  // Binds the pipeline to a schema-ready stack, as the engine does.
  void SetUp() override {
    ASSERT_TRUE(stack_.OpenWithSchema());
    pipeline_.SetDatabaseHandler(&stack_.handler);
  }

  Database::testing::Rows Rows() {
    // Rows are written through the write queue, so it is drained before reading.
    EXPECT_TRUE(stack_.Drain());
    return ManagerConnection(stack_.db).Query(
        "SELECT pipeline_id, timestamp, anomaly_id, stage1_deviation, stage2_correlation, "
        "stage3_context, stage4_temporal, stage5_ensemble, stage6_confidence, stage7_generated, "
        "total_stages_passed, rejection_stage, rejection_reason, final_confidence, "
        "processing_time_ms FROM che_alert_pipeline ORDER BY rowid");
  }

  DatabaseStack stack_;
  FakeClock clock_;
  // Declared after `clock_`, which it holds by reference, so it is built after the clock and
  // destroyed before it.
  AlertPipeline pipeline_{clock_};
};

TEST_F(AlertPipelineRowsTest, OneRowPerVerdictWithTheStageColumns) {
  CheLogCapture log;
  AnomalyCandidate weak = Passing();
  weak.deviation_percent = 12.7;
  weak.z_score = 1.2;
  weak.confidence = 10.0;
  AnomalyCandidate young = Passing();
  young.sustained_seconds = 5;
  young.confidence = 62.608;
  pipeline_.Process(weak);
  pipeline_.Process(young);
  pipeline_.Process(Passing());

  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  std::set<std::string> ids;
  for (const auto& row : rows) {
    // pipeline_id is 16 lower-case hex digits and differs for each row.
    EXPECT_TRUE(testing::IsLowerHex(row[0], 16)) << row[0];
    ids.insert(row[0]);
    // The timestamp comes from the fake clock's wall time, not the system clock.
    EXPECT_EQ(row[1], "1735689600");  // the pipeline clock's wall time
    EXPECT_EQ(row[2], "CHE_0123456789abcdef");
    EXPECT_EQ(row[14], "0");
  }
  EXPECT_EQ(ids.size(), 3u);

  using Columns = std::vector<std::string>;
  // The slice covers the stage columns through final_confidence and leaves out the id, timestamp,
  // anomaly id and processing time. Stages after the rejecting one are stored as 0.
  EXPECT_EQ(Columns(rows[0].begin() + 3, rows[0].end() - 1),
            (Columns{"0", "0", "0", "0", "0", "0", "0", "0", "1",
                     "Insufficient deviation (12% deviation, z-score: 1.200000)", "10.0"}));
  EXPECT_EQ(Columns(rows[1].begin() + 3, rows[1].end() - 1),
            (Columns{"1", "1", "1", "0", "0", "0", "0", "3", "4",
                     "Not sustained (only 5 seconds, need 10)", "62.608"}));
  EXPECT_EQ(Columns(rows[2].begin() + 3, rows[2].end() - 1),
            (Columns{"1", "1", "1", "1", "1", "1", "1", "7", "1", "", "70.0"}));

  // Ignored results log at TRACE, monitored ones at DEBUG and alerts at INFO.
  EXPECT_EQ(log.LevelOf("[CHE SAVE] (ignored) pipeline result: stages_passed=0, stage1=0, "
                        "stage2=0, rejection_stage=1"),
            LogLevel::TRACE);
  EXPECT_EQ(log.LevelOf("[CHE SAVE] (monitor) pipeline result: stages_passed=3, stage1=1, "
                        "stage2=1, rejection_stage=4"),
            LogLevel::DEBUG);
  EXPECT_EQ(log.LevelOf("[CHE SAVE] Saving pipeline result: stages_passed=7, stage1=1, "
                        "stage2=1, rejection_stage=1"),
            LogLevel::INFO);
}

TEST_F(AlertPipelineRowsTest, AMissingTableLosesTheRowOnlyAndTheQueueGoesOn) {
  // Without the table the insert fails, but Process still returns the full alert result.
  ASSERT_EQ(stack_.ExecOnWriter("DROP TABLE che_alert_pipeline"), "");
  AnomalyCandidate c = Passing();
  const PipelineResult r = pipeline_.Process(c);
  EXPECT_TRUE(r.alert_generated);
  EXPECT_EQ(r.stages_passed, 7);

  std::atomic<bool> later_write_ran{false};
  // A write queued after the failed insert still runs, so one failed row does not stop the queue.
  stack_.handler.QueueWriteOperation([&] { later_write_ran = true; }, "test");
  EXPECT_TRUE(stack_.Drain());
  EXPECT_TRUE(later_write_ran.load());
}

TEST(AlertPipelineTest, WithoutAHandlerTheResultIsStillReturned) {
  CheLogCapture log;
  FakeClock clock;
  AlertPipeline pipeline(clock);
  const PipelineResult r = pipeline.Process(Passing());
  EXPECT_TRUE(r.alert_generated);
  // Without a handler, Process warns at INFO level and never reaches the save log line.
  EXPECT_EQ(log.LevelOf("[CHE SAVE] WARNING: db_handler_ is null, cannot save!"), LogLevel::INFO);
  EXPECT_FALSE(log.Contains("Saving pipeline result"));
}

}  // namespace
}  // namespace Kestrune::CHE
