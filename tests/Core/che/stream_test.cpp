// Synthetic telemetry streams through the engine's per-record path, on the
// test thread, with the fake clock moving 5 s per batch: what the running
// service's engine makes of a slowly filling memory and of a runaway CPU.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Core/che/che_engine.h"
#include "Core/che/number_text.h"
#include "tests/Core/che/che_test_support.h"
#include "tests/Core/database/database_test_env.h"
#include "tests/support/fake_clock.h"

namespace Kestrune::CHE {
namespace {

using Peer = CHEEngineTestPeer;
using Database::testing::DatabaseStack;
using Database::testing::ManagerConnection;
using Database::testing::Rows;

// Feed advances the fake clock by this after every batch, so 720 batches make one simulated hour;
// the loop bounds such as 2 * 720 and 3 * 720 depend on that.
constexpr auto kBatchPeriod = std::chrono::seconds(5);

// The readings of one five-second batch.
struct Reading {
  // The defaults are the quiet baseline of each batch; each test overwrites only the fields it
  // varies and keeps the rest from one batch to the next.
  double cpu = 25.0;
  double cpu_temp = 50.0;
  double gpu = 4.0;
  double gpu_temp = 38.0;
  double memory = 50.0;
  double disk_read = 5.0;
  double download = 2.0;
};

// The engine on a fake clock, bound to a database of its own, fed batches
// in the collector's order (or with the CPU load record last).
class StreamTest : public ::testing::Test {
 protected:
  // The schema is opened before the engine is built. score_source becomes the engine's
  // lstm_score_source and is null unless a test passes one. Every PotentialAnomaly the engine
  // reports is appended to found_. The journal takes a reference to the engine, so it is created
  // after engine_, and the alert database is bound last.
  void MakeEngine(std::function<double(const StateMetrics&)> score_source = nullptr) {
    ASSERT_TRUE(stack_.OpenWithSchema());
    CHEEngine::Services services;
    services.clock = &clock_;
    services.lstm_score_source = std::move(score_source);
    services.observe_potential_anomaly = [this](const CHEEngine::PotentialAnomaly& a) {
      found_.push_back(a);  // the test thread is the only producer
    };
    engine_ = std::make_unique<CHEEngine>(std::move(services));
    journal_ = std::make_unique<testing::ProposalJournal>(*engine_);
    Peer::BindAlertDatabase(*engine_, &stack_.handler);
  }

  // The records always come in the same order. With cpu_load_last the CPU utilization record moves
  // from the front to the very end, so the batch closes on it instead of on the last process's
  // pid. Several values are derived from the reading: with cpu 25 the power is 15 + 25 / 5 = 20,
  // and with memory 50 the available and committed MB are both 16384 * 50 / 100 = 8192.
  std::vector<CHEEngine::TelemetryBatch::Metric> Records(const Reading& r, bool cpu_load_last) {
    std::vector<CHEEngine::TelemetryBatch::Metric> m;
    const auto add = [&](const std::string& type, const std::string& id, const std::string& metric,
                         double value) { m.push_back({type, id, metric, value}); };
    if (!cpu_load_last) add("CPU", "Overall", "utilization_percent", r.cpu);
    add("CPU", "Overall", "temperature", r.cpu_temp);
    add("CPU", "Overall", "frequency", 3.2);
    add("CPU", "Overall", "power", 15 + r.cpu / 5);
    // Each core draws one noise value from rng_, which Between also draws from. Every batch
    // therefore uses four draws here, and reordering any draw changes every later random value of
    // the run.
    for (int core = 0; core < 4; ++core) {
      add("CPU", "Core" + std::to_string(core), "usage", r.cpu + noise_(rng_));
    }
    add("GPU", "GPU0", "load_percent", r.gpu);
    add("GPU", "GPU0", "temperature", r.gpu_temp);
    add("GPU", "GPU0", "memory_used", 512);
    add("GPU", "GPU0", "clock_speed", 300);
    add("GPU", "GPU0", "power", 8);
    add("Memory", "RAM", "utilization_percent", r.memory);
    add("Memory", "RAM", "available_mb", 16384 * (100 - r.memory) / 100);
    add("Memory", "RAM", "committed_mb", 16384 * r.memory / 100);
    add("Memory", "RAM", "cached_mb", 2048);
    add("Disk", "DISK0", "usage_percent", 40);
    add("Disk", "DISK0", "read_speed", r.disk_read);
    add("Disk", "DISK0", "write_speed", r.disk_read / 2);
    add("Disk", "DISK0", "io_throughput", r.disk_read * 1.5);
    add("Disk", "DISK0", "temperature", 35);
    add("Network", "eth0", "throughput_mbps", r.download * 1.2);
    add("Network", "eth0", "upload_mbps", r.download / 5);
    add("Network", "eth0", "download_mbps", r.download);
    add("Network", "eth0", "latency_ms", 12);
    // The pids are 1200, 1201 and 1202 for editor, shell and indexer. Indexer's pid is the closing
    // record of the batch unless cpu_load_last is set.
    int pid = 1200;
    for (const char* name : {"editor", "shell", "indexer"}) {
      add("Process", name, "cpu_percent", 1.0);
      add("Process", name, "memory_mb", 300);
      add("Process", name, "pid", pid++);
    }
    if (cpu_load_last) add("CPU", "Overall", "utilization_percent", r.cpu);
    return m;
  }

