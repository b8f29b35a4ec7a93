/*
 * Exercises the engine's save manager against a real schema-backed database. Each fixture builds a
 * CHEEngine on a fake clock, initialises it with the stack's handler and takes its AISaveManager
 * through the test peer. Tests run named save operations directly, build pattern statements and
 * execute them, or feed anomalies and baselines through the peer, and then read the tables back as
 * text rows. Other tests drive the save queue by hand, or advance the fake clock so that the save
 * thread and the auto-save fire.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Core/che/che_ai_paths.h"
#include "Core/che/che_engine.h"
#include "Core/che/save_statements.h"
#include "tests/Core/che/che_test_support.h"
#include "tests/Core/database/database_test_env.h"
#include "tests/support/fake_clock.h"

namespace Kestrune::CHE {
namespace {

using Database::testing::DatabaseStack;
using Database::testing::ManagerConnection;
using Database::testing::Rows;
using testing::CheLogCapture;
using testing::Eventually;
using Peer = CHEEngineTestPeer;

class SaveOperationsTest : public ::testing::Test {
 protected:
  // The clock goes into the engine's services before construction, so the timestamps written below
  // come from clock_. stack_ must open with the schema before Initialize receives its handler.
  SaveOperationsTest() {
    EXPECT_TRUE(stack_.OpenWithSchema());
    CHEEngine::Services services;
    services.clock = &clock_;
    engine_ = std::make_unique<CHEEngine>(std::move(services));
    EXPECT_TRUE(engine_->Initialize(nullptr, &stack_.handler));
    manager_ = Peer::SaveManager(*engine_);
  }
  // Destroys the engine while the database stack and fake clock it was given still exist. manager_
  // points into the engine and must not be used after this.
  ~SaveOperationsTest() override { engine_.reset(); }

  bool Run(std::string_view operation) { return Peer::RunOperation(*manager_, operation); }
  void Exec(const std::string& sql) { testing::ExecOn(stack_, sql); }
  Rows Query(const std::string& sql) { return testing::QueryDrained(stack_, sql); }
  // Runs built statements as the save manager's batch would, one by one.
  void RunStatements(const std::vector<BoundStatement>& statements) {
    // Each statement runs directly on the handler with its bound values, outside any batch
    // transaction, and a failure is reported with its SQL text.
    for (const auto& statement : statements) {
      EXPECT_TRUE(stack_.handler.ExecuteSQL(statement.sql, statement.values).success)
          << statement.sql;
    }
  }
  // Only count and mean are set; every other field keeps Peer::Baseline's defaults.
  static Peer::Baseline Baseline(std::int32_t count, double mean) {
    Peer::Baseline b;
    b.count = count;
    b.mean = mean;
    return b;
  }

  kestrune::testing::FakeClock clock_;
  DatabaseStack stack_;
  std::unique_ptr<CHEEngine> engine_;
  // Borrowed from engine_ and valid only while engine_ lives.
  AISaveManager* manager_ = nullptr;
};

TEST_F(SaveOperationsTest, EachOperationNamesWhatItLacks) {
  const char* const kNoEngineOrDb = "CHE engine or DB handler not initialized";
  const struct {
    const char* operation;
    const char* without_engine;
    const char* without_component;
  } rows[] = {
      {"SaveAIModels", "CHE engine not initialized", nullptr},
      {"SavePatterns", kNoEngineOrDb, "Pattern memory not initialized"},
      {"SaveBehavioralSignatures", kNoEngineOrDb, "Behavioral collector not initialized"},
      {"SaveBaselines", kNoEngineOrDb, nullptr},
      {"SaveThresholds", kNoEngineOrDb, "(unchanged)"},
      {"SaveLearningMetrics", kNoEngineOrDb, nullptr},
      {"SaveStateHistory", kNoEngineOrDb, nullptr},
      {"SaveAnomalies", kNoEngineOrDb, nullptr},
  };
  // Each of the two managers lacks one dependency. Without the engine every operation fails with
  // the row's text, and without the handler every operation but SaveAIModels reports the combined
  // text. The fixture's engine then loses three components, and rows with a component text check
  // the real manager's error. For SaveThresholds the expected "(unchanged)" means it fails without
  // touching the error text set just before.
  AISaveManager without_engine;
  without_engine.Initialize(nullptr, &stack_.handler);
  AISaveManager without_handler;
  without_handler.Initialize(engine_.get(), nullptr);
  Peer::RemovePatternMemory(*engine_);
  Peer::RemoveSignatureCollector(*engine_);
  Peer::RemoveThresholdManager(*engine_);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.operation);
    EXPECT_FALSE(Peer::RunOperation(without_engine, row.operation));
    EXPECT_EQ(Peer::LastError(without_engine), row.without_engine);
    if (std::string(row.operation) != "SaveAIModels") {
      EXPECT_FALSE(Peer::RunOperation(without_handler, row.operation));
      EXPECT_EQ(Peer::LastError(without_handler), kNoEngineOrDb);
    }
    if (row.without_component != nullptr) {
      Peer::SetLastError(*manager_, "(unchanged)");
      EXPECT_FALSE(Run(row.operation));
      EXPECT_EQ(Peer::LastError(*manager_), row.without_component);
    }
  }
}

TEST_F(SaveOperationsTest, PatternsFitTheTablesAndReplaceTheirRows) {
  // The three temporal patterns pin the type column: a day of week gives weekly, granularity 15
  // with hour 9 gives daily, and hour and day -1 give custom; a day of month gives monthly at the
  // end.
  TemporalPattern weekly;
  weekly.pattern_id = "weekday-9";
  weekly.hour_of_day = 9;
  weekly.day_of_week = 2;
  weekly.cpu = {10, 80, 35, 0, 4};
  weekly.memory = {1, 2, 1.5, 0, 4};
  weekly.disk_io = {0, 5.5, 1, 0, 4};
  weekly.network = {0.25, 3, 1, 0, 4};
  weekly.occurrence_count = 4;
  weekly.confidence_score = 0.75;
  weekly.created_at = 17'356'896'000'000'000;  // 2025-01-01 00:00:00
  weekly.last_matched = 17'356'932'000'000'000;
  TemporalPattern quarter = weekly;
  quarter.pattern_id = "quarter-hour";
  quarter.granularity = 15;
  quarter.day_of_week = -1;
  TemporalPattern high = weekly;
  high.pattern_id = "it's high";  // texts are bound, a quote stays
  high.hour_of_day = -1;
  high.day_of_week = -1;
  ActivityPattern build;
  build.pattern_id = "a1";
  build.activity_name = "build";
  build.peak_cpu = 97.5;
  build.typical_duration_seconds = 600;
  build.sample_count = 12;
  build.confidence_score = 0.5;
  build.user_labeled = true;
  build.first_seen = 17'356'896'000'000'000;
  build.last_seen = 17'356'896'000'000'000;
  ActivityPattern idle = build;
  idle.pattern_id = "a2";
  idle.activity_name = "idle";
  idle.user_labeled = false;

  // Three temporal and two activity patterns give five statements, one per row.
  const auto statements = BuildPatternStatements({weekly, quarter, high}, {build, idle});
  ASSERT_EQ(statements.size(), 5u);
  RunStatements(statements);
  RunStatements(statements);  // saving again replaces, adds nothing
  // CPU ranges keep their typical value, while disk and network ranges store only min and max. The
  // created and matched times come out divided by 10,000,000 into whole seconds. The second run
  // still leaves three rows, so each statement replaces its row.
  EXPECT_EQ(Query("SELECT pattern_id, pattern_type, hour_of_day, day_of_week, day_of_month, "
                  "typical_cpu_range, typical_disk_range, typical_network_range, "
                  "occurrence_count, confidence_score, created_at, last_matched FROM "
                  "che_temporal_patterns ORDER BY pattern_id"),
            (Rows{{"it's high", "custom", "-1", "-1", "-1", R"({"min":10,"max":80,"typical":35})",
                   R"({"min":0,"max":5.5})", R"({"min":0.25,"max":3})", "4", "0.75",
                   "1735689600", "1735693200"},
                  {"quarter-hour", "daily", "9", "-1", "-1",
                   R"({"min":10,"max":80,"typical":35})", R"({"min":0,"max":5.5})",
                   R"({"min":0.25,"max":3})", "4", "0.75", "1735689600", "1735693200"},
                  {"weekday-9", "weekly", "9", "2", "-1", R"({"min":10,"max":80,"typical":35})",
                   R"({"min":0,"max":5.5})", R"({"min":0.25,"max":3})", "4", "0.75",
                   "1735689600", "1735693200"}}));
  // Apart from id and name, only user_labeled differs between the activity rows, and it is stored
  // as 1 or 0.
  EXPECT_EQ(Query("SELECT pattern_id, activity_name, peak_cpu, typical_duration_seconds, "
                  "sample_count, user_labeled, first_seen FROM che_activity_patterns ORDER BY "
                  "pattern_id"),
            (Rows{{"a1", "build", "97.5", "600", "12", "1", "1735689600"},
                  {"a2", "idle", "97.5", "600", "12", "0", "1735689600"}}));

  TemporalPattern monthly = weekly;
  monthly.day_of_month = 3;
  EXPECT_STREQ(TemporalPatternType(monthly), "monthly");
}

TEST_F(SaveOperationsTest, WithoutPatternsNothingIsWrittenAndTheSaveSucceeds) {
  CheLogCapture log;
  Database::testing::LogCapture db_log(LogLevel::DEBUG);
  // With no patterns the operation still succeeds and logs zero counts, and the database log never
  // mentions SavePatterns.
  EXPECT_TRUE(Run("SavePatterns"));
  EXPECT_EQ(log.Count("[SAVE_MANAGER] Patterns saved: 0 temporal, 0 activity"), 1u);
  EXPECT_FALSE(db_log.Has("SavePatterns"));
}

TEST_F(SaveOperationsTest, AnomaliesKeepTheNewestHundredOnce) {
  CheLogCapture log;
  EXPECT_TRUE(Run("SaveAnomalies"));  // no records: no statement, no line
  EXPECT_FALSE(log.Contains("Anomalies saved"));

  // 250 anomalies are recorded one second apart. The save keeps only the newest 100, at 151
  // through 250 seconds after the start, and a second save leaves the count at 100.
  for (int i = 1; i <= 250; ++i) {
    clock_.Advance(std::chrono::seconds(1));
    Peer::RecordAnomaly(*engine_, "Disk:sda:read_rate", i, Baseline(10, 1.0), "IDLE");
  }
  EXPECT_TRUE(Run("SaveAnomalies"));
  EXPECT_EQ(log.Count("[SAVE_MANAGER] Anomalies saved: 100 records"), 1u);
  const Rows rows = Query(
      "SELECT COUNT(*), MIN(timestamp), MAX(timestamp), MIN(machine_id), MIN(context_state), "
      "MIN(primary_component), MIN(anomaly_type) FROM che_anomaly_memory");
  const std::string first = std::to_string(1735689600 + 151);
  const std::string last = std::to_string(1735689600 + 250);
  EXPECT_EQ(rows, (Rows{{"100", first, last, "local", "IDLE", "Disk", "Disk:sda:read_rate"}}));
  EXPECT_TRUE(Run("SaveAnomalies"));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM che_anomaly_memory"), (Rows{{"100"}}));
  // The newest row's cause text and its JSON vector carry the context state and the part of the
  // component key between the colons.
  const Rows vector = Query(
      "SELECT suspected_cause, json_extract(anomaly_vector, '$.context'), "
      "json_extract(anomaly_vector, '$.component_id') FROM che_anomaly_memory ORDER BY "
      "timestamp DESC LIMIT 1");
  EXPECT_EQ(vector, (Rows{{"Anomaly detected in Disk:sda:read_rate context: IDLE", "IDLE",
                           "sda"}}));
}

TEST_F(SaveOperationsTest, AnomalySeverityIsTwiceTheDeviationMultiple) {
  const struct {
    double value;
    double std_dev;
    std::int32_t severity;
  } rows[] = {{6.0, 2.0, 6}, {0.9, 1.0, 1}, {5.0, 0.0, 0}, {5.0, -1.0, 0}, {1e300, 1e-300, 0}};
  std::vector<std::int32_t> severities;
  // With mean 0, severity is twice value / std_dev, cut to an integer: 6/2 gives 6 and 0.9/1 gives
  // 1. A zero or negative std_dev gives 0, as does the overflowing 1e300 / 1e-300.
  for (const auto& row : rows) {
    Peer::Baseline b = Baseline(10, 0.0);
    b.std_dev = row.std_dev;
    Peer::RecordAnomaly(*engine_, "CPU:0:load", row.value, b, "IDLE");
    severities.push_back(engine_->GetRecentAnomalyRecords(1).at(0).severity);
  }
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(severities[i], rows[i].severity);
  }
  // All five records are kept, so asking for 30 returns five.
  EXPECT_EQ(engine_->GetRecentAnomalyRecords(30).size(), std::size(rows));
}

TEST_F(SaveOperationsTest, BaselinesAreSummedUpByComponentType) {
  // The CPU mean is the plain average of the two CPU keys, (10 + 30) / 2 = 20, with no weighting
  // by count. The zero-count memory key adds nothing. total_samples sums all five counts to 65,
  // the CPUX key included, and confidence averages over the four keys that hold samples.
  Peer::SetBaseline(*engine_, "CPU_CPU0_load", Baseline(5, 10.0));
  Peer::SetBaseline(*engine_, "CPU_CPU1_load", Baseline(20, 30.0));
  Peer::SetBaseline(*engine_, "Memory_RAM_used", Baseline(0, 99.0));  // holds no value
  Peer::SetBaseline(*engine_, "Disk_sda_busy", Baseline(20, 4.0));
  Peer::SetBaseline(*engine_, "CPUX_odd", Baseline(20, 1000.0));  // not a CPU key
  const auto summary = engine_->GetBaselineSummary();
  EXPECT_DOUBLE_EQ(summary.cpu_mean, 20.0);
  EXPECT_DOUBLE_EQ(summary.memory_mean, 0.0);
  EXPECT_DOUBLE_EQ(summary.disk_mean, 4.0);
  EXPECT_EQ(summary.total_samples, 65);
  EXPECT_DOUBLE_EQ(summary.confidence, (0.4 + 0.8 + 0.8 + 0.8) / 4);

  // The saved rows are summaries, not the five keys. They are four metric rows with fixed
  // deviations and confidence 0.7, and each carries the total of 65 samples and the clock's start
  // time.
  CheLogCapture log;
  EXPECT_TRUE(Run("SaveBaselines"));
  EXPECT_EQ(log.Count("[SAVE_MANAGER] Component baselines saved (5 components)"), 1u);
  EXPECT_EQ(Query("SELECT state_name, metric_name, baseline_value, std_deviation, samples_count, "
                  "confidence_score, last_updated FROM che_baselines ORDER BY metric_name"),
            (Rows{{"NORMAL", "cpu_usage", "20.0", "5.0", "65", "0.7", "1735689600"},
                  {"NORMAL", "disk_io_rate", "4.0", "10.0", "65", "0.7", "1735689600"},
                  {"NORMAL", "memory_usage", "0.0", "5.0", "65", "0.7", "1735689600"},
                  {"NORMAL", "network_usage", "0.0", "10.0", "65", "0.7", "1735689600"}}));
}

TEST_F(SaveOperationsTest, MetricsAndStateHistoryWriteOneRowEach) {
  // State 0 is saved as IDLE in the history row, and the metrics row carries the engine's own
  // processed-sample count.
  Peer::SetTotalSamples(*engine_, 1234);
  Peer::SetCurrentState(*engine_, 0);
  EXPECT_TRUE(Run("SaveLearningMetrics"));
  EXPECT_TRUE(Run("SaveStateHistory"));
  const auto statistics = engine_->GetStatistics();
  EXPECT_EQ(Query("SELECT timestamp, total_samples_processed, total_anomalies_detected FROM "
                  "che_learning_metrics"),
            (Rows{{"1735689600", std::to_string(statistics.total_samples_processed), "0"}}));
  EXPECT_EQ(Query("SELECT timestamp, detected_state FROM che_state_history"),
            (Rows{{"1735689600", "IDLE"}}));
}

TEST_F(SaveOperationsTest, ACheckpointRunsEveryOperationAndReportsTheLastFailure) {
  // With the baselines table dropped and the threshold manager removed, the checkpoint still runs
  // the later operations, state history and learning metrics included. It then returns false, logs
  // the last error at ERROR level, and skips the WAL checkpoint and optimise steps.
  ASSERT_EQ(stack_.ExecOnWriter("DROP TABLE che_baselines"), "");
  Peer::RemoveThresholdManager(*engine_);  // fails and leaves the last text
  CheLogCapture log;
  EXPECT_FALSE(Run("SaveFullCheckpoint"));
  EXPECT_TRUE(log.Contains("[SAVE_MANAGER] Full checkpoint failed: "));
  EXPECT_TRUE(log.Contains("no such table: che_baselines"));
  EXPECT_EQ(log.LevelOf(log.Lines().back()), LogLevel::ERROR);
  EXPECT_TRUE(log.Contains("[SAVE_MANAGER] Patterns saved: 0 temporal, 0 activity"));
  EXPECT_TRUE(log.Contains("[SAVE_MANAGER] State history saved"));
  EXPECT_FALSE(log.Contains("Executing WAL checkpoint"));
  EXPECT_FALSE(log.Contains("Optimizing database"));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM che_learning_metrics"), (Rows{{"1"}}));
}

TEST_F(SaveOperationsTest, AFailingStatementRollsItsBatchBackAndIsRetried) {
  Exec("CREATE TRIGGER refuse_disk BEFORE INSERT ON che_baselines WHEN "
       "NEW.metric_name = 'disk_io_rate' BEGIN SELECT RAISE(ABORT, 'disk rows refused'); END");
  // Without the save thread the request waits: run it here, batch by batch.
  manager_->Stop();
  manager_->RequestSave(SaveType::BASELINES, true);
  int runs = 0;
  while (true) {
    // Takes up to five queued items at a time and runs them. The trigger's abort rolls the batch
    // back and it is retried, giving four runs in all, with no baseline row left and the trigger's
    // message as the last error.
    auto batch = Peer::TakeBatch(*manager_, 5);
    if (batch.empty()) break;
    ++runs;
    Peer::RunBatch(*manager_, batch);
  }
  EXPECT_EQ(runs, 4);
  EXPECT_EQ(Peer::LastError(*manager_), "disk rows refused");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM che_baselines"), (Rows{{"0"}}));
}

TEST_F(SaveOperationsTest, ASaveInABatchRunsOnTheWriterWithoutWaitingForItself) {
  Peer::SetBaseline(*engine_, "CPU_CPU0_load", Baseline(5, 10.0));
  manager_->RequestSave(SaveType::BASELINES, true);
  // Waiting for itself would hold the writer for the statement's 10-s wait
  // and then fail; the row comes at once.
  EXPECT_TRUE(Eventually([&] {
    // A fresh connection polls until the four summary rows appear.
    ManagerConnection connection(stack_.db);
    return connection.Int("SELECT COUNT(*) FROM che_baselines") == 4;
  }));
}

TEST_F(SaveOperationsTest, OffTheWriterTheOutcomeIsTheRealOne) {
  // On the calling thread, outside any batch, a dropped table makes the operation return false
  // with the database's own message.
  EXPECT_TRUE(Run("SaveLearningMetrics"));
  ASSERT_EQ(stack_.ExecOnWriter("DROP TABLE che_learning_metrics"), "");
  EXPECT_FALSE(Run("SaveLearningMetrics"));
  EXPECT_EQ(Peer::LastError(*manager_), "no such table: che_learning_metrics");
}

TEST_F(SaveOperationsTest, AStoppedQueueFailsAtOnce) {
  auto port = std::make_shared<testing::FakeSavePort>();
  // A fake port that reports it is not running makes the operation fail before anything is queued.
  port->SetRunning(false);
  AISaveManager::Services services;
  services.clock = &clock_;
  services.port = port;
  AISaveManager manager(std::move(services));
  manager.Initialize(engine_.get(), &stack_.handler);
  EXPECT_FALSE(Peer::RunOperation(manager, "SaveLearningMetrics"));
  EXPECT_EQ(Peer::LastError(manager), "Database write queue not running");
  EXPECT_EQ(port->Queued(), 0u);
}

TEST_F(SaveOperationsTest, ModelSavesWriteTheNetworkAndFailHonestlyWhenItCannotBeWritten) {
  const std::filesystem::path file = GetCheAiFilePath("neural_network.dat");
  std::error_code ec;
  // Any leftover file is removed first, so the logged size is the one this run wrote.
  std::filesystem::remove_all(file, ec);
  {
    // The untrained LSTM is skipped; the network is written.
    CheLogCapture log;
    EXPECT_TRUE(Run("SaveAIModels"));
    EXPECT_EQ(log.Count("[SAVE_MANAGER] Neural network saved: " +
                        std::to_string(std::filesystem::file_size(file)) + " bytes"),
              1u);
    EXPECT_FALSE(log.Contains("LSTM model saved"));
  }
  {
    // A folder where the file belongs cannot be replaced.
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    CheLogCapture log;
    EXPECT_FALSE(Run("SaveAIModels"));
    EXPECT_EQ(Peer::LastError(*manager_), "Failed to save neural network");
    EXPECT_FALSE(log.Contains("model saved"));
  }
  // Removes the directory left by the second case.
  std::filesystem::remove_all(file, ec);
}

TEST_F(SaveOperationsTest, TheAutoSaveWritesLearningMetricsAfterItsInterval) {
  CheLogCapture log;
  // The save thread and the auto-save enabler wait on the fake clock.
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  clock_.Advance(std::chrono::seconds(61));  // the start-up hold ends
  ASSERT_TRUE(Eventually([&] { return log.Contains("Auto-save enabled after startup delay"); }));
  // 300 seconds after the start-up hold ends, the auto-save fires and writes one learning-metrics
  // row.
  clock_.Advance(std::chrono::seconds(300));
  ASSERT_TRUE(Eventually([&] { return log.Contains("[SAVE_MANAGER] Auto-save triggered"); }));
  EXPECT_TRUE(Eventually([&] {
    ManagerConnection connection(stack_.db);
    return connection.Int("SELECT COUNT(*) FROM che_learning_metrics") == 1;
  }));
}

}  // namespace
}  // namespace Kestrune::CHE
