/*
 * Tests what the engine writes to its database and brings back on Initialize. This covers learning
 * progress, the daily clean-up and its retention rules, cloud counters, adaptive thresholds,
 * learned baselines and behavioral signatures. LearningDataTest opens a database stack with the
 * schema and builds engines on a fake clock. InitializedEngine runs Initialize against the stack's
 * handler, which performs the restore, while MakeEngine gives an unbound engine for direct saves
 * through the peer. Tests seed tables with raw SQL, build an engine, call stack_.Drain() where the
 * checks depend on the engine's database work, then compare peer accessors, log lines or queried
 * rows.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "Core/che/che_engine.h"
#include "Core/che/cloud_exchange_counters.h"
#include "Core/che/adaptive_threshold_manager.h"
#include "Core/che/learned_baseline_json.h"
#include "Core/che/sample_helpers.h"
#include "Core/shared-utils/config_manager.h"
#include "tests/Core/che/che_test_support.h"
#include "tests/Core/database/database_test_env.h"
#include "tests/support/fake_clock.h"
#include "tests/support/process_config.h"

namespace Kestrune::CHE {
namespace {

using Database::testing::DatabaseStack;
using Database::testing::ManagerConnection;
using Database::testing::Rows;
using testing::CheLogCapture;
using Peer = CHEEngineTestPeer;

class LearningDataTest : public ::testing::Test {
 protected:
  // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void and
  // a constructor cannot use them.
  LearningDataTest() { EXPECT_TRUE(stack_.OpenWithSchema()); }

  // No Initialize and no database here; tests that save directly bind the handler themselves with
  // BindDatabase.
  std::unique_ptr<CHEEngine> MakeEngine() {
    CHEEngine::Services services;
    services.clock = &clock_;
    return std::make_unique<CHEEngine>(std::move(services));
  }
  std::unique_ptr<CHEEngine> InitializedEngine() {
    auto engine = MakeEngine();
    EXPECT_TRUE(engine->Initialize(nullptr, &stack_.handler));
    return engine;
  }
  void Exec(const std::string& sql) { testing::ExecOn(stack_, sql); }
  Rows Query(const std::string& sql) { return testing::QueryDrained(stack_, sql); }

  kestrune::testing::FakeClock clock_;
  DatabaseStack stack_;
};

// The in-phase count is the total minus the phase's starting sample. Phase 1 starts at 500, so
// 1000 gives 500/2000, and phase 2 starts at 2500, so 3000 gives 500/5000 and 2600 gives 100.
// Between rows, the newest updated_at wins, and a tie goes to the higher phase.
TEST_F(LearningDataTest, TheRestoreBringsBackTheNewestProgressRow) {
  const struct {
    const char* name;
    std::vector<std::string> rows;  // (phase, samples, last LSTM sample, updated_at)
    std::int32_t phase;
    std::int64_t total;
    std::int64_t in_phase;
    std::int64_t last_training;
    std::vector<std::string> lines;
    std::vector<std::string> absent;
  } cases[] = {
      {"empty tables",
       {},
       0,
       0,
       0,
       0,
       {"[CHE] No previous learning data found - starting fresh"},
       {"Restored from database", "Last LSTM training"}},
      {"phase 2 without a training sample",
       {"(2, 3000, NULL, '2025-01-01 00:00:00')"},
       2,
       3000,
       500,
       0,
       {"[CHE] ??? Restored from database: Phase 2 with 3000 total samples (phase progress: "
        "500/5000)"},
       {"Last LSTM training", "No previous learning data"}},
      {"phase 1 with a training sample",
       {"(1, 1000, 420, '2025-01-01 00:00:00')"},
       1,
       1000,
       500,
       420,
       {"[CHE] ??? Restored from database: Phase 1 with 1000 total samples (phase progress: "
        "500/2000)",
        "[CHE] Last LSTM training was at sample: 420"},
       {}},
      {"two rows in the same second: the higher phase",
       {"(1, 2400, 5, '2025-01-01 00:00:00')", "(2, 2500, 7, '2025-01-01 00:00:00')"},
       2,
       2500,
       0,
       7,
       {},
       {}},
      {"the newer row over a higher phase",
       {"(3, 9000, 5, '2024-12-31 23:59:59')", "(2, 2600, 7, '2025-01-01 00:00:00')"},
       2,
       2600,
       100,
       7,
       {},
       {}},
      {"a phase beyond the table is ignored",
       {"(7, 90000, 5, '2025-01-01 00:00:00')"},
       0,
       0,
       0,
       0,
       {"[CHE] Ignoring stored learning progress with phase 7",
        "[CHE] No previous learning data found - starting fresh"},
       {"Restored from database"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM che_learning_progress");
    for (const auto& row : c.rows) {
      // Each row string ends with ")". substr drops that character so the two NOT-NULL columns can
      // be appended inside the parentheses, giving for example "(2, 3000, NULL, '…', 'stored',
      // 1)".
      Exec("INSERT INTO che_learning_progress (phase_number, samples_collected, "
           "last_lstm_training_sample, updated_at, phase_name, samples_required) VALUES " +
           row.substr(0, row.size() - 1) + ", 'stored', 1)");
    }
    CheLogCapture log;
    auto engine = InitializedEngine();
    EXPECT_EQ(Peer::Phase(*engine), c.phase);
    EXPECT_EQ(Peer::TotalSamples(*engine), c.total);
    EXPECT_EQ(Peer::PhaseSamples(*engine), c.in_phase);
    EXPECT_EQ(Peer::LastLstmTraining(*engine), c.last_training);
    for (const auto& line : c.lines) EXPECT_EQ(log.Count(line), 1u) << line;
    for (const auto& part : c.absent) EXPECT_FALSE(log.Contains(part)) << part;
    // A restore of progress alone leaves the pattern, signature and anomaly counts at zero.
    EXPECT_EQ(Peer::PatternsLoaded(*engine), 0);
    EXPECT_EQ(Peer::SignaturesLoaded(*engine), 0);
    EXPECT_EQ(Peer::AnomaliesDetected(*engine), 0);
    EXPECT_TRUE(log.Contains("[CHE] Engine initialized successfully with v2 enhancements"));
  }
}

// The clean-up runs when there is no state-history row or when the newest one is more than 86400
// seconds older than the clock's wall time. At exactly 86400 seconds it is skipped.
TEST_F(LearningDataTest, TheCleanUpRunsWhenTheNewestStateIsMoreThanADayOld) {
  // The present: the clean-up, which runs beside the rest of the restore,
  // then keeps these rows of one day ago.
  const std::int64_t today = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
  const struct {
    const char* name;
    std::int64_t now;      // fake wall seconds
    std::int64_t age;      // of the newest state-history row; < 0: no row
    bool runs;
  } cases[] = {
      {"no state history", today, -1, true},
      {"86400 s old", today, 86400, false},
      {"86401 s old", today, 86401, true},
      // Past 2^31 s the seconds no longer fit 32 bits.
      {"86400 s old after 2038", 4'000'000'000, 86400, false},
      {"86401 s old after 2038", 4'000'000'000, 86401, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM che_state_history");
    if (c.age >= 0) {
      Exec("INSERT INTO che_state_history (timestamp, detected_state, confidence) VALUES (" +
           std::to_string(c.now - c.age) + ", 'GAMING', 0.5)");
    }
    // The wall time is set before the engine is built, so the age is measured against c.now rather
    // than the real time.
    clock_.SetWall(std::chrono::system_clock::time_point(std::chrono::seconds(c.now)));
    CheLogCapture log;
    auto engine = InitializedEngine();
    ASSERT_TRUE(stack_.Drain());
    EXPECT_EQ(log.Count("[CHE] Running daily database cleanup..."), c.runs ? 1u : 0u);
    EXPECT_EQ(log.Count("[CHE] Database cleanup completed"), c.runs ? 1u : 0u);
    EXPECT_EQ(log.Count("[CHE] Skipping cleanup (ran recently)"), c.runs ? 0u : 1u);
    if (c.age >= 0) {
      // With a row present, the restore also reports the newest stored state.
      EXPECT_EQ(log.Count("[CHE] Last known state: GAMING"), 1u);
    }
  }
}

TEST_F(LearningDataTest, CloudCountersAndThresholdsComeBackAndTheThresholdSaveWritesThem) {
  Exec("INSERT OR REPLACE INTO che_cloud_stats (id, advice_success, advice_failure, "
       "advice_cache_hits, advice_total_ms, rollup_flushes, rollup_states, rollup_samples) "
       "VALUES (1, 7, 2, 3, 900, 4, 11, 120)");
  Exec("INSERT OR REPLACE INTO che_adaptive_thresholds (component_type, metric_name, "
       "system_state, warning_threshold, critical_threshold) VALUES ('CPU', 'utilization', "
       "'IDLE', 33, 66)");
  // The counters are process-wide, so they are reset first to make the restored values the only
  // source. last_success_ms is then set to show that the restore leaves the times alone.
  Peer::ResetCloudCounters();
  GetCloudExchangeCounters().last_success_ms = 5;

  auto engine = InitializedEngine();
  const CloudExchangeCounters& counters = GetCloudExchangeCounters();
  EXPECT_EQ(counters.advice_success, 7);
  EXPECT_EQ(counters.advice_failure, 2);
  EXPECT_EQ(counters.advice_cache_hits, 3);
  EXPECT_EQ(counters.advice_total_ms, 900);
  EXPECT_EQ(counters.rollup_flushes, 4);
  EXPECT_EQ(counters.rollup_states_total, 11);
  EXPECT_EQ(counters.rollup_samples_total, 120);
  EXPECT_EQ(counters.last_success_ms, 5);  // times are not stored; the restore leaves them

  AdaptiveThresholdManager& thresholds = Peer::Thresholds(*engine);
  // State index 0 reads the row stored under 'IDLE'.
  const ThresholdSet cpu = thresholds.GetThresholds("CPU", "utilization", 0);
  EXPECT_EQ(cpu.warning, 33);
  EXPECT_EQ(cpu.critical, 66);

  // An entry made in memory reaches the table only through the save.
  const std::string state = ThresholdStateName(3);
  (void)thresholds.GetThresholds("Disk", "temperature", 3);
  // The state name comes from ThresholdStateName so the query matches what the save writes.
  const std::string select =
      "SELECT warning_threshold, critical_threshold FROM che_adaptive_thresholds WHERE "
      "component_type = 'Disk' AND metric_name = 'temperature' AND system_state = '" + state + "'";
  EXPECT_TRUE(Query(select).empty());
  EXPECT_TRUE(Peer::RunOperation(*Peer::SaveManager(*engine), "SaveThresholds"));
  // The lookup of an unknown entry created it in memory with 75 and 90, and the save writes those
  // figures.
  EXPECT_EQ(Query(select), (Rows{{"75.0", "90.0"}}));
}

// Percentage is total samples over the phase's required count: 1500/2000 = 75.0% and then
// 1600/2000 = 80.0%. Both timestamps come from the fake clock.
TEST_F(LearningDataTest, ProgressSavesWriteOneRowPerPhase) {
  auto engine = MakeEngine();
  Peer::BindDatabase(*engine, &stack_.handler);
  CheLogCapture log;
  Peer::SetPhase(*engine, 1);
  Peer::SetTotalSamples(*engine, 1500);
  Peer::SaveLearningProgress(*engine);
  const std::string read =
      "SELECT phase_number, phase_name, samples_collected, samples_required, "
      "progress_percentage, started_at, updated_at, last_lstm_training_sample FROM "
      "che_learning_progress ORDER BY phase_number";
  // The percentage counts every sample, not only those of the phase.
  EXPECT_EQ(Query(read), (Rows{{"1", "Pattern Discovery", "1500", "2000", "75.0",
                                "2025-01-01 00:00:00", "2025-01-01 00:00:00", "0"}}));
  EXPECT_EQ(log.Count("[CHE] State saved (Phase 1, 1500 samples)"), 1u);
  EXPECT_EQ(log.LevelOf("[CHE] State saved (Phase 1, 1500 samples)"), LogLevel::DEBUG);

  // The second save rewrites the single phase-1 row, started_at included, instead of adding a row.
  clock_.Advance(std::chrono::seconds(90));
  Peer::SetTotalSamples(*engine, 1600);
  Peer::SaveLearningProgress(*engine);
  EXPECT_EQ(Query(read), (Rows{{"1", "Pattern Discovery", "1600", "2000", "80.0",
                                "2025-01-01 00:01:30", "2025-01-01 00:01:30", "0"}}));
}

// Each save writes machine_id "local", the state into context_hash and the key into
// component_type. The key with an apostrophe checks that such text is stored as given.
TEST_F(LearningDataTest, LearnedBaselineRowsCarryCountConfidenceAndFigures) {
  auto engine = MakeEngine();
  Peer::BindDatabase(*engine, &stack_.handler);
  const struct {
    std::string key;
    std::int32_t count;
    const char* confidence;
  } cases[] = {{"CPU:0:load", 100, "0.1"},
               {"CPU:0:temp", 1000, "1.0"},
               {"GPU:0:load", 1100, "0.9"},
               // Keys come from disk ids and adapter names.
               {"Network:it's eth0:rx", 200, "0.2"}};
  for (const auto& c : cases) {
    Peer::Baseline b;
    b.count = c.count;
    b.mean = 2.5;
    b.std_dev = 0.001;
    Peer::SaveBaseline(*engine, c.key, b, "GAMING");
  }
  const Rows rows = Query(
      "SELECT machine_id, context_hash, component_type, samples_collected, confidence_score, "
      "cpu_range_json FROM che_learned_baselines ORDER BY samples_collected");
  ASSERT_EQ(rows.size(), 4u);
  // The baselines' untouched min and max come out as ±1.79769e+308, the extremes of double printed
  // to six significant digits.
  const std::string json = R"({"mean":2.5,"std":0.001,"min":1.79769e+308,"max":-1.79769e+308})";
  const std::vector<std::vector<std::string>> expected{
      {"local", "GAMING", "CPU:0:load", "100", "0.1", json},
      {"local", "GAMING", "Network:it's eth0:rx", "200", "0.2", json},
      {"local", "GAMING", "CPU:0:temp", "1000", "1.0", json},
      {"local", "GAMING", "GPU:0:load", "1100", "0.9", json}};
  EXPECT_EQ(rows, expected);

  // The same state and key replace the row.
  Peer::Baseline b;
  b.count = 300;
  Peer::SaveBaseline(*engine, "CPU:0:load", b, "GAMING");
  EXPECT_EQ(Query("SELECT samples_collected FROM che_learned_baselines WHERE component_type = "
                  "'CPU:0:load'"),
            (Rows{{"300"}}));
}

// A state-specific baseline that learns across a restart ends where one
// that never stopped ends.
TEST_F(LearningDataTest, AStateSpecificBaselineLearnsOnAfterARestore) {
  // A mix of sine and step values gives the baseline a non-zero spread to compare.
  std::vector<double> values;
  for (int i = 0; i < 150; ++i) values.push_back(40.0 + std::sin(i * 0.7) * 9.0 + (i % 7));
  const std::string metric = "CPU_CPU0_temperature";

  // This engine is never initialised, so it learns all 150 values without a database.
  auto straight = MakeEngine();
  for (double v : values) Peer::UpdateContextualBaseline(*straight, metric, v, "GAMING");

  {
    auto first = InitializedEngine();
    for (int i = 0; i < 100; ++i) Peer::UpdateContextualBaseline(*first, metric, values[i], "GAMING");
    ASSERT_TRUE(stack_.Drain());
  }
  CheLogCapture log;
  auto second = InitializedEngine();
  EXPECT_EQ(log.Count("[CHE] Loaded 1 learned baselines from database"), 1u);
  // Right after the restore the state's baseline answers.
  const auto at_restore = second->GetContextualBaseline("CPU_CPU0", "temperature", "GAMING");
  EXPECT_EQ(at_restore.count, 100);
  EXPECT_NE(at_restore.mean, 0.0);
  for (int i = 100; i < 150; ++i) {
    Peer::UpdateContextualBaseline(*second, metric, values[i], "GAMING");
  }
  const auto a = Peer::FindContextualBaseline(*straight, metric + "_GAMING");
  const auto b = Peer::FindContextualBaseline(*second, metric + "_GAMING");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->count, a->count);
  // Figures go through JSON text written to about six significant digits, so a restored baseline
  // agrees only within a relative tolerance.
  EXPECT_NEAR(b->mean, a->mean, std::abs(a->mean) * 1e-5);
  EXPECT_NEAR(b->std_dev, a->std_dev, std::abs(a->std_dev) * 1e-5);
}

// What one engine learned and counted comes back in the next engine on the
// same database, read through the engine's own read paths.
TEST_F(LearningDataTest, ARestartKeepsPhaseCountersBaselinesThresholdsAndBuckets) {
  const std::string component = "CPU_Overall";
  const std::string metric = "utilization_percent";
  std::string state;  // the activity state the samples were learned in
  std::int64_t last_lstm = 0;
  {
    auto a = InitializedEngine();
    ASSERT_TRUE(a->Start());
    for (int i = 0; i < 1000; ++i) a->ProcessTelemetryBatch(testing::OneMetricBatch(50.0));
    // A thousand samples through the real network and detector take four
    // seconds under the sanitizers on a quiet machine, half a minute beside
    // one busy loop per core, and more when other tests run as well. What
    // must not happen is that the count stops short of the thousand.
    ASSERT_TRUE(testing::ReachesWithoutStalling([&] { return Peer::TotalSamples(*a); }, 1000));

    // State 0, warning 61.5, critical 72 over 150 samples, read back below.
    Peer::Thresholds(*a).UpdateThresholds("CPU", "temperature", 0, 61.5, 72, 150);
    Database::DbOperationsHandler::SeasonalBaselineRow bucket;
    bucket.component_type = "CPU";
    bucket.hour_of_day = 14;
    bucket.load_band = 2;
    bucket.mean_temp = 55.5;
    bucket.sample_count = 40;
    EXPECT_TRUE(stack_.handler.UpsertSeasonalBaseline(bucket).success);
    // Two advice exchanges, one successful cache hit of 120 ms and one failure of 80 ms, then one
    // rollup of 3 states and 45 samples. Restored, they give success 1, failure 1, hits 1 and an
    // average of (120 + 80) / 2 = 100 ms.
    EXPECT_TRUE(stack_.handler.UpsertCheCloudStatsIncrement(true, 120, true).success);
    EXPECT_TRUE(stack_.handler.UpsertCheCloudStatsIncrement(false, 80, false).success);
    EXPECT_TRUE(stack_.handler.UpsertCheRollupIncrement(3, 45).success);
    a->Stop();

    // Every tenth sample fed the baseline of the state the detector was in
    // (its first state, 8, until it switches): its 100th value, at the
    // 1000th sample, is the one saved.
    for (std::int32_t s = 0; s <= 8 && state.empty(); ++s) {
      const auto b = Peer::FindContextualBaseline(*a, component + "_" + metric + "_" +
                                                          CHEEngine::GetStateName(s));
      if (b && b->count == 100) state = CHEEngine::GetStateName(s);
    }
    ASSERT_FALSE(state.empty());
    last_lstm = Peer::LastLstmTraining(*a);
    EXPECT_GT(last_lstm, 0);
  }
  ASSERT_TRUE(stack_.Drain());
  // The counters are process-wide: only the restore may bring them back.
  Peer::ResetCloudCounters();

  CheLogCapture log;
  auto b = InitializedEngine();
  EXPECT_TRUE(log.Contains("Restored from database: Phase 1 with 1000 total samples (phase "
                           "progress: 500/2000)"));
  const CHEEngine::SystemStatus status = b->GetSystemStatus();
  EXPECT_EQ(status.phase_number, 1);
  EXPECT_EQ(status.phase_name, "Pattern Discovery");
  // Phase progress of 1000 total samples is 500 of 2000, so 0.25.
  EXPECT_DOUBLE_EQ(status.learning_progress, 500.0 / 2000.0);
  EXPECT_EQ(b->GetStatistics().total_samples_processed, 1000);
  EXPECT_EQ(Peer::LastLstmTraining(*b), last_lstm);

  const auto baseline = b->GetContextualBaseline(component, metric, state);
  EXPECT_EQ(baseline.count, 100);
  // Every sample was 50.0, so the restored mean is 50 and the spread is 0.
  EXPECT_DOUBLE_EQ(baseline.mean, 50.0);
  EXPECT_DOUBLE_EQ(baseline.std_dev, 0.0);

  const ThresholdSet threshold = Peer::Thresholds(*b).GetThresholds("CPU", "temperature", 0);
  EXPECT_EQ(threshold.warning, 61.5);
  EXPECT_EQ(threshold.critical, 72);
  EXPECT_EQ(threshold.samples, 150);

  const auto buckets = b->GetSeasonalSnapshot().buckets;
  const auto it = buckets.find(MakeSeasonalKey("CPU", 14, 2));
  ASSERT_NE(it, buckets.end());
  EXPECT_EQ(it->second.mean_temp, 55.5);
  EXPECT_EQ(it->second.sample_count, 40);

  const std::string cloud = b->GetCloudStatsJson();
  // The exchange times are not stored and stay 0.
  EXPECT_EQ(cloud.rfind("{\"advice_success\":1,\"advice_failure\":1,\"advice_cache_hits\":1,"
                        "\"advice_avg_ms\":100,\"cloud_ok\":false,\"last_success_ms\":0,"
                        "\"last_failure_ms\":0,\"conn_last_ok_ms\":0,\"conn_last_err_ms\":0,"
                        "\"rollup_flushes\":1,\"rollup_states_total\":3,"
                        "\"rollup_samples_total\":45,",
                        0),
            0u)
      << cloud;
}

// Baselines are restored under component_type + "_" + context_hash. A mean of "abc" and a mean
// that overflows to 1e999 are skipped with a warning, the NULL row is not restored, and only the
// last row loads.
TEST_F(LearningDataTest, UnreadableRowsAreSkippedAndTheRestIsRestored) {
  Exec(R"(INSERT INTO che_learned_baselines (machine_id, context_hash, component_type,
          samples_collected, cpu_range_json) VALUES
          ('local', 'IDLE', 'CPU:0:load', 50, '{"mean":abc,"std":1,"min":0,"max":2}'),
          ('local', 'IDLE', 'CPU:0:temp', 50, '{"mean":1e999,"std":1,"min":0,"max":2}'),
          ('local', 'IDLE', 'GPU:0:load', 50, NULL),
          ('local', 'IDLE', 'GPU:0:temp', 60, '{"mean":3.5,"std":2,"max":9}'))");
  Exec(R"(INSERT INTO che_behavioral_signatures (machine_id, process_name, avg_cpu_usage,
          avg_memory_mb, avg_io_mbps, trust_score, execution_count) VALUES
          ('local', 'editor', 12.5, 512, 3, 0.7, 40))");
  CheLogCapture log;
  auto engine = InitializedEngine();
  EXPECT_EQ(log.Count("[CHE] Skipping unreadable learned baseline: CPU:0:load_IDLE"), 1u);
  EXPECT_EQ(log.LevelOf("[CHE] Skipping unreadable learned baseline: CPU:0:load_IDLE"),
            LogLevel::WARN);
  EXPECT_EQ(log.Count("[CHE] Skipping unreadable learned baseline: CPU:0:temp_IDLE"), 1u);
  EXPECT_EQ(log.Count("[CHE] Loaded 1 learned baselines from database"), 1u);
  EXPECT_EQ(log.Count("[CHE] Loaded 1 behavioral signatures from database"), 1u);
  EXPECT_EQ(log.Count("[CHE] Engine initialized successfully with v2 enhancements"), 1u);
  EXPECT_FALSE(Peer::FindContextualBaseline(*engine, "CPU:0:load_IDLE"));
  EXPECT_FALSE(Peer::FindContextualBaseline(*engine, "GPU:0:load_IDLE"));

  const auto restored = Peer::FindContextualBaseline(*engine, "GPU:0:temp_IDLE");
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->mean, 3.5);
  EXPECT_EQ(restored->min, 0.0);  // no "min" in the row
  EXPECT_EQ(restored->max, 9.0);
  // The std of 2 gives variance 4, and m2 is variance × (count − 1) = 4 × 59 = 236.
  EXPECT_EQ(restored->variance, 4.0);
  EXPECT_EQ(restored->m2, 4.0 * 59);
  EXPECT_EQ(restored->count, 60);

  // The signature loads under "process_" + name. Its mean is avg_cpu_usage 12.5, std_dev is
  // avg_memory_mb / 100 = 5.12, min is avg_io_mbps 3, max is trust_score 0.7 and count is
  // execution_count 40.
  const auto signature = Peer::FindBaseline(*engine, "process_editor");
  ASSERT_TRUE(signature);
  EXPECT_EQ(signature->mean, 12.5);
  EXPECT_DOUBLE_EQ(signature->std_dev, 5.12);
  EXPECT_EQ(signature->min, 3.0);
  EXPECT_EQ(signature->max, 0.7);
  EXPECT_EQ(signature->count, 40);
  EXPECT_EQ(Peer::SignaturesLoaded(*engine), 1);
}

// Non-finite mean or std are written as 0. When parsing, a missing mean reads as 0 and text after
// a number is ignored ("4x" gives 4). An empty value, an overflow, nan or inf in any field makes
// the row unreadable. An empty string is readable with mean 0.
TEST(LearnedBaselineJsonTest, FiguresReadBackAsWritten) {
  const LearnedBaselineFigures figures{2.5, 0.001, 1.7976931348623157e308,
                                       -1.7976931348623157e308};
  EXPECT_EQ(FormatLearnedBaselineJson(figures),
            R"({"mean":2.5,"std":0.001,"min":1.79769e+308,"max":-1.79769e+308})");
  EXPECT_EQ(FormatLearnedBaselineJson({NAN, INFINITY, 1.0, 2.0}),
            R"({"mean":0,"std":0,"min":1,"max":2})");
  const struct {
    const char* json;
    bool readable;
    double mean;
  } cases[] = {{R"({"mean":2.5,"std":1})", true, 2.5},
               {R"({"mean": 7e-3})", true, 0.007},
               {R"({"mean":4x})", true, 4.0},
               {R"({"std":1})", true, 0.0},
               {R"({"mean":})", false, 0},
               {R"({"mean":1e999})", false, 0},
               {R"({"mean":1,"max":-1e999})", false, 0},
               {R"({"mean":nan})", false, 0},
               {R"({"mean":1,"std":inf})", false, 0},
               {"", true, 0.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto read = ParseLearnedBaselineJson(c.json);
    ASSERT_EQ(read.has_value(), c.readable);
    if (read) {
      EXPECT_EQ(read->mean, c.mean);
    }
  }
}

TEST_F(LearningDataTest, TheCleanUpRemovesOnlyRowsPastTheirRetention) {
  // SQLite's own 'now' decides what is past retention; the newest state row
  // of 29 days ago makes the clean-up due at the engine's now.
  clock_.SetWall(std::chrono::system_clock::now());
  // Rows are aged from SQLite's own current time, so the retention cut-offs do not depend on the
  // fake clock.
  const std::string now = "CAST(strftime('%s','now') AS INTEGER)";
  Exec("INSERT INTO che_state_history (timestamp, detected_state, confidence) VALUES (" + now +
       " - 31*86400, 'IDLE', 1), (" + now + " - 29*86400, 'IDLE', 1)");
  // Anomalies older than 90 days are removed unless their feedback is 'confirmed'; the 'ignored'
  // one goes as well.
  Exec("INSERT INTO che_anomaly_memory (anomaly_id, machine_id, timestamp, anomaly_vector, "
       "context_state, confidence_score, user_feedback) VALUES "
       "('old', 'local', " + now + " - 91*86400, '{}', 'IDLE', 1, NULL), "
       "('confirmed', 'local', " + now + " - 91*86400, '{}', 'IDLE', 1, 'confirmed'), "
       "('ignored', 'local', " + now + " - 91*86400, '{}', 'IDLE', 1, 'ignored'), "
       "('recent', 'local', " + now + " - 89*86400, '{}', 'IDLE', 1, NULL)");
  // 102 patterns with confidence i/100 and last_matched i. The clean-up keeps 100, and the two
  // dropped, p0 and p1, have both the lowest confidence and the oldest match.
  for (int i = 0; i < 102; ++i) {
    Exec("INSERT INTO che_temporal_patterns (pattern_id, pattern_type, confidence_score, "
         "last_matched) VALUES ('p" + std::to_string(i) + "', 'daily', " +
         std::to_string(i / 100.0) + ", " + std::to_string(i) + ")");
  }
  // Signatures older than 60 days are removed unless their trust is high: 'trusted' at 0.9 stays,
  // and 'stale' at 0.5 goes.
  Exec("INSERT INTO che_behavioral_signatures (signature_id, machine_id, process_name, "
       "trust_score, last_seen) VALUES "
       "('stale', 'local', 'a', 0.5, " + now + " - 61*86400), "
       "('trusted', 'local', 'b', 0.9, " + now + " - 61*86400), "
       "('fresh', 'local', 'c', 0.5, " + now + " - 59*86400)");
  // With the default retention, a pipeline row three hours old is removed and one an hour old is
  // kept.
  Exec("INSERT INTO che_alert_pipeline (anomaly_id, timestamp) VALUES ('old', " + now +
       " - 3*3600), ('new', " + now + " - 3600)");

  auto engine = InitializedEngine();
  ASSERT_TRUE(stack_.Drain());
  EXPECT_EQ(Query("SELECT COUNT(*) FROM che_state_history"), (Rows{{"1"}}));
  EXPECT_EQ(Query("SELECT anomaly_id FROM che_anomaly_memory ORDER BY anomaly_id"),
            (Rows{{"confirmed"}, {"recent"}}));
  EXPECT_EQ(Query("SELECT COUNT(*), MIN(pattern_id IN ('p0', 'p1')) FROM che_temporal_patterns"),
            (Rows{{"100", "0"}}));
  EXPECT_EQ(Query("SELECT signature_id FROM che_behavioral_signatures ORDER BY signature_id"),
            (Rows{{"fresh"}, {"trusted"}}));
  EXPECT_EQ(Query("SELECT anomaly_id FROM che_alert_pipeline"), (Rows{{"new"}}));
}

TEST_F(LearningDataTest, ARetentionOfZeroKeepsThePipelineRows) {
  // The setting is the process's: the defaults come back whatever happens.
  struct RestoreDefaults {
    // The destructor restores the defaults even when an ASSERT below ends the test early.
    ~RestoreDefaults() { EXPECT_TRUE(kestrune::testing::UseProcessConfig("")); }
  } restore_defaults;
  ASSERT_TRUE(kestrune::testing::UseProcessConfig(""));
  auto& config = ConfigManager::Instance();
  ASSERT_TRUE(config.WriteCanonicalConfig({{"DB_RETAIN_CHE_PIPELINE_HOURS", "0"}}));
  ASSERT_TRUE(config.Reload());
  ASSERT_EQ(config.GetSettings().retainChePipelineHours, 0);

  Exec("INSERT INTO che_alert_pipeline (anomaly_id, timestamp) VALUES ('old', "
       "CAST(strftime('%s','now') AS INTEGER) - 5*3600)");
  auto engine = InitializedEngine();
  ASSERT_TRUE(stack_.Drain());
  // A retention of zero turns off pruning of the pipeline, so the five-hour-old row survives
  // instead of every row going.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM che_alert_pipeline"), (Rows{{"1"}}));
}

}  // namespace
}  // namespace Kestrune::CHE