  // One batch at the clock's present time, then five seconds on.
  void Feed(const Reading& r, bool cpu_load_last = false) {
    // batch_ is incremented before the loop, so the first batch is number 1. Only the final record
    // gets last_in_batch. Records go one by one through ProcessSample on the test thread, and the
    // clock moves only after the whole batch, so every record of a batch is seen at the same time.
    const auto records = Records(r, cpu_load_last);
    ++batch_;
    for (std::size_t i = 0; i < records.size(); ++i) {
      CHEEngine::TelemetryData data;
      data.component_type = records[i].component_type;
      data.component_id = records[i].component_id;
      data.metric_name = records[i].metric_name;
      data.value = records[i].value;
      data.batch_number = batch_;
      data.last_in_batch = i + 1 == records.size();
      Peer::ProcessSample(*engine_, data);
    }
    clock_.Advance(kBatchPeriod);
  }

  // A value in [low, high] from the seeded stream.
  double Between(double low, double high) {
    // A fresh distribution is built on each call, but the draws come from the shared seeded rng_.
    return std::uniform_real_distribution<double>(low, high)(rng_);
  }

  // The stack is drained before the query so that the engine's rows are in the table. Rows come
  // back in insertion order, and the columns are indexed 0 to 3 in the order selected: stages
  // passed, rejection stage, reason, generated flag.
  Rows PipelineRows() {
    EXPECT_TRUE(stack_.Drain());
    return ManagerConnection(stack_.db).Query(
        "SELECT total_stages_passed, rejection_stage, rejection_reason, stage7_generated "
        "FROM che_alert_pipeline ORDER BY rowid");
  }

  // Keeps only the journaled events of the given kind, in their journal order.
  std::vector<ProposedEvent> Proposals(const std::string& kind) {
    std::vector<ProposedEvent> found;
    for (const auto& e : journal_->Events()) {
      if (e.kind == kind) found.push_back(e);
    }
    return found;
  }

  void RunMemoryRamp(const std::function<void(const Reading&)>& feed_ramp);

