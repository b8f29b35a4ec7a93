/*
 * Tests the CHE engine's per-sample pipeline by pushing telemetry records through a stream driver
 * on a fake clock and reading engine internals through the test peer. The base fixture builds an
 * engine whose only configured service is that clock, and attaches a proposal journal that records
 * the events the engine proposes. The seasonal fixture also opens a database with its schema and
 * binds it, so bucket writes can be read back as rows. Cases cover rejected values, name
 * truncation, seasonal buckets and their proposals, the state-metric mapping, the ten-sample cloud
 * sample, log and training cadences, worker-thread parity, and recovery from a NaN network or a
 * throwing wall read.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "Core/che/che_engine.h"
#include "Core/che_v3/evolving_network.h"
#include "Core/database/db_operations_handler.h"
#include "Core/platform/base/clock.h"
#include "tests/Core/che/che_test_support.h"
#include "tests/Core/database/database_test_env.h"
#include "tests/support/fake_clock.h"

namespace Kestrune::CHE {
namespace {

using Peer = CHEEngineTestPeer;
using Metric = CHEEngine::TelemetryBatch::Metric;
using testing::CheLogCapture;
using testing::StreamDriver;
using namespace std::chrono_literals;

// A steady load, repeated by the cadence tests so that counts move while nothing turns anomalous.
const Metric kCpuLoad{"CPU", "Overall", "utilization_percent", 45.0};

// Each record keys its baseline as type_id_metric; CpuLoad, for example, feeds
// "CPU_Overall_utilization_percent".
Metric CpuLoad(double v) { return {"CPU", "Overall", "utilization_percent", v}; }
Metric CpuTemp(double v) { return {"CPU", "Package", "temperature", v}; }

class EnginePipelineTest : public ::testing::Test {
 protected:
  // The journal is built after the engine because it binds to it; the member order below keeps
  // that order on teardown.
  EnginePipelineTest() {
    engine_ = Make();
    journal_ = std::make_unique<testing::ProposalJournal>(*engine_);
  }

  // Every call gives an independent engine that shares the fixture clock, so per-row engines and
  // reference engines see the same time.
  std::unique_ptr<CHEEngine> Make() {
    CHEEngine::Services services;
    services.clock = &clock_;
    return std::make_unique<CHEEngine>(std::move(services));
  }

  // Counts matching lines, so a line that holds the part twice still counts once.
  std::size_t CountLinesWith(const CheLogCapture& log, const std::string& part) {
    const auto lines = log.Lines();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
      return l.find(part) != std::string::npos;
    }));
  }

  // Declared before engine_ and journal_, so it is destroyed after both: the journal holds the
  // engine, and the engine holds the clock.
  kestrune::testing::FakeClock clock_;
  std::unique_ptr<CHEEngine> engine_;
  std::unique_ptr<testing::ProposalJournal> journal_;
};

// The rejection counter is read without an engine, so the expected count of log lines is derived
// from its value before the run. A line is due for the first five rejections and for every
// hundredth; starting from 0, the 105 rejections give lines at 1 to 5 and at 100, six in all.
TEST_F(EnginePipelineTest, RejectedRecordsAreReportedSparinglyAndLoseNothingElse) {
  StreamDriver driver(*engine_, clock_);
  const std::int64_t before = Peer::RejectedRecords();
  ::testing::internal::CaptureStderr();
  driver.Repeat({"CPU", "Overall", "utilization_percent", 150.0}, 105);
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::size_t lines = 0;
  for (std::int64_t n = before + 1; n <= before + 105; ++n) {
    if (n <= 5 || n % 100 == 0) ++lines;
  }
  std::size_t written = 0;
  // Advances one character past each match so that every exact occurrence of the message is
  // counted.
  for (std::size_t at = 0;
       (at = err.find("[CHE] Invalid metric rejected: CPU/utilization_percent value=150\n", at)) !=
       std::string::npos;
       ++at) {
    ++written;
  }
  EXPECT_EQ(written, lines);
  // A rejected record never becomes a sample.
  EXPECT_EQ(Peer::TotalSamples(*engine_), 0);

  ::testing::internal::CaptureStderr();
  // Only the invalid record is dropped (NaN here, infinity in the next batch); the valid records
  // of the same batch still reach their baselines.
  driver.Batch({CpuLoad(10), {"GPU", "GPU0", "load_percent", std::nan("")}, CpuTemp(40)});
  driver.Batch({CpuLoad(20), CpuTemp(std::numeric_limits<double>::infinity())});
  ::testing::internal::GetCapturedStderr();
  // The total stays at 1 although both batches kept their CPU load, because the closing record of
  // the second batch is the rejected infinity.
  EXPECT_EQ(Peer::TotalSamples(*engine_), 1);
  EXPECT_EQ(Peer::FindBaseline(*engine_, "CPU_Overall_utilization_percent")->count, 2);
  EXPECT_EQ(Peer::FindBaseline(*engine_, "CPU_Package_temperature")->count, 1);
  EXPECT_FALSE(Peer::FindBaseline(*engine_, "GPU_GPU0_load_percent").has_value());
}

// The record is given straight to the worker step, not submitted as a batch, so the 150-character
// name must be cut to 100 characters inside that step before it forms the key.
TEST_F(EnginePipelineTest, TheWorkerPathCutsLongNamesBeforeTheyKeyABaseline) {
  CHEEngine::TelemetryData data;
  data.component_type = "CPU";
  data.component_id = "CPU0";
  data.metric_name = std::string(150, 'm');
  data.value = 3;
  data.last_in_batch = true;
  Peer::ProcessSample(*engine_, data);
  EXPECT_EQ(Peer::FindBaseline(*engine_, "CPU_CPU0_" + std::string(100, 'm'))->count, 1);
}

// --- Seasonal baselines --------------------------------------------------

class SeasonalTest : public EnginePipelineTest {
 protected:
  // Consumes any pending opportunistic request (the flag is read without an engine), so later
  // checks of it see only what the test itself raised.
  SeasonalTest() {
    EXPECT_TRUE(stack_.OpenWithSchema());
    Peer::BindDatabase(*engine_, &stack_.handler);
    Peer::TakeOpportunisticRequest();
  }

  // Draining first lets queued writes land; the ordering makes rows[0] the CPU row when there is
  // one.
  Database::testing::Rows Rows() {
    stack_.Drain();
    Database::testing::ManagerConnection connection(stack_.db);
    return connection.Query(
        "SELECT component_type, hour_of_day, load_band, mean_temp, sample_count FROM "
        "che_seasonal_temp_baselines ORDER BY component_type, hour_of_day, load_band");
  }

  std::optional<CHEEngine::SeasonalBucket> Bucket(const std::string& key) {
    const auto snapshot = engine_->GetSeasonalSnapshot();
    const auto it = snapshot.buckets.find(key);
    if (it == snapshot.buckets.end()) return std::nullopt;
    return it->second;
  }

  std::int64_t Proposals() { return journal_->Count(); }

  Database::testing::DatabaseStack stack_;
};

// The first ten samples only record the last CPU load and temperature; the eleventh sample makes
// the first bucket update. The hour in the key follows the clock's wall time, so after SetWall the
// same load lands in h07.
TEST_F(SeasonalTest, TheFirstBucketUpdateComesAtSampleElevenUnderTheLocalHour) {
  StreamDriver driver(*engine_, clock_);
  driver.RotateTo({CpuLoad(45), CpuTemp(60)}, 10);
  EXPECT_TRUE(engine_->GetSeasonalSnapshot().buckets.empty());
  EXPECT_EQ(engine_->GetSeasonalSnapshot().last_cpu_load, 45.0);
  EXPECT_EQ(engine_->GetSeasonalSnapshot().last_cpu_temp, 60.0);
  driver.Batch({CpuLoad(45)});
  ASSERT_TRUE(Bucket("CPU_h00_b2").has_value());
  EXPECT_EQ(Bucket("CPU_h00_b2")->sample_count, 1);
  EXPECT_EQ(Bucket("CPU_h00_b2")->mean_temp, 60.0);
  // The GPU inputs were set too (to 0), so the GPU has a bucket as well.
  EXPECT_TRUE(Bucket("GPU_h00_b0").has_value());

  clock_.SetWall(std::chrono::system_clock::from_time_t(1797233400));  // Mon 2026-12-14 07:30 UTC
  driver.Batch({CpuLoad(45)});
  EXPECT_EQ(Bucket("CPU_h07_b2")->sample_count, 1);
}

TEST_F(SeasonalTest, TheLoadPicksTheBandAndOnlyAnInBandLoadProposes) {
  // Each row seeds its bucket with mean 60 over 29 samples, and a 90 degree update at hour 3 takes
  // it to 30. The band is read from the load: 45 goes to b2, 20 to b1, 100 and 130 to b5, and 19.9
  // and -5 to b0. Only the in-range loads propose.
  clock_.Advance(100s);  // past the start-up hold
  const struct {
    double load;
    int band;
    bool proposes;
  } rows[] = {{-5, 0, false}, {19.9, 0, true}, {20, 1, true},
              {45, 2, true},  {100, 5, true},  {130, 5, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.load);
    const std::string key = "CPU_h03_b" + std::to_string(row.band);
    Peer::SetBucket(*engine_, key, {60.0, 29});
    const std::int64_t before = Proposals();
    Peer::UpdateSeasonal(*engine_, "CPU", row.load, 90.0, 3);
    EXPECT_EQ(Bucket(key)->sample_count, 30);
    EXPECT_EQ(Proposals(), before + (row.proposes ? 1 : 0));
  }
}

// The bucket gets a row at its 25th update (sample 35) and again at its 50th (sample 60). Its mean
// falls between 60 and 62 because the fed temperatures alternate between those two values.
TEST_F(SeasonalTest, ABucketIsWrittenAtItsTwentyFifthAndFiftiethUpdate) {
  StreamDriver driver(*engine_, clock_);
  driver.RotateTo({CpuLoad(45), CpuTemp(60), CpuLoad(45), CpuTemp(62)}, 34);
  // Updates 1..24 (samples 11..34): nothing written yet.
  for (const auto& row : Rows()) EXPECT_NE(row[0], "CPU");
  driver.RotateTo({CpuLoad(45)}, 35);
  const double mean = Bucket("CPU_h00_b2")->mean_temp;
  EXPECT_EQ(Bucket("CPU_h00_b2")->sample_count, 25);
  auto rows = Rows();
  ASSERT_FALSE(rows.empty());
  // Column 3 is matched against itself here, because the stored text of the mean is checked
  // numerically below.
  EXPECT_EQ(rows[0], (std::vector<std::string>{"CPU", "0", "2", rows[0][3], "25"}));
  EXPECT_NEAR(std::stod(rows[0][3]), mean, 1e-9);
  EXPECT_GT(mean, 60.0);
  EXPECT_LT(mean, 62.0);
  driver.RotateTo({CpuLoad(45)}, 60);
  rows = Rows();
  EXPECT_EQ(rows[0][4], "50");
  EXPECT_NEAR(std::stod(rows[0][3]), Bucket("CPU_h00_b2")->mean_temp, 1e-9);
}

// The seed makes the new mean exact: 61.67793103448276 × 29 = 1788.66, plus 71.34 gives 1860, and
// 1860 / 30 = 62.0. That yields the value 71.34 − 62.0 = 9.34 and the "~62.0C" in the message.
TEST_F(SeasonalTest, AHotterRunAtTheSameLoadProposesExactly) {
  clock_.Advance(100s);  // past the start-up hold
  Peer::SetBucket(*engine_, "CPU_h00_b2", {61.67793103448276, 29});
  StreamDriver driver(*engine_, clock_);
  driver.RotateTo({CpuLoad(45), CpuTemp(71.34)}, 11);

  const auto proposals = journal_->Events();
  ASSERT_EQ(proposals.size(), 1u);
  const ProposedEvent& e = proposals[0];
  EXPECT_EQ(e.kind, "degradation");
  EXPECT_EQ(e.component, "CPU");
  EXPECT_EQ(e.component_id, "CPU0");
  EXPECT_EQ(e.metric, "same_load_hotter");
  EXPECT_EQ(e.units, "C");
  EXPECT_NEAR(e.value, 9.34, 1e-9);
  EXPECT_EQ(e.reference, 2.0);
  EXPECT_EQ(e.confidence, 0.7);
  EXPECT_EQ(e.severity, 1);
  EXPECT_EQ(e.title, "CPU runs hotter at same load");
  EXPECT_EQ(e.message, "At ~40-60% load, temp 71.3C vs baseline ~62.0C.");
  EXPECT_EQ(e.reasons, (std::vector<std::string>{"same_load_hotter", "thermal_rise"}));
  EXPECT_EQ(e.source, "CHE_SeasonalBaseline");
  EXPECT_EQ(e.ttl_s, 3600);
  EXPECT_EQ(e.timestamp, kestrune::platform::ToWallTicks(clock_.WallNow()));
  // A forwarded proposal also raises an opportunistic request.
  EXPECT_TRUE(Peer::TakeOpportunisticRequest());
}

// At 60 s the hot update proposes nothing, yet it still raises the request. A submitted proposal
// is answered inactive at tier 0, with its confidence of 1.7 capped at 1.0. Severity 3 is
// forwarded even inside the hold, and after another 31 s (91 s in all) severity 1 is forwarded
// too.
TEST_F(SeasonalTest, InsideTheStartUpHoldTheEngineAnswersAndForwardsNothing) {
  clock_.Advance(60s);
  Peer::SetBucket(*engine_, "CPU_h00_b2", {61.67793103448276, 29});
  Peer::UpdateSeasonal(*engine_, "CPU", 45, 71.34, 0);
  EXPECT_EQ(Proposals(), 0);
  EXPECT_TRUE(Peer::TakeOpportunisticRequest());

  ProposedEvent event;
  event.severity = 1;
  event.confidence = 1.7;
  const Decision held = engine_->SubmitProposal(event);
  EXPECT_FALSE(held.active);
  EXPECT_EQ(held.tier, 0);
  EXPECT_EQ(held.confidence, 1.0);
  event.severity = 3;
  engine_->SubmitProposal(event);
  EXPECT_EQ(Proposals(), 1);
  clock_.Advance(31s);
  event.severity = 1;
  engine_->SubmitProposal(event);
  EXPECT_EQ(Proposals(), 2);
}

// With 32 samples at 50 seeded, the new mean is (1600 + T) / 33. The temperature 65.46875 gives
// 50.46875, a gap of 15.0; 58.25 gives a gap of 8.0; 65.984375 gives 15.5. The rows pin the
// outcome of each gap. Seeding 28 leaves only 29 samples after the update, so not even 90
// proposes.
TEST_F(SeasonalTest, TheMarginAndTheSampleCountDecideTheProposalAndItsSeverity) {
  clock_.Advance(100s);
  // Seeded with 32 samples at 50: T - new mean is exactly the wanted margin.
  const struct {
    double temperature;
    std::int32_t seeded;
    std::int64_t proposals;
    std::int32_t severity;
  } rows[] = {{58.25, 32, 0, 0},
              {65.46875, 32, 1, 1},
              {65.984375, 32, 1, 2},
              {90.0, 28, 0, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.temperature);
    Peer::SetBucket(*engine_, "CPU_h05_b2", {50.0, row.seeded});
    const auto before = journal_->Events().size();
    Peer::UpdateSeasonal(*engine_, "CPU", 45, row.temperature, 5);
    const auto after = journal_->Events();
    ASSERT_EQ(after.size(), before + row.proposals);
    if (row.proposals > 0) {
      EXPECT_EQ(after.back().severity, row.severity);
    }
  }

  // The same path for a GPU bucket names the GPU, with component id GPU0, in the title and the
  // fields.
  Peer::SetBucket(*engine_, "GPU_h05_b2", {50.0, 32});
  Peer::UpdateSeasonal(*engine_, "GPU", 45, 70.0, 5);
  const auto gpu = journal_->Events().back();
  EXPECT_EQ(gpu.title, "GPU runs hotter at same load");
  EXPECT_EQ(gpu.component_id, "GPU0");
  EXPECT_EQ(gpu.component, "GPU");
}

// --- State metrics ---------------------------------------------------------

TEST_F(EnginePipelineTest, EachMappedRecordFillsItsStateMetric) {
  const struct {
    Metric record;
    double StateMetrics::*field;
    std::int32_t StateMetrics::*count;
    double expected;
  } rows[] = {
      {{"CPU", "c", "utilization_percent", 31}, &StateMetrics::cpu_usage, nullptr, 31},
      {{"GPU", "g", "load_percent", 32}, &StateMetrics::gpu_usage, nullptr, 32},
      {{"Memory", "m", "utilization_percent", 33}, &StateMetrics::memory_usage, nullptr, 33},
      {{"Memory", "m", "utilization_percent", 33}, &StateMetrics::memory_utilization, nullptr, 33},
      {{"Disk", "d", "read_speed", 34}, &StateMetrics::disk_io_rate, nullptr, 34},
      {{"Disk", "d", "write_speed", 35}, &StateMetrics::disk_io_rate, nullptr, 35},
      {{"Network", "n", "download_mbps", 36}, &StateMetrics::network_io_rate, nullptr, 36},
      {{"CPU", "c", "temperature", 37}, &StateMetrics::cpu_temperature, nullptr, 37},
      {{"GPU", "g", "temperature", 38}, &StateMetrics::gpu_temperature, nullptr, 38},
      {{"Motherboard", "b", "fan_speed", 39}, &StateMetrics::fan_speed, nullptr, 39},
      {{"Motherboard", "b", "power_watts", 40}, &StateMetrics::power_watts, nullptr, 40},
      {{"Process", "p", "pid", 41}, nullptr, &StateMetrics::process_count, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.record.component_type + "/" + row.record.metric_name);
    // A fresh engine per row keeps values from one row out of the next.
    auto engine = Make();
    StreamDriver driver(*engine, clock_);
    driver.Batch({row.record});
    const StateMetrics m = engine->GetCurrentMetricsSnapshot();
    if (row.field) {
      EXPECT_EQ(m.*(row.field), row.expected);
    } else {
      EXPECT_EQ(m.*(row.count), row.expected);
    }
  }

  auto engine = Make();
  StreamDriver driver(*engine, clock_);
  // Records of unmapped metric names, such as GPU utilization_percent (the GPU maps load_percent)
  // and CPU frequency, leave every field at zero.
  driver.Batch({{"GPU", "g", "utilization_percent", 55}, {"CPU", "c", "frequency", 4000}});
  const StateMetrics m = engine->GetCurrentMetricsSnapshot();
  EXPECT_EQ(m.gpu_usage, 0.0);
  EXPECT_EQ(m.cpu_usage, 0.0);
  EXPECT_EQ(m.process_count, 0);
}

TEST_F(EnginePipelineTest, TheTenSampleBlockSendsTheCloudSampleAndResetsTheAccumulators) {
  StreamDriver driver(*engine_, clock_);
  // Samples 11 to 14 carry disk and process records; the block that closes at sample 20 sends
  // exactly one cloud sample.
  driver.RotateTo({CpuLoad(20)}, 10);
  driver.Batch({{"Disk", "d", "read_speed", 30}});
  driver.Batch({{"Disk", "d", "write_speed", 50}});
  driver.Batch({{"Process", "p", "pid", 1}});
  driver.Batch({{"Process", "p", "pid", 2}});
  EXPECT_EQ(engine_->GetCurrentMetricsSnapshot().process_count, 2);
  const std::int64_t calls = Peer::CloudSampleCalls();
  driver.RotateTo({{"Memory", "m", "utilization_percent", 40}, CpuTemp(55)}, 20);
  EXPECT_EQ(Peer::CloudSampleCalls(), calls + 1);
  RecordedCloudSample sample = Peer::LastCloudSample();
  EXPECT_EQ(sample.cpu_percent, 20);
  // The disk rate is 50, the write that came after the read of 30.
  EXPECT_EQ(sample.disk_rate, 50);
  EXPECT_EQ(sample.memory_percent, 40);
  EXPECT_EQ(sample.cpu_temperature, 55);
  // CPU 20 with disk traffic and a memory jump reads as work.
  EXPECT_EQ(sample.activity_label, "Working");
  // The process count and the disk accumulator are reset after the block, so the next block
  // reports a disk rate of 0.
  EXPECT_EQ(engine_->GetCurrentMetricsSnapshot().process_count, 0);
  driver.RotateTo({CpuLoad(20)}, 30);
  EXPECT_EQ(Peer::LastCloudSample().disk_rate, 0);
}

TEST_F(EnginePipelineTest, TheCloudLabelFollowsTheDetectedActivity) {
  // The third argument 0s keeps the clock still between batches; with it the detector stays in
  // state 8, and only the moving driver brings it to IDLE.
  StreamDriver held(*engine_, clock_, 0s);
  held.RotateTo({CpuLoad(1)}, 10);
  EXPECT_EQ(Peer::Detector(*engine_).GetCurrentState(), 8);
  EXPECT_EQ(Peer::LastCloudSample().activity_label, "Working");
  StreamDriver moving(*engine_, clock_);
  moving.RotateTo({CpuLoad(1)}, 20);
  EXPECT_EQ(Peer::Detector(*engine_).GetCurrentState(), IDLE);
  EXPECT_EQ(Peer::LastCloudSample().activity_label, "Idle");

  // Pins the label of each state: STREAMING reads as Conferencing, and COMPILING, INFECTED and 8
  // all read as Working.
  const std::pair<std::int32_t, const char*> labels[] = {
      {IDLE, "Idle"},       {GAMING, "Gaming"},       {STREAMING, "Conferencing"},
      {WORKING, "Working"}, {COMPILING, "Working"},   {INFECTED, "Working"},
      {8, "Working"}};
  for (const auto& [state, label] : labels) {
    Peer::SetState(Peer::Detector(*engine_), state);
    EXPECT_EQ(engine_->GetCurrentActivityLabel(), label) << state;
  }
}

// --- Cadences ---------------------------------------------------------------

TEST_F(EnginePipelineTest, TheNetworkTrainsEveryHundredSamples) {
  CheLogCapture log;
  // The training number comes from a counter read without an engine, so the expected numbers start
  // from its current value.
  const std::int64_t first = Peer::NetworkTrainings() + 1;
  StreamDriver driver(*engine_, clock_);
  driver.Repeat(kCpuLoad, 300);
  for (std::int64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(log.Count(fmt::format("\n[NN TRAIN] ========== Neural Network Training #{} "
                                    "==========",
                                    first + i)),
              1u);
  }
  EXPECT_EQ(CountLinesWith(log, "Neural Network Training #"), 3u);
  for (const char* sample : {"#100", "#200", "#300"}) {
    EXPECT_EQ(log.Count(std::string("[NN TRAIN] Sample ") + sample + ", Phase: 0"), 1u) << sample;
  }
  EXPECT_EQ(log.Count("[NN TRAIN] Feature vector size: 20"), 3u);
  EXPECT_EQ(CountLinesWith(log, "[NN TRAIN] Reconstruction error - Before: "), 3u);
}

TEST_F(EnginePipelineTest, MultiMetricBatchesTrainOnceForEachRecordThatSeesTheCount) {
  CheLogCapture log;
  const std::int64_t first = Peer::NetworkTrainings() + 1;
  StreamDriver driver(*engine_, clock_);
  // Every record of a batch sees the same count, and the count moves on the closing record. The
  // first two records of batch 1 therefore see 0, and the closing record of batch 100 plus the
  // first two of batch 101 see 100, which gives five trainings.
  for (int i = 0; i < 101; ++i) driver.Batch({CpuLoad(30), CpuTemp(50), CpuLoad(31)});
  EXPECT_EQ(CountLinesWith(log, "Neural Network Training #"), 5u);
  EXPECT_TRUE(log.Contains(fmt::format("Neural Network Training #{} ", first)));
  EXPECT_TRUE(log.Contains(fmt::format("Neural Network Training #{} ", first + 4)));
  EXPECT_EQ(log.Count("[NN TRAIN] Sample #0, Phase: 0"), 2u);
  EXPECT_EQ(log.Count("[NN TRAIN] Sample #100, Phase: 0"), 3u);
}

TEST_F(EnginePipelineTest, TheStageTraceAndTheProgressLines) {
  CheLogCapture log;
  StreamDriver driver(*engine_, clock_);
  // The debug trace covers counts 995 through 1005 only, which is 11 values. At 1000 the engine is
  // 500 samples into phase 1, since phase 0 lasts 500 samples.
  while (Peer::TotalSamples(*engine_) < 1006) {
    driver.Batch({CpuLoad(30), CpuTemp(50), CpuLoad(31)});
  }
  // 11 counter values, each seen by three records.
  EXPECT_EQ(CountLinesWith(log, ": About to call lstm GetAnomalyScore"), 11u);
  // The network is called on all 33 records, while the LSTM call line appears once per counter
  // value.
  EXPECT_EQ(CountLinesWith(log, ": About to call neural_network_->Predict"), 33u);
  EXPECT_EQ(CountLinesWith(log, ": Starting CONTEXT ANALYSIS"), 33u);
  EXPECT_EQ(log.Count("[CHE DEBUG] Sample 1000: anomaly_found=0, neural_network_=valid, "
                      "samples % 100=0"),
            3u);
  EXPECT_EQ(log.Count("[CHE DEBUG] Sample 1003: anomaly_found=0, neural_network_=valid, "
                      "samples % 100=3"),
            3u);
  EXPECT_EQ(log.Count("[CHE DEBUG] Sample 1000: LSTM GetAnomalyScore returned: 0"), 1u);
  EXPECT_EQ(log.Count("[CHE DEBUG] Processing sample 1000 (phase 1, phase_samples 500)"), 3u);
  EXPECT_FALSE(log.Contains("[CHE DEBUG] Sample 994:"));
  EXPECT_FALSE(log.Contains("[CHE DEBUG] Sample 1006:"));
  // The LSTM least form gives no score; the network's score is its first
  // output, a sigmoid; on a steady stream nothing is anomalous.
  EXPECT_FALSE(log.Contains("LSTM detected potential anomaly"));
  EXPECT_EQ(Peer::AnomaliesDetected(*engine_), 0);
  // A constant input checks that every output of the saved network stays within [0, 1].
  for (double output : Peer::NetworkForSave(*engine_)->Predict(std::vector<double>(20, 0.5))) {
    EXPECT_GE(output, 0.0);
    EXPECT_LE(output, 1.0);
  }
}

TEST_F(EnginePipelineTest, ProgressAndAnalysisLinesComeOnTheirCounts) {
  CheLogCapture log;
  StreamDriver driver(*engine_, clock_);
  // No analysis lines appear in the first 50 samples; by sample 80 each has appeared twice.
  driver.Repeat(kCpuLoad, 50);
  EXPECT_FALSE(log.Contains("[CHE] Running bottleneck detection..."));
  driver.Repeat(kCpuLoad, 30);
  EXPECT_EQ(log.Count("[CHE] Running bottleneck detection..."), 2u);
  EXPECT_EQ(log.Count("[CHE] Running failure prediction..."), 2u);
  EXPECT_EQ(log.Count("[CHE] Running system degradation analysis..."), 2u);
  EXPECT_EQ(log.Count("\n[CHE INTELLIGENT ANALYSIS] Running system analysis..."), 2u);
  EXPECT_EQ(log.Count("[CHE INTELLIGENT ANALYSIS] Analysis complete\n"), 2u);
  driver.Repeat(kCpuLoad, 120);
  EXPECT_EQ(log.Count("[CHE PROGRESS] Phase 0 (Initial Learning) - 200/500 (40.0%) - Total: 200, "
                      "Anomalies: 0, Queue: 0"),
            1u);
  // At 600 samples phase 1 is 600 − 500 = 100 samples in, and 100 / 2000 is the 5.0% shown.
  driver.Repeat(kCpuLoad, 400);
  EXPECT_EQ(log.Count("[CHE PROGRESS] Phase 1 (Pattern Discovery) - 100/2000 (5.0%) - Total: "
                      "600, Anomalies: 0, Queue: 0"),
            1u);
}

TEST_F(EnginePipelineTest, TheContextualBaselineLearnsEveryTenSamples) {
  // With the clock held, the context stays UNKNOWN. One learning step per ten samples gives 400 /
  // 10 = 40.
  StreamDriver driver(*engine_, clock_, 0s);
  driver.Repeat(kCpuLoad, 400);
  const auto b =
      Peer::FindContextualBaseline(*engine_, "CPU_Overall_utilization_percent_UNKNOWN");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->count, 40);
  EXPECT_EQ(b->mean, 45.0);
  EXPECT_TRUE(b->window.empty());
}

// Probes of single records are scored, not recorded: only the ten-sample
// snapshots reach the histories and move the state.
TEST_F(EnginePipelineTest, AGamingLoadIsDetectedFromTheSnapshotsAlone) {
  StreamDriver driver(*engine_, clock_);
  const std::vector<Metric> gaming = {CpuLoad(75),
                                      {"GPU", "GPU0", "load_percent", 85},
                                      {"Memory", "RAM", "utilization_percent", 50},
                                      {"Disk", "C", "read_speed", 50}};
  // Snapshots are taken at samples 10, 20, …, 200, which is 20 in all; this is why each history
  // holds 20 equal values.
  driver.RotateTo(gaming, 10);
  EXPECT_EQ(Peer::Detector(*engine_).GetCurrentState(), GAMING);
  for (std::int64_t total = 20; total <= 200; total += 10) {
    driver.RotateTo(gaming, total);
    ASSERT_EQ(Peer::Detector(*engine_).GetCurrentState(), GAMING) << total;
  }
  EXPECT_EQ(Peer::CpuHistory(Peer::Detector(*engine_)), std::vector<double>(20, 75.0));
  EXPECT_EQ(Peer::MemoryHistory(Peer::Detector(*engine_)), std::vector<double>(20, 50.0));
}

TEST_F(EnginePipelineTest, TheWorkerThreadRunsTheSamePipelineAsTheDriver) {
  // The test relies on Stop returning only after all 120 queued batches have been processed.
  ASSERT_TRUE(engine_->Start());
  for (int i = 0; i < 120; ++i) {
    engine_->ProcessTelemetryBatch(testing::OneMetricBatch(40.0 + i % 7));
  }
  engine_->Stop();
  EXPECT_EQ(Peer::TotalSamples(*engine_), 120);

  auto reference = Make();
  StreamDriver driver(*reference, clock_, 0s);
  for (int i = 0; i < 120; ++i) driver.Batch({CpuLoad(40.0 + i % 7)});
  for (const char* key : {"CPU_Overall_utilization_percent"}) {
    const auto threaded = Peer::FindBaseline(*engine_, key);
    const auto driven = Peer::FindBaseline(*reference, key);
    ASSERT_TRUE(threaded && driven);
    EXPECT_EQ(threaded->count, driven->count);
    EXPECT_EQ(threaded->mean, driven->mean);
  }
  const auto threaded =
      Peer::FindContextualBaseline(*engine_, "CPU_Overall_utilization_percent_UNKNOWN");
  const auto driven =
      Peer::FindContextualBaseline(*reference, "CPU_Overall_utilization_percent_UNKNOWN");
  ASSERT_TRUE(threaded && driven);
  // 120 samples at one contextual step per ten give 12.
  EXPECT_EQ(threaded->count, 12);
  EXPECT_EQ(threaded->count, driven->count);
  EXPECT_EQ(threaded->mean, driven->mean);
}

// --- Failures inside one sample ---------------------------------------------

// A network that answers NaN (after a NaN reached its training) gives the
// samples no signal; the maintenance pass of the next thirtieth sample puts
// a fresh network in its place, which the samples after it use.
TEST_F(EnginePipelineTest, ANetworkAnsweringNaNIsReplacedAtTheNextMaintenancePass) {
  // Training on NaN inputs poisons the network, and the assert confirms that it now predicts NaN.
  V3::EvolvingNeuralNetwork& poisoned = *Peer::NetworkForSave(*engine_);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  poisoned.Train(std::vector<double>(20, nan), std::vector<double>(20, 0.5), 0.01);
  ASSERT_TRUE(std::isnan(poisoned.Predict(std::vector<double>(20, 0.5)).front()));

  ::testing::internal::CaptureStderr();
  StreamDriver driver(*engine_, clock_);
  driver.Repeat(kCpuLoad, 29);
  // Through sample 29 the same poisoned object is still in place.
  EXPECT_EQ(Peer::Network(*engine_), &poisoned);
  // The capture opens just before sample 30, so its counts cover only the maintenance pass.
  CheLogCapture log;
  driver.Repeat(kCpuLoad, 1);
  EXPECT_EQ(log.Count("[CHE DEBUG] Applying critical fixes at sample 30"), 1u);
  EXPECT_EQ(log.Count("[CHE DEBUG] Critical fixes completed at sample 30"), 1u);
  ASSERT_NE(Peer::Network(*engine_), &poisoned);
  V3::EvolvingNeuralNetwork& fresh = *Peer::NetworkForSave(*engine_);
  EXPECT_TRUE(std::isfinite(fresh.Predict(std::vector<double>(20, 0.5)).front()));

  const auto predictions = fresh.predictionCount.load();
  // A rise in the fresh network's prediction count shows that sample 31 used it.
  driver.Repeat(kCpuLoad, 1);
  EXPECT_GT(fresh.predictionCount.load(), predictions);
  EXPECT_EQ(Peer::TotalSamples(*engine_), 31);
  EXPECT_EQ(Peer::AnomaliesDetected(*engine_), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Wall time that can be made to fail once: the next wall read after
// FailNextWallRead throws, later ones answer again.
class FailOnceWallClock final : public kestrune::platform::Clock {
 public:
  // Holds the fake clock by reference, so that clock must outlive this one; steady time, sleeps
  // and waits pass straight through.
  explicit FailOnceWallClock(kestrune::testing::FakeClock& time) : time_(time) {}

  void FailNextWallRead() { fail_next_ = true; }

  SteadyTime SteadyNow() const override { return time_.SteadyNow(); }
  WallTime WallNow() const override {
    // The exchange clears the flag in the same step, so exactly one read throws.
    if (fail_next_.exchange(false)) throw std::runtime_error("wall clock unavailable");
    return time_.WallNow();
  }
  void SleepFor(Duration duration) const override { time_.SleepFor(duration); }
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 SteadyTime deadline, const std::function<bool()>& done) const override {
    return time_.WaitUntil(cv, lock, deadline, done);
  }

 private:
  kestrune::testing::FakeClock& time_;
  // Mutable because WallNow is const; atomic because reads may come from more than one thread.
  mutable std::atomic<bool> fail_next_{false};
};

// The pattern check of a "System interrupts" record searches for the
// process behind the load (IdentifyTopProcess). When the search throws,
// the worker's catch reports the sample on stderr and drops the rest of
// its steps; the next sample runs the checks again and names the process.
TEST(EngineSampleFailureTest, AThrowingTopProcessSearchCostsOnlyItsSample) {
  kestrune::testing::FakeClock time;
  FailOnceWallClock clock(time);
  bool fail_search = false;
  std::vector<CHEEngine::PotentialAnomaly> patterns;
  CHEEngine::Services services;
  services.clock = &clock;
  // Without the network the search is the first reader of the wall clock
  // after the LSTM's answer.
  services.lstm_score_source = [&](const StateMetrics&) {
    if (fail_search) clock.FailNextWallRead();
    return 25.0;
  };
  services.observe_potential_anomaly = [&](const CHEEngine::PotentialAnomaly& a) {
    if (a.source == "LSTM_AUTOENCODER") patterns.push_back(a);
  };
  CHEEngine engine(std::move(services));
  // With the network removed, the LSTM callback is the step whose answer triggers the failure.
  Peer::RemoveNeuralNetwork(engine);
  CHEEngine::ProcessSample hog;
  hog.process_name = "hog.exe";
  hog.cpu_percent = 80;
  // Timestamped at the current wall time so the search can find this process as the top CPU user.
  hog.timestamp = kestrune::platform::ToWallTicks(time.WallNow());
  Peer::AddProcessSample(engine, hog);
  // One closing record of batch 1.
  CHEEngine::TelemetryData interrupts{"Process", "System interrupts", "cpu_usage", 12, 0, 1, true};

  fail_search = true;
  ::testing::internal::CaptureStderr();
  Peer::ProcessSample(engine, interrupts);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[CHE WORKER] ERROR processing data: wall clock unavailable\n");
  EXPECT_TRUE(patterns.empty());
  // The sample still counts even though its remaining steps were dropped.
  EXPECT_EQ(Peer::TotalSamples(engine), 1);

  fail_search = false;
  // The record is resubmitted as batch 2, so it is handled as a new closing sample.
  interrupts.batch_number = 2;
  ::testing::internal::CaptureStderr();
  Peer::ProcessSample(engine, interrupts);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(Peer::TotalSamples(engine), 2);
  ASSERT_EQ(patterns.size(), 1u);
  // The second run names the process from the earlier sample as the pattern's component.
  EXPECT_EQ(patterns[0].component_id, "hog.exe");
}

}  // namespace
}  // namespace Kestrune::CHE
