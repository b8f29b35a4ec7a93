/*
 * Tests of the engine's per-record checks, driven through the test peer. The fixture builds a
 * fresh engine on a fake clock, sets its state to IDLE and installs an observer that captures
 * every potential anomaly under a mutex. Each Check call clears that list, builds one telemetry
 * record marked last in its batch, runs the checks with the keys type_id and type_id_metric, and
 * returns what was captured. Baselines are seeded per state after a Reset, because Reset replaces
 * the engine. The tables pin where each check fires, with what score and source; other tests pin
 * the wording, the per-component thermal gate, confidence clamping and which record of a batch
 * gets a pattern score.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Core/che/che_engine.h"
#include "Core/platform/base/clock.h"
#include "tests/Core/che/che_test_support.h"
#include "tests/support/fake_clock.h"

namespace Kestrune::CHE {
namespace {

using Peer = CHEEngineTestPeer;
using PotentialAnomaly = CHEEngine::PotentialAnomaly;

// Every finding in the bounds table must carry this timestamp. Since each case starts from a fresh
// fake clock, the value is tied to that clock's starting wall time.
constexpr std::int64_t kChecksT0 = 1735689600;

// The five checks on one engine, with seeded baselines; the observer
// records what reaches the store.
class EngineChecksTest : public ::testing::Test {
 protected:
  // Each test starts from an engine that Reset has already built, so tests that need no per-case
  // reset can call Check at once.
  EngineChecksTest() { Reset(); }

  // Rebuilds the clock, the captured list and the engine together, so no baseline, gate or counter
  // survives from an earlier case.
  void Reset() {
    // The engine holds a raw pointer to the clock, so it is destroyed before the clock it points
    // at is replaced.
    engine_.reset();
    clock_ = std::make_unique<kestrune::testing::FakeClock>();
    {
      // The observer appends under the same mutex, so clearing also takes it.
      std::lock_guard lock(mutex_);
      found_.clear();
    }
    CHEEngine::Services services;
    services.clock = clock_.get();
    // The observer captures this, so captured findings land in found_ for Check or the test to
    // read.
    services.observe_potential_anomaly = [this](const PotentialAnomaly& a) {
      std::lock_guard lock(mutex_);
      found_.push_back(a);
    };
    // The score source returns score_source_ whatever metrics it is given. It reads the member at
    // call time, so a test may change it after Reset.
    services.lstm_score_source = [this](const StateMetrics&) { return score_source_; };
    engine_ = std::make_unique<CHEEngine>(std::move(services));
    // Findings are expected from the IDLE state unless a case passes another state to Check.
    Peer::SetCurrentState(*engine_, IDLE);
  }

  // Runs the checks on one record of the IDLE state; what was found.
  std::vector<PotentialAnomaly> Check(const std::string& type, const std::string& id,
                                      const std::string& metric, double value,
                                      double lstm_score = 0.0,
                                      const std::string& state = "IDLE") {
    {
      std::lock_guard lock(mutex_);
      found_.clear();
    }
    CHEEngine::TelemetryData data;
    data.component_type = type;
    data.component_id = id;
    data.metric_name = metric;
    data.value = value;
    // Only the closing record of a batch gets a pattern score, so each checked record is marked as
    // one.
    data.last_in_batch = true;
    // For example, type "CPU" and id "CPU0" give the component key "CPU_CPU0", and the metric key
    // "CPU_CPU0_temperature".
    const std::string key = type + "_" + id;
    // The pattern score is passed straight in here, so the score source is bypassed for records
    // checked this way.
    Peer::RunChecks(*engine_, data, key, key + "_" + metric, state, lstm_score);
    // The list is copied out under the lock, so a later callback cannot change what the caller
    // holds.
    std::lock_guard lock(mutex_);
    return found_;
  }


 public:
  // A state-specific baseline under the record's keys.
  void SeedState(const std::string& key, double mean, std::int32_t count,
                 const std::string& state = "IDLE") {
    // Only the mean and the sample count are set; the rest keep their defaults.
    CHEEngine::ComponentBaseline b;
    b.mean = mean;
    b.count = count;
    // The key gains the state, so "CPU_CPU0_temperature" seeded for IDLE is stored as
    // "CPU_CPU0_temperature_IDLE" and does not serve other states.
    Peer::SetContextualBaseline(*engine_, key + "_" + state, b);
  }

 protected:
  // Owned here and lent to the engine as its only time source, so tests move time with Advance.
  std::unique_ptr<kestrune::testing::FakeClock> clock_;
  std::unique_ptr<CHEEngine> engine_;
  // Returned by the engine's score source; used only by records that go through ProcessSample
  // rather than Check.
  double score_source_ = 0.0;
  // Guards found_, which the observer may fill from the engine's thread.
  std::mutex mutex_;
  std::vector<PotentialAnomaly> found_;
};

// Each row sits on or just past a bound of one check. The pattern check fires at a score of 50 but
// not at 5 or 50.1. A thermal +20 % fires at 70 but not at 85. Memory fires from 70 to 90
// inclusive, scoring 0 and 0.5. A disk queue of 20 scores 0.5 while 20.5 finds nothing. Packet
// loss of 1 and 5 scores 0.1 and 0.5 while 0.5 finds nothing.
TEST_F(EngineChecksTest, EachCheckFiresWithinItsBounds) {
  struct Case {
    const char* name;
    std::function<void(EngineChecksTest&)> seed;
    std::string type, id, metric;
    double value;
    double lstm;
    // An empty optional means the case must find nothing at all.
    std::optional<double> score;  // nothing: no finding
    std::string source = "";
  };
  // Seeds a state baseline with 500 samples, so the thermal and network checks have a mature mean
  // to compare against.
  const auto seed = [](const std::string& key, double mean) {
    return [key, mean](EngineChecksTest& t) { t.SeedState(key, mean, 500); };
  };
  const auto none = [](EngineChecksTest&) {};
  // Thermal baselines are seeded at value / 1.2, so 70 / 1.2 ≈ 58.33 makes a reading of 70 exactly
  // 20 % above normal and scores 0.2.
  const std::vector<Case> cases = {
      {"LSTM 5", none, "CPU", "Overall", "fan_rpm", 1, 5.0, std::nullopt},
      {"LSTM 50", none, "CPU", "Overall", "fan_rpm", 1, 50.0, 0.5, "LSTM_AUTOENCODER"},
      {"LSTM 50.1", none, "CPU", "Overall", "fan_rpm", 1, 50.1, std::nullopt},
      {"thermal +20 % at 70", seed("CPU_CPU0_temperature", 70 / 1.2), "CPU", "CPU0",
       "temperature", 70, 0, 0.2, "Thermal"},
      {"thermal +20 % at 85", seed("CPU_CPU0_temperature", 85 / 1.2), "CPU", "CPU0",
       "temperature", 85, 0, std::nullopt},
      {"thermal +9 %", seed("GPU_GPU0_temperature", 60), "GPU", "GPU0", "temperature", 65.4, 0,
       std::nullopt},
      {"thermal without a baseline", none, "GPU", "GPU0", "temperature", 65, 0, std::nullopt},
      {"memory 69.9", none, "Memory", "RAM", "utilization_percent", 69.9, 0, std::nullopt},
      {"memory 70", none, "Memory", "RAM", "utilization_percent", 70, 0, 0.0, "Memory"},
      {"memory 90", none, "Memory", "RAM", "utilization_percent", 90, 0, 0.5, "Memory"},
      {"memory 90.1", none, "Memory", "RAM", "utilization_percent", 90.1, 0, std::nullopt},
      {"disk queue 20", none, "Disk", "DISK0", "queue_length", 20, 0, 0.5, "Storage"},
      {"disk queue 20.5", none, "Disk", "DISK0", "queue_length", 20.5, 0, std::nullopt},
      {"disk response 60", none, "Disk", "DISK0", "response_time", 60, 0, 10.0 / 300,
       "Storage"},
      {"disk response_time_ms", none, "Disk", "DISK0", "response_time_ms", 60, 0, std::nullopt},
      {"download 3x", seed("Network_eth0_download_mbps", 10), "Network", "eth0",
       "download_mbps", 30, 0, 1.0 / 6, "Network"},
      {"download below 10", seed("Network_eth0_download_mbps", 2), "Network", "eth0",
       "download_mbps", 8, 0, std::nullopt},
      {"packet loss 0.5", none, "Network", "eth0", "packet_loss_percent", 0.5, 0, std::nullopt},
      {"packet loss 1", none, "Network", "eth0", "packet_loss_percent", 1, 0, 0.1, "Network"},
      {"packet loss 5", none, "Network", "eth0", "packet_loss_percent", 5, 0, 0.5, "Network"},
  };
  // Reset runs per case so that a seed, or a gate opened by one case, cannot change the next.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Reset();
    // Seeding must follow Reset because Reset builds a new engine without baselines.
    tc.seed(*this);
    const auto found = Check(tc.type, tc.id, tc.metric, tc.value, tc.lstm);
    if (!tc.score) {
      EXPECT_TRUE(found.empty());
      continue;
    }
    // Exactly one finding is required, so a second check firing on the same record fails the case.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NEAR(found[0].score, *tc.score, 1e-12);
    EXPECT_EQ(found[0].source, tc.source);
    EXPECT_EQ(found[0].metric, tc.metric);
    EXPECT_EQ(found[0].timestamp, kChecksT0);
    // The alert threshold is fixed at 0.5 and the distance is 0.5 minus the score; a thermal score
    // of 0.2 gives 0.3.
    EXPECT_EQ(found[0].alert_threshold, 0.5);
    EXPECT_NEAR(found[0].distance_to_threshold, 0.5 - *tc.score, 1e-12);
    EXPECT_FALSE(found[0].escalating);
    // rfind at position 0 is a prefix test: the id must begin with "CHE_".
    EXPECT_EQ(found[0].id.rfind("CHE_", 0), 0u);
    // Confidence is bounded to 0.1 to 0.99, as ConfidenceIsClamped shows at both ends.
    EXPECT_GE(found[0].confidence, 0.1);
    EXPECT_LE(found[0].confidence, 0.99);
  }
}

// The gate opens when the CPU fires at t = 1 s and holds through t = 60 s, even in another state,
// and the CPU fires again at t = 61 s. The GPU keeps a gate of its own.
TEST_F(EngineChecksTest, TheThermalGateHoldsEachComponentForAMinute) {
  // The same CPU key is seeded for IDLE and GAMING, so the GAMING check is held back by the gate
  // alone and not by a missing baseline.
  SeedState("CPU_CPU0_temperature", 60, 500);
  SeedState("CPU_CPU0_temperature", 60, 500, "GAMING");
  SeedState("GPU_GPU0_temperature", 60, 500);
  // A reading out of range leaves the gate as it was.
  EXPECT_TRUE(Check("CPU", "CPU0", "temperature", 61).empty());
  // The first finding lands at t = 1 s, which is the point the minute is counted from.
  clock_->Advance(std::chrono::seconds(1));
  ASSERT_EQ(Check("CPU", "CPU0", "temperature", 72).size(), 1u);
  // 59 s after the finding the gate still holds.
  clock_->Advance(std::chrono::seconds(59));
  EXPECT_TRUE(Check("CPU", "CPU0", "temperature", 72, 0, "GAMING").empty());
  EXPECT_EQ(Check("GPU", "GPU0", "temperature", 72).size(), 1u);  // its own key
  // One second later, a full minute after the finding, the CPU fires again.
  clock_->Advance(std::chrono::seconds(1));
  EXPECT_EQ(Check("CPU", "CPU0", "temperature", 72, 0, "GAMING").size(), 1u);
}

// 72 against a mean of 60 is 20 % above normal, which gives a score of 0.2, severity low,
// confidence 0.55 and a distance to threshold of 0.3.
TEST_F(EngineChecksTest, ThermalMemoryDiskAndNetworkRecords) {
  SeedState("CPU_CPU0_temperature", 60, 500);
  auto found = Check("CPU", "CPU0", "temperature", 72);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].component, "CPU");
  EXPECT_EQ(found[0].component_id, "CPU0");
  EXPECT_EQ(found[0].description, "CPU temperature elevated: 72C (20% above normal)");
  EXPECT_EQ(found[0].signals, std::vector<std::string>{"Temperature: 72C vs normal 60C"});
  EXPECT_NEAR(found[0].score, 0.2, 1e-12);
  EXPECT_EQ(found[0].severity, "low");
  EXPECT_NEAR(found[0].confidence, 0.55, 1e-12);
  EXPECT_NEAR(found[0].distance_to_threshold, 0.3, 1e-12);

  // 85 % lies inside the 70–90 memory band and gives severity medium with a confidence of 0.1125.
  found = Check("Memory", "RAM", "utilization_percent", 85);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].description, "Memory usage elevated: 85% utilization");
  EXPECT_EQ(found[0].signals, std::vector<std::string>{"Memory utilization: 85%"});
  EXPECT_EQ(found[0].severity, "medium");
  EXPECT_NEAR(found[0].confidence, 0.1125, 1e-12);
  clock_->Advance(std::chrono::seconds(60));
  // With CPU usage set to 75, the same memory reading's confidence rises by 0.1, from 0.1125 to
  // 0.2125.
  Peer::SetCpuUsage(*engine_, 75);
  found = Check("Memory", "RAM", "utilization_percent", 85);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NEAR(found[0].confidence, 0.2125, 1e-12);

  SeedState("Network_eth0_download_mbps", 10, 500);
  // 45 against a baseline of 10 is a ratio of 4.5, which the description shows as 4x.
  found = Check("Network", "eth0", "download_mbps", 45);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].description, "Network download_mbps spike: 45 Mbps (4x normal) on eth0");
  EXPECT_EQ(found[0].signals,
            (std::vector<std::string>{"download_mbps: 45.000000", "Baseline: 10"}));
  EXPECT_EQ(found[0].confidence, 0.65);

  found = Check("Disk", "DISK0", "queue_length", 10);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].description, "Disk queue length elevated: 10 on DISK0");
  EXPECT_EQ(found[0].signals, std::vector<std::string>{"queue_length: 10.000000"});
  // 0.25 × 0.35 + 0.05 = 0.1375.
  EXPECT_NEAR(found[0].confidence, 0.25 * 0.35 + 0.05, 1e-12);
}

TEST_F(EngineChecksTest, ThePatternCheckDescribesTheRecord) {
  // Sets the engine's total sample count to 1440 before seeding a baseline of 150 samples.
  Peer::SetTotalSamples(*engine_, 1440);
  SeedState("CPU_Overall_utilization_percent", 24, 150);
  auto found = Check("CPU", "Overall", "utilization_percent", 97, 45);
  // A pattern score of 45 gives the "Significant" wording and severity medium. The 24 % baseline
  // supplies the "normal" part of the description.
  ASSERT_EQ(found.size(), 1u);
  const PotentialAnomaly& a = found[0];
  EXPECT_EQ(a.source, "LSTM_AUTOENCODER");
  EXPECT_EQ(a.description,
            "Significant anomaly: CPU utilization (current: 97, normal: 24)% - system under heavy "
            "load");
  EXPECT_EQ(a.severity, "medium");
  EXPECT_EQ(a.signals, (std::vector<std::string>{
                           "CPU load: 97%", "Check for runaway processes",
                           "Significant pattern deviation (45% anomaly score)"}));
  EXPECT_NEAR(a.confidence, 0.62608, 1e-12);
  EXPECT_NEAR(a.score, 0.45, 1e-12);
  EXPECT_EQ(a.metric, "utilization_percent");

  // N() cuts toward zero; a young baseline has no normal part.
  found = Check("CPU", "Overall", "temperature", 85.99, 15);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].description,
            "Deviation detected: CPU temperature (current: 85)??C - thermal throttling risk");
  EXPECT_EQ(found[0].signals,
            (std::vector<std::string>{"Temperature: 85??C", "Check cooling system",
                                      "Minor pattern deviation detected"}));
  EXPECT_EQ(found[0].severity, "low");

  // The closing "pid" record of a process.
  found = Check("Process", "editor", "pid", 4242, 25);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].description, "editor: abnormal behavior pattern for editor");
  EXPECT_EQ(found[0].signals,
            std::vector<std::string>{"Moderate pattern deviation (25% anomaly score)"});
}

// Pins the description and signals for each component and metric. Across these cases a score of 15
// reads "Deviation detected", 25 reads "Unusual pattern" and 45 reads "Significant anomaly".
TEST_F(EngineChecksTest, ThePatternCheckWordsEachComponentAndMetric) {
  struct Case {
    std::string type, id, metric;
    double value;
    double lstm;
    double normal;  // a seeded baseline mean; 0: none
    std::string description;
    std::vector<std::string> signals;  // before the deviation line
  };
  // The bytes_recv row fits 2.2e8 / 1048576 ≈ 209.8 shown as 209.
  const std::vector<Case> cases = {
      {"Memory", "RAM", "utilization_percent", 95, 25, 0,
       "Unusual pattern: memory utilization (current: 95)% - critical memory pressure",
       {"Memory usage: 95%", "Consider closing applications or adding RAM"}},
      {"Memory", "RAM", "utilization_percent", 85, 15, 60,
       "Deviation detected: memory utilization (current: 85, normal: 60)% - high memory usage",
       {"Memory usage: 85%", "Consider closing applications or adding RAM"}},
      {"Memory", "RAM", "available_mb", 400, 45, 0,
       "Significant anomaly: available memory (current: 400) MB - low memory warning",
       {"Only 400 MB available"}},
      {"Memory", "RAM", "swap_mb", 10, 45, 0, "Significant anomaly: memory swap_mb (current: 10)",
       {}},
      {"GPU", "GPU0", "utilization_percent", 96, 45, 0,
       "Significant anomaly: GPU utilization (current: 96)% - GPU at maximum capacity",
       {"GPU load: 96%", "Heavy graphics workload detected"}},
      {"GPU", "GPU0", "temperature", 86.7, 45, 0,
       "Significant anomaly: GPU temperature (current: 86)??C - thermal limit approaching",
       {"GPU temp: 86??C"}},
      {"GPU", "GPU0", "memory_used_mb", 3000, 45, 0,
       "Significant anomaly: GPU memory usage (current: 3000) MB", {}},
      {"Disk", "DISK0", "queue_length", 25, 45, 0,
       "Significant anomaly: disk queue length for DISK0 (current: 25) - disk bottleneck "
       "detected",
       {"Disk queue: 25 operations pending"}},
      {"Disk", "DISK0", "response_time_ms", 150, 45, 0,
       "Significant anomaly: disk response time for DISK0 (current: 150) ms - slow disk "
       "performance",
       {}},
      {"Disk", "DISK0", "utilization_percent", 96, 45, 0,
       "Significant anomaly: disk utilization for DISK0 (current: 96)% - disk saturated",
       {"Disk DISK0 at 96% utilization"}},
      {"Network", "eth0", "bytes_recv", 2.2e8, 45, 0,
       "Significant anomaly: network traffic on eth0 (209 MB/s) - high network activity",
       {"Traffic: 209 MB/s"}},
      {"Network", "eth0", "packets_lost", 3, 45, 0,
       "Significant anomaly: packet loss on eth0 (current: 3) - network quality issue", {}},
      {"Network", "eth0", "latency_ms", 40, 45, 0,
       "Significant anomaly: network latency_ms for eth0 (current: 40)", {}},
      {"Motherboard", "MB0", "fan_rpm", 900, 45, 0,
       "Significant anomaly: fan_rpm for Motherboard MB0", {}},
      {"Process", "editor", "cpu_usage", 60, 45, 0, "editor: High CPU usage (60%)",
       {"Process using 60% CPU"}},
      {"Process", "editor", "memory_mb", 2500, 45, 800,
       "editor: Excessive memory usage (current: 2500 MB, normal: 800 MB)",
       {"Memory usage: 2500 MB"}},
      {"Process", "System Idle Process", "pid", 0, 45, 0,
       "System Idle Process: system-level activity pattern anomaly", {}},
      {"Process", "editor", "handles", 5000, 45, 0, "editor: handles for editor", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.type + "/" + tc.metric);
    Reset();
    // Only cases with a nonzero normal seed a baseline, and that baseline is what makes a "normal:
    // …" part appear.
    if (tc.normal != 0) SeedState(tc.type + "_" + tc.id + "_" + tc.metric, tc.normal, 500);
    std::vector<PotentialAnomaly> found = Check(tc.type, tc.id, tc.metric, tc.value, tc.lstm);
    // The memory, disk and network checks may also fire on the same record, so only the pattern
    // finding is kept.
    std::erase_if(found, [](const PotentialAnomaly& a) { return a.source != "LSTM_AUTOENCODER"; });
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].description, tc.description);
    ASSERT_FALSE(found[0].signals.empty());
    // The last signal is the deviation line, which depends on the score alone and is pinned
    // elsewhere, so it is dropped before comparing.
    found[0].signals.pop_back();
    EXPECT_EQ(found[0].signals, tc.signals);
  }
}

// With no recent process sample the finding stays on "System interrupts" with generic wording.
// Once a process sample at 80 % CPU is present, the finding names that process.
TEST_F(EngineChecksTest, SystemInterruptsNameTheCulpritWhenThereIsOne) {
  auto found = Check("Process", "System interrupts", "cpu_usage", 12, 45);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].component_id, "System interrupts");
  EXPECT_EQ(found[0].description, "System: High resource activity detected - checking for cause");
  EXPECT_EQ(found[0].signals,
            (std::vector<std::string>{"System resource pattern anomaly detected",
                                      "Multiple processes may be involved",
                                      "Check Task Manager for high resource usage",
                                      "Significant pattern deviation (45% anomaly score)"}));

  CHEEngine::ProcessSample hog;
  hog.process_name = "hog.exe";
  hog.cpu_percent = 80;
  // The sample is stamped with the fake clock's current wall time, so it counts as recent.
  hog.timestamp = kestrune::platform::ToWallTicks(clock_->WallNow());
  Peer::AddProcessSample(*engine_, hog);
  found = Check("Process", "System interrupts", "cpu_usage", 12, 25);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].component_id, "hog.exe");
  EXPECT_EQ(found[0].description, "hog.exe: Abnormal behavior pattern detected");
  EXPECT_EQ(found[0].signals,
            (std::vector<std::string>{"Process hog.exe showing unusual behavior",
                                      "Resource usage pattern changed from baseline",
                                      "Moderate pattern deviation (25% anomaly score)"}));
}

TEST_F(EngineChecksTest, ConfidenceIsClamped) {
  // A large plain baseline whose recent values are all hot: 1.0.
  CHEEngine::ComponentBaseline hot;
  // 2000 samples and a window whose values all sit above the mean push the raw confidence to 1.0,
  // which must come back as 0.99.
  hot.mean = 50;
  hot.count = 2000;
  hot.window = {60, 60, 60, 60};
  // This is a plain baseline under the metric key with no state suffix, unlike those seeded
  // through SeedState.
  Peer::SetBaseline(*engine_, "CPU_CPU0_temperature", hot);
  auto found = Check("CPU", "CPU0", "temperature", 72);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].confidence, 0.99);
  // Memory at 70 % with no baseline: 0.
  found = Check("Memory", "RAM", "utilization_percent", 70);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].confidence, 0.1);
}

// The same record is sent twice through ProcessSample, which reads the pattern score from
// score_source_. Only the copy marked last in its batch yields a finding, with 45 turned into a
// score of 0.45.
TEST_F(EngineChecksTest, OnlyTheClosingRecordGetsAPatternScore) {
  score_source_ = 45;
  CHEEngine::TelemetryData data;
  data.component_type = "CPU";
  data.component_id = "Overall";
  data.metric_name = "utilization_percent";
  data.value = 40;
  data.batch_number = 1;
  data.last_in_batch = false;
  Peer::ProcessSample(*engine_, data);
  {
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(found_.empty());
  }
  data.last_in_batch = true;
  Peer::ProcessSample(*engine_, data);
  std::lock_guard lock(mutex_);
  ASSERT_EQ(found_.size(), 1u);
  EXPECT_EQ(found_[0].source, "LSTM_AUTOENCODER");
  EXPECT_NEAR(found_[0].score, 0.45, 1e-12);
}

}  // namespace
}  // namespace Kestrune::CHE