  DatabaseStack stack_;
  kestrune::testing::FakeClock clock_;
  std::unique_ptr<CHEEngine> engine_;
  std::unique_ptr<testing::ProposalJournal> journal_;
  // The fixed seed makes every run feed the same random readings, so the counts the tests assert
  // repeat from run to run.
  std::mt19937 rng_{20250101};
  std::uniform_real_distribution<double> noise_{-1.0, 1.0};
  std::int32_t batch_ = 0;
  std::vector<CHEEngine::PotentialAnomaly> found_;
};

// Two hours at 45-55 %, then a ramp from 50 % by 0.125 points a sample to
// 95 %. `feed_ramp` feeds one batch of the ramp. The memory check fires
// once a minute while 70 <= v <= 90: below 85 % the pipeline finds too
// little deviation, from 85 % on too few signals.
void StreamTest::RunMemoryRamp(const std::function<void(const Reading&)>& feed_ramp) {
  // The capture starts before the baseline, so the counts below cover the whole run.
  testing::CheLogCapture log;
  Reading r;
  // 2 * 720 batches at 5 s each make the two-hour baseline.
  for (int i = 0; i < 2 * 720; ++i) {
    r.memory = Between(45, 55);
    r.cpu = Between(20, 30);
    Feed(r);
  }
  std::vector<double> checked;  // the values the memory check fires on
  double last_fired_at = -1e9;
  // k runs from 0 to 360 (50 + 0.125 * 360 = 95), which gives 361 ramp batches.
  for (int k = 0; 50 + 0.125 * k <= 95; ++k) {
    r.memory = 50 + 0.125 * k;
    r.cpu = Between(20, 30);
    const double t = 5.0 * k;
    // This models the check the engine is expected to make: it fires in the band 70..90 and at
    // least 60 s after the last firing. The first firing is at k = 160 (v = 70, t = 800). After
    // that it fires every 12 samples, which adds 1.5 points each time: 70, 71.5, ..., 89.5. The
    // next value, 91, is out of the band, which gives 14 firings.
    if (r.memory >= 70 && r.memory <= 90 && t - last_fired_at >= 60) {
      checked.push_back(r.memory);
      last_fired_at = t;
    }
    feed_ramp(r);
  }
  ASSERT_EQ(checked.size(), 14u);

  const Rows rows = PipelineRows();
  ASSERT_EQ(rows.size(), checked.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const double v = checked[i];
    SCOPED_TRACE(v);
    // As a worked case, v = 76 gives a score of 0.15, a deviation text of IntegerText(15) and a
    // z-score of FixedText(0.6). At v = 85 the z-score reaches 1.5.
    const double score = (v - 70) / 40;
    std::string reason;
    std::string passed;
    // Ten values (70 to 83.5) fail at the deviation stage. The four from 85 on (85, 86.5, 88,
    // 89.5) pass it and fail on correlation. The rejection_stage column is one higher than the
    // stage number in the log line.
    if (v < 85) {
      reason = "Insufficient deviation (" + IntegerText(score * 100) +
               "% deviation, z-score: " + FixedText(score * 4) + ")";
      passed = "0";
    } else {
      reason = "Insufficient correlation (only 1 correlated signals, need 2)";
      passed = "1";
    }
    EXPECT_EQ(rows[i][0], passed);
    EXPECT_EQ(rows[i][1], v < 85 ? "1" : "2");
    EXPECT_EQ(rows[i][2], reason);
    // Each rejection must be logged exactly once. The description uses IntegerText of the memory
    // value.
    EXPECT_EQ(log.Count("[CHE v2 FILTER] Anomaly 'Memory usage elevated: " + IntegerText(v) +
                        "% utilization' rejected at stage " + passed + ": " + reason),
              1u);
  }
  // None of the 14 rejected checks may turn into a che_anomaly proposal.
  EXPECT_TRUE(Proposals("che_anomaly").empty());
}

TEST_F(StreamTest, AMemoryRampIsCheckedOnceAMinuteBetweenSeventyAndNinety) {
  MakeEngine();
  RunMemoryRamp([this](const Reading& r) { Feed(r); });
}

// The same ramp through the running engine: the batches go through
// ProcessTelemetryBatch and the worker, and the clock moves on once the
// worker has taken the whole batch and closed its sample (the memory
// record comes before the closing one, so its check has run by then).
TEST_F(StreamTest, TheMemoryRampGivesTheSameRowsThroughTheWorker) {
  MakeEngine();
  bool started = false;
  RunMemoryRamp([&](const Reading& r) {
    if (!started) {
      // The engine starts only with the first ramp batch. The two-hour baseline therefore still
      // goes through Feed's direct path, and only the ramp goes through the worker.
      ASSERT_TRUE(engine_->Start());
      started = true;
    }
    // This is the sample count expected once the worker has closed this batch.
    const std::int64_t closed = Peer::TotalSamples(*engine_) + 1;
    CHEEngine::TelemetryBatch batch;
    batch.metrics = Records(r, false);
    batch.timestamp = 1;
    engine_->ProcessTelemetryBatch(batch);
    // The test waits for an empty queue and the closed sample before moving the clock. If the
    // clock moved earlier, the worker could handle the records at a later time, which would shift
    // the once-a-minute memory checks and the rows.
    ASSERT_TRUE(testing::Eventually([&] {
      return Peer::QueuedSamples(*engine_) == 0 && Peer::TotalSamples(*engine_) == closed;
    }));
    clock_.Advance(kBatchPeriod);
  });
  engine_->Stop();
}

TEST_F(StreamTest, ARunawayCpuClosingItsBatchGoesThroughTheWholeChain) {
  // The score source returns 50 only while the CPU usage is above 90, so only the 97 % stretch
  // scores high.
  MakeEngine([](const StateMetrics& m) { return m.cpu_usage > 90 ? 50.0 : 2.0; });
  Reading r;
  // The CPU load record closes every batch here, so the check that runs at the end of a batch sees
  // the CPU record.
  for (int i = 0; i < 3 * 720; ++i) {  // three hours at 20-30 %
    r.cpu = Between(20, 30);
    r.memory = Between(45, 55);
    Feed(r, true);
  }
  ASSERT_TRUE(stack_.Drain());
  // Counting the rows before the spike lets the slice below keep only the 180 rows of the spike.
  const std::size_t rows_before = PipelineRows().size();
  testing::CheLogCapture log;
  r.cpu = 97;
  for (int i = 0; i < 180; ++i) {  // 15 minutes at 97 %
    r.memory = Between(45, 55);
    Feed(r, true);
  }

  const Rows all = PipelineRows();
  const Rows rows(all.begin() + static_cast<std::ptrdiff_t>(rows_before), all.end());
  ASSERT_EQ(rows.size(), 180u);
  // At 5 s per batch, the first two spike rows have been sustained for 0 s and 5 s, which is short
  // of the 10 s needed. The third row reaches 10 s and goes further.
  EXPECT_EQ(rows[0][2], "Not sustained (only 0 seconds, need 10)");
  EXPECT_EQ(rows[1][2], "Not sustained (only 5 seconds, need 10)");
  for (std::size_t i = 2; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    // Alerts come 60 batches (300 s) apart, at i = 2, 62 and 122. Every sustained row in between
    // passes six stages and is suppressed as similar.
    const bool alert = i == 2 || i == 62 || i == 122;
    EXPECT_EQ(rows[i][3], alert ? "1" : "0");
    EXPECT_EQ(rows[i][0], alert ? "7" : "6");
    if (!alert) {
      EXPECT_EQ(rows[i][2], "Alert suppressed (recent similar alert)");
    }
  }

  const auto proposals = Proposals("che_anomaly");
  ASSERT_EQ(proposals.size(), 3u);
  for (const auto& e : proposals) {
    EXPECT_EQ(e.component, "CPU");
    EXPECT_EQ(e.component_id, "Overall");
    EXPECT_EQ(e.metric, "utilization_percent");
    // Each proposal carries the same fixed value and severity, whatever the CPU reading was.
    EXPECT_EQ(e.value, 0.5);
    EXPECT_EQ(e.severity, 0);
    EXPECT_EQ(e.source, "CHE");
    ASSERT_FALSE(e.reasons.empty());
    EXPECT_EQ(e.reasons.back(), "cpu_high");
  }
  // The engine's own count of built anomalies must equal the three generated rows.
  EXPECT_EQ(Peer::AnomaliesDetected(*engine_), 3);
}

TEST_F(StreamTest, ARunawayCpuInTheFeedsOrderStopsAtTheSecondStage) {
  MakeEngine([](const StateMetrics& m) { return m.cpu_usage > 90 ? 50.0 : 2.0; });
  Reading r;
  for (int i = 0; i < 3 * 720; ++i) {
    r.cpu = Between(20, 30);
    r.memory = Between(45, 55);
    // In the feed's order the batch closes on indexer's pid record, not on the CPU load.
    Feed(r);
  }
  ASSERT_TRUE(stack_.Drain());
  const std::size_t rows_before = PipelineRows().size();
  testing::CheLogCapture log;
  r.cpu = 97;
  for (int i = 0; i < 180; ++i) {
    r.memory = Between(45, 55);
    Feed(r);
  }
  // The pattern check describes the batch's closing record, the last
  // process's "pid", which carries one signal.
  const Rows all = PipelineRows();
  const Rows rows(all.begin() + static_cast<std::ptrdiff_t>(rows_before), all.end());
  // Each spike batch leaves one row, and all 180 stop at the correlation stage.
  ASSERT_EQ(rows.size(), 180u);
  for (const auto& row : rows) {
    EXPECT_EQ(row[0], "1");
    EXPECT_EQ(row[1], "2");
    EXPECT_EQ(row[2], "Insufficient correlation (only 1 correlated signals, need 2)");
  }
  // Each spike batch logs this rejection once, for 180 lines in all.
  EXPECT_EQ(log.Count("[CHE v2 FILTER] Anomaly 'indexer: abnormal behavior pattern for indexer' "
                      "rejected at stage 1: Insufficient correlation (only 1 correlated signals, "
                      "need 2)"),
            180u);
  EXPECT_TRUE(Proposals("che_anomaly").empty());
}

TEST_F(StreamTest, ATemperatureClimbAtUnchangedLoadIsCheckedAndProposedAsDegradation) {
  MakeEngine();
  testing::CheLogCapture log;
  Reading r;
  r.cpu = 30;
  // 30 * 60 = 1800 batches of 5 s make the 2.5 hours at an unchanged 30 % load.
  for (int i = 0; i < 30 * 60; ++i) {  // 2.5 h at 50 °C
    r.cpu_temp = 50;
    r.memory = Between(45, 55);
    Feed(r);
  }
  // i runs from 1 to 300. Below 60 the temperature climbs linearly (i = 30 gives 61 °C). From 60
  // on it stays at 72 °C for the remaining 241 batches.
  for (int i = 1; i <= 60 + 240; ++i) {  // to 72 °C within 5 minutes, then held
    r.cpu_temp = i < 60 ? 50 + 22.0 * i / 60 : 72;
    r.memory = Between(45, 55);
    Feed(r);
  }

  std::vector<CHEEngine::PotentialAnomaly> thermal;
  for (const auto& a : found_) {
    // Only anomalies reported by the thermal check are examined; other sources are ignored.
    if (a.source == "Thermal") thermal.push_back(a);
  }
  ASSERT_FALSE(thermal.empty());
  int deviation_rejects = 0;
  int correlation_rejects = 0;
  for (std::size_t i = 0; i < thermal.size(); ++i) {
    const auto& a = thermal[i];
    SCOPED_TRACE(a.description);
    if (i > 0) {
      // Successive thermal checks must be at least 60 apart, in the units of the anomaly
      // timestamps.
      EXPECT_GE(a.timestamp - thermal[i - 1].timestamp, 60);
    }
    const std::string head = "[CHE v2 FILTER] Anomaly '" + a.description + "' rejected at stage ";
    // A z-score of score * 4 splits the rejections in the same way as the memory ramp. From 1.5
    // (score 0.375) the anomaly passes the deviation stage and fails on correlation. Below that it
    // fails on deviation.
    if (a.score * 4 >= 1.5) {
      ++correlation_rejects;
      EXPECT_GE(log.Count(head + "1: Insufficient correlation (only 1 correlated signals, need 2)"),
                1u);
    } else {
      ++deviation_rejects;
      EXPECT_GE(log.Count(head + "0: Insufficient deviation (" + IntegerText(a.score * 100) +
                          "% deviation, z-score: " + FixedText(a.score * 4) + ")"),
                1u);
    }
  }
  // The climb must produce both kinds of rejection, not only one.
  EXPECT_GT(deviation_rejects, 0);
  EXPECT_GT(correlation_rejects, 0);
  EXPECT_TRUE(Proposals("che_anomaly").empty());

  const auto degradation = Proposals("degradation");
  ASSERT_FALSE(degradation.empty());
  bool severe = false;
  for (const auto& e : degradation) {
    EXPECT_EQ(e.component, "CPU");
    EXPECT_EQ(e.component_id, "CPU0");
    EXPECT_EQ(e.metric, "same_load_hotter");
    EXPECT_EQ(e.title, "CPU runs hotter at same load");
    // Severity is 2 when the value is above 15, and 1 otherwise.
    EXPECT_EQ(e.severity, e.value > 15 ? 2 : 1);
    severe = severe || e.severity == 2;
  }
  // At least one degradation proposal must be severe.
  EXPECT_TRUE(severe);
}

// A whole ordinary day: nothing in it is worth a proposal.
TEST_F(StreamTest, AQuietDayRaisesNoProposal) {
  MakeEngine();
  // The wall-clock time is only reported in the note below and is never asserted.
  const auto started = std::chrono::steady_clock::now();
  constexpr double kPi = 3.14159265358979;
  constexpr int kBatchesPerHour = 720;
  std::vector<double> loads;  // for the temperature's 30-s lag
  Reading r;
  // 24 * 720 = 17280 batches make one simulated day.
  for (int i = 0; i < 24 * kBatchesPerHour; ++i) {
    const double hour = i / static_cast<double>(kBatchesPerHour);
    // Night 3-8 %, day 15-35 %, with half-hour ramps between them.
    double day = 0.0;
    // The day weight ramps from 0 to 1 between 7:00 and 7:30, is 1 until 21:30, and falls back to
    // 0 by 22:00.
    if (hour >= 7.0 && hour < 7.5) day = (hour - 7.0) / 0.5;
    if (hour >= 7.5 && hour < 21.5) day = 1.0;
    if (hour >= 21.5 && hour < 22.0) day = (22.0 - hour) / 0.5;
    // Both loads follow a three-hour sine: night 4 to 7 %, day 19 to 31 %, before the ±3 % noise.
    const double night_load = 5.5 + 1.5 * std::sin(2 * kPi * hour / 3);
    const double day_load = 25 + 6 * std::sin(2 * kPi * hour / 3);
    const double base = night_load + day * (day_load - night_load);
    r.cpu = base + Between(-3, 3);
    // The exact 0 and 1 weights pick the night band and the day band. Any weight in between is a
    // ramp and gets the wide band.
    if (day == 0.0) {
      r.cpu = std::clamp(r.cpu, 3.0, 8.0);
    } else if (day == 1.0) {
      r.cpu = std::clamp(r.cpu, 15.0, 35.0);
    } else {
      r.cpu = std::clamp(r.cpu, 3.0, 35.0);
    }
    loads.push_back(r.cpu);
    // loads.size() - 7 is the load six batches (30 s) before the newest one. The first six batches
    // use the first load.
    const double lagged = loads[loads.size() > 6 ? loads.size() - 7 : 0];
    // A lagged load of 25 % gives 38 + 7.5 = 45.5 °C, ±1.
    r.cpu_temp = 38 + 0.3 * lagged + Between(-1, 1);
    r.gpu = Between(0, 8);
    r.gpu_temp = 35 + 7 * r.gpu / 8;
    // Memory follows an eight-hour sine of 40 to 60 % with a little noise, and the clamp keeps it
    // in that range.
    r.memory = 50 + 10 * std::sin(2 * kPi * hour / 8) + Between(-0.2, 0.2);
    r.memory = std::clamp(r.memory, 40.0, 60.0);
    // A burst to 60 MB/s for half a minute every two hours.
    r.disk_read = (i % (2 * kBatchesPerHour)) < 6 ? 60 : Between(0, 20);
    r.download = Between(0.5, 8);
    Feed(r);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  std::map<std::string, int> by_check;
  for (const auto& a : found_) ++by_check[a.source];
  std::map<std::string, int> by_stage;
  // Generated rows are counted under "generated" and every other row under its rejection stage.
  for (const auto& row : PipelineRows()) ++by_stage[row[3] == "1" ? "generated" : row[1]];
  std::ostringstream note;
  note << "quiet day: " << seconds << " s; potential anomalies:";
  for (const auto& [source, count] : by_check) note << " " << source << "=" << count;
  note << "; rows by rejection stage:";
  for (const auto& [stage, count] : by_stage) note << " " << stage << "=" << count;
  note << "; proposals: " << journal_->Count()
       << "; events built: " << Peer::AnomaliesDetected(*engine_);
  // The figures are recorded as a test property and also printed. Only the two checks below can
  // fail the test.
  RecordProperty("figures", note.str());
  std::cout << note.str() << std::endl;

  EXPECT_EQ(journal_->Count(), 0);
  EXPECT_EQ(Peer::AnomaliesDetected(*engine_), 0);
}

}  // namespace
}  // namespace Kestrune::CHE
