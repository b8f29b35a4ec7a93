/*
 * Tests the engine's per-metric baselines, its anomaly bookkeeping, its signal correlation, its
 * phase thresholds and its anomaly decision step. The fixture builds the engine with a fake clock
 * so timestamps can be reproduced. The test peer seeds private baselines, detector statistics,
 * alerts and queues, and reads them back. Some log limits count across the whole process, so the
 * log tests read those counters first and work out how many lines can still appear.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Core/che/anomaly_correlator.h"
#include "Core/che/anomaly_detector.h"
#include "Core/che/che_engine.h"
#include "tests/Core/che/che_test_support.h"
#include "tests/support/fake_clock.h"

namespace Kestrune::CHE {
namespace {

using Peer = CHEEngineTestPeer;
using Baseline = CHEEngine::ComponentBaseline;
using testing::CheLogCapture;

// The fake clock is passed in through Services, so the engine reads time only from clock_.
class EngineBaselinesTest : public ::testing::Test {
 protected:
  EngineBaselinesTest() {
    CHEEngine::Services services;
    services.clock = &clock_;
    engine_ = std::make_unique<CHEEngine>(std::move(services));
  }

  // A missing key fails the test without stopping it, and the default baseline lets later checks
  // still run.
  Baseline Get(const std::string& key) {
    const auto b = Peer::FindBaseline(*engine_, key);
    EXPECT_TRUE(b.has_value()) << key;
    return b.value_or(Baseline{});
  }

  // Variance is set to the square of std_dev so the two stay consistent; the window is left empty.
  static Baseline Seeded(double mean, double std_dev, std::int32_t count) {
    Baseline b;
    b.mean = mean;
    b.std_dev = std_dev;
    b.variance = std_dev * std_dev;
    b.count = count;
    return b;
  }

  // Ten values of 50 with a spread of 2 for "temperature": a reading of 80
  // classifies with score 1.
  void SeedTemperatureStatistics() {
    DetectorStatistics stats;
    stats.window.assign(10, 50.0);
    stats.mean = 50;
    stats.std_dev = 2;
    Peer::SetStatistics(*engine_, "temperature", stats);
  }

  // A value of 80 against the seeded mean of 50 and spread of 2.
  static CHEEngine::TelemetryData HotRecord(const std::string& metric) {
    CHEEngine::TelemetryData data;
    data.component_type = "CPU";
    data.component_id = "CPU0";
    data.metric_name = metric;
    data.value = 80;
    return data;
  }

  // clock_ is declared before engine_, so it is built first and destroyed last, and it outlives
  // the engine that points to it.
  kestrune::testing::FakeClock clock_;
  std::unique_ptr<CHEEngine> engine_;
};

TEST_F(EngineBaselinesTest, WelfordFoldsValuesAndKeepsTheLastHundred) {
  const Baseline fresh;
  // The default min and max are the largest finite doubles with opposite signs, so the first value
  // replaces both.
  EXPECT_EQ(fresh.min, 1.7976931348623157e308);
  EXPECT_EQ(fresh.max, -1.7976931348623157e308);

  // The stored key is the prefix, an underscore and the metric name.
  Peer::UpdateBaseline(*engine_, "CPU_CPU0", "one", 42.5);
  const Baseline one = Get("CPU_CPU0_one");
  EXPECT_EQ(one.mean, 42.5);
  EXPECT_EQ(one.count, 1);
  EXPECT_EQ(one.std_dev, 0.0);
  EXPECT_EQ(one.min, 42.5);
  EXPECT_EQ(one.max, 42.5);

  for (const double v : {2, 4, 4, 4, 5, 5, 7, 9}) {
    Peer::UpdateBaseline(*engine_, "CPU_CPU0", "set", v);
  }
  const Baseline set = Get("CPU_CPU0_set");
  EXPECT_DOUBLE_EQ(set.mean, 5.0);
  // For 2,4,4,4,5,5,7,9 the squared deviations from 5 add up to 32, and the variance divides by
  // n-1 = 7.
  EXPECT_DOUBLE_EQ(set.variance, 32.0 / 7.0);
  EXPECT_DOUBLE_EQ(set.std_dev, std::sqrt(32.0 / 7.0));
  EXPECT_EQ(set.min, 2.0);
  EXPECT_EQ(set.max, 9.0);

  // Values 0 to 100 go in; only the newest 100 are kept, so 0 is dropped and the window starts at
  // 1.
  for (int i = 0; i < 101; ++i) Peer::UpdateBaseline(*engine_, "CPU_CPU0", "long", i);
  const Baseline window = Get("CPU_CPU0_long");
  ASSERT_EQ(window.window.size(), 100u);
  EXPECT_EQ(window.window.front(), 1.0);
  EXPECT_EQ(window.window.back(), 100.0);
}

// The seeded count of 9999 reaches 10000 with one update, and ageing then cuts the count to 1000
// and scales the mean by 0.95 (50 to 47.5). Counts up to 9999 are left alone, and the next 10000
// resets again. With a count over 1000, ageing caps std_dev at twice the mean: 25 becomes 20 for a
// mean of 10, and 4 becomes -6 for a mean of -3. A count of exactly 1000 keeps 25.
TEST_F(EngineBaselinesTest, AgeingDecaysTheMeanAndCapsTheDeviation) {
  Peer::SetBaseline(*engine_, "CPU_CPU0_t", Seeded(50, 10, 9999));
  Peer::UpdateBaseline(*engine_, "CPU_CPU0", "t", 50);
  Peer::AgeBaseline(*engine_, "CPU_CPU0_t");
  Baseline b = Get("CPU_CPU0_t");
  EXPECT_EQ(b.count, 1000);
  EXPECT_DOUBLE_EQ(b.mean, 50.0 * 0.95);

  const auto feed = [&](int n) {
    for (int i = 0; i < n; ++i) {
      Peer::UpdateBaseline(*engine_, "CPU_CPU0", "t", 47.5);
      Peer::AgeBaseline(*engine_, "CPU_CPU0_t");
    }
  };
  feed(8999);
  EXPECT_EQ(Get("CPU_CPU0_t").count, 9999);
  feed(1);
  EXPECT_EQ(Get("CPU_CPU0_t").count, 1000);

  Peer::SetBaseline(*engine_, "k", Seeded(10, 25, 1001));
  Peer::AgeBaseline(*engine_, "k");
  EXPECT_EQ(Get("k").std_dev, 20.0);
  Peer::SetBaseline(*engine_, "neg", Seeded(-3, 4, 1001));
  Peer::AgeBaseline(*engine_, "neg");
  EXPECT_EQ(Get("neg").std_dev, -6.0);
  Peer::SetBaseline(*engine_, "young", Seeded(10, 25, 1000));
  Peer::AgeBaseline(*engine_, "young");
  EXPECT_EQ(Get("young").std_dev, 25.0);
}

// The record is counted under the raw name with the quote. A key with the quote turned into an
// underscore also exists, holding no values.
TEST_F(EngineBaselinesTest, AQuotedMetricNameKeysTheRawBaselineAndAgesAnEmptyCleanOne) {
  testing::StreamDriver driver(*engine_, clock_);
  driver.Batch({{"CPU", "CPU0", "te'mp", 55.0}});
  EXPECT_EQ(Get("CPU_CPU0_te'mp").count, 1);
  EXPECT_EQ(Get("CPU_CPU0_te_mp").count, 0);
}

// The maintenance pass resets the constant, single-value, negative-mean and wide baselines to
// empty, and leaves the 50/10 one alone. It trims a 1200-value window to its newest 700 (starting
// at 500), trims 1001 alerts to the newest 501, and trims 10001 queued records to batches 9001 to
// 10000. The network object stays the same one.
TEST_F(EngineBaselinesTest, TheMaintenancePassResetsTrimsAndKeepsASoundNetwork) {
  Baseline constant = Seeded(40, 0, 50);
  Baseline single = Seeded(7, 0, 1);
  Baseline negative = Seeded(-2, 1, 50);
  Baseline wide = Seeded(1, 6, 50);
  Baseline sound = Seeded(50, 10, 50);
  Baseline long_window = Seeded(50, 10, 1200);
  for (int i = 0; i < 1200; ++i) long_window.window.push_back(i);
  for (const auto& [key, b] : std::vector<std::pair<std::string, Baseline>>{
           {"constant", constant}, {"single", single}, {"negative", negative}, {"wide", wide},
           {"sound", sound}, {"long", long_window}}) {
    Peer::SetBaseline(*engine_, key, b);
  }
  Peer::PushAlerts(*engine_, 1001);
  Peer::QueueRecords(*engine_, 10001);
  const void* network = Peer::Network(*engine_);

  Peer::ApplyCriticalFixes(*engine_);

  for (const char* key : {"constant", "single", "negative", "wide"}) {
    SCOPED_TRACE(key);
    const Baseline b = Get(key);
    EXPECT_EQ(b.count, 0);
    EXPECT_EQ(b.mean, 0.0);
    EXPECT_TRUE(b.window.empty());
  }
  EXPECT_EQ(Get("sound").count, 50);
  const Baseline trimmed = Get("long");
  ASSERT_EQ(trimmed.window.size(), 700u);
  EXPECT_EQ(trimmed.window.front(), 500.0);

  const auto alerts = Peer::AlertIds(*engine_);
  ASSERT_EQ(alerts.size(), 501u);
  EXPECT_EQ(alerts.front(), "500");
  const auto queued = Peer::QueuedBatchNumbers(*engine_);
  ASSERT_EQ(queued.size(), 1000u);
  EXPECT_EQ(queued.front(), 9001);
  EXPECT_EQ(queued.back(), 10000);
  EXPECT_EQ(Peer::Network(*engine_), network);
}

TEST_F(EngineBaselinesTest, AnomalyIdsAndTheAnomalyList) {
  // Ids are "CHE_" followed by 16 lowercase hex digits, and two calls give different ids.
  const std::string id = CHEEngine::GenerateAnomalyId();
  ASSERT_EQ(id.size(), 20u);
  EXPECT_EQ(id.substr(0, 4), "CHE_");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  EXPECT_NE(CHEEngine::GenerateAnomalyId(), id);

  const Baseline b = Seeded(10, 2, 20);
  Peer::RecordAnomaly(*engine_, "Disk:C:read", 1, b, "IDLE");
  // 1001 records go in but the list holds 1000, so the first (IDLE) record is dropped and the
  // front one has value 2.
  for (int i = 2; i <= 1001; ++i) Peer::RecordAnomaly(*engine_, "CPU_CPU0_temp", i, b, "GAMING");
  const auto records = Peer::AnomalyRecords(*engine_);
  ASSERT_EQ(records.size(), 1000u);
  EXPECT_EQ(records.front().value, 2.0);
  // A key with no colon gives Unknown for both component and metric; "Disk:C:read" splits on
  // colons into Disk and C.
  EXPECT_EQ(records.front().component, "Unknown");
  EXPECT_EQ(records.front().metric, "Unknown");
  EXPECT_EQ(records.front().expected, 10.0);
  EXPECT_EQ(records.front().std_dev, 2.0);
  EXPECT_EQ(records.front().context, "GAMING");
  EXPECT_EQ(records.front().timestamp, kestrune::platform::ToWallTicks(clock_.WallNow()));

  Peer::RecordAnomaly(*engine_, "Disk:C:read", 1, b, "IDLE");
  const auto split = Peer::AnomalyRecords(*engine_).back();
  EXPECT_EQ(split.component, "Disk");
  EXPECT_EQ(split.metric, "C");
}

// Only deviations strictly above 3 count. Two such deviations give confidence 0.6 and three give
// 0.9. {3.5, 3.0} fails because 3.0 is not above 3. {1, 3.1, 3.2} gives 0.6 because only two of
// its three signals count.
TEST(AnomalyCorrelatorTest, TwoOrMoreDeviationsAboveThreeMakeAnAnomaly) {
  const auto signals = [](std::vector<double> deviations) {
    std::vector<AnomalySignal> list;
    for (const double d : deviations) {
      AnomalySignal s;
      s.deviation = d;
      list.push_back(s);
    }
    return list;
  };
  const AnomalyCorrelator correlator;
  const struct {
    std::vector<double> deviations;
    bool anomaly;
    double confidence;
  } rows[] = {
      {{3.5, 3.5}, true, 0.6},  {{3.5, 3.0}, false, 0.0}, {{3.5, 4, 9}, true, 0.9},
      {{9}, false, 0.0},        {{}, false, 0.0},         {{1, 3.1, 3.2}, true, 0.6},
  };
  for (const auto& row : rows) {
    const auto r = correlator.CorrelateSignals(signals(row.deviations));
    EXPECT_EQ(r.is_anomaly, row.anomaly);
    EXPECT_EQ(r.confidence, row.confidence);
  }
}

TEST(PhaseAlertThresholdTest, FallsWithThePhase) {
  const std::pair<std::int32_t, double> rows[] = {
      {0, 6.0}, {1, 6.0}, {2, 4.5}, {3, 3.0}, {4, 2.4000000000000004}, {7, 2.4000000000000004}};
  for (const auto& [phase, threshold] : rows) {
    EXPECT_EQ(CHEEngine::GetPhaseAlertThreshold("any", phase), threshold) << phase;
  }
}

// Keys with no statistics, or with only nine values, are always normal. With ten values, 58
// against a mean of 50 and a spread of 2 gives z = 4 and a change of 16%.
TEST_F(EngineBaselinesTest, ClassifyDeviationJudgesOnlyKeysWithTenValues) {
  EXPECT_EQ(Peer::Classify(*engine_, "fresh", 1000).type, "normal");
  EXPECT_EQ(Peer::Classify(*engine_, "fresh", 1000).score, 0.0);

  DetectorStatistics nine;
  nine.window.assign(9, 50.0);
  nine.mean = 50;
  nine.std_dev = 2;
  Peer::SetStatistics(*engine_, "nine", nine);
  EXPECT_EQ(Peer::Classify(*engine_, "nine", 1000).type, "normal");

  DetectorStatistics ten = nine;
  ten.window.push_back(50.0);
  Peer::SetStatistics(*engine_, "ten", ten);
  // z = 4 > 3 and a change of 16 %: statistical, score 4/5.
  const DeviationResult z = Peer::Classify(*engine_, "ten", 58);
  EXPECT_EQ(z.type, "statistical");
  EXPECT_DOUBLE_EQ(z.score, 0.8);
  EXPECT_EQ(z.description, "Value significantly deviates from baseline");
  EXPECT_EQ(z.reasons, (std::vector<std::string>{"Z-score: 4.000000", "Threshold: 3.000000"}));
  // Within z but 60 % over the newest five values: a sudden change.
  DetectorStatistics jump;
  // The mean is 55 and the spread 45, so 16 gives z = 39/45 and no z signal. Against the newest
  // five values (10) it is a 60% change, so the score is 0.6.
  jump.window = {100, 100, 100, 100, 100, 10, 10, 10, 10, 10};
  jump.mean = 55;
  jump.std_dev = 45;
  Peer::SetStatistics(*engine_, "jump", jump);
  const DeviationResult change = Peer::Classify(*engine_, "jump", 16);
  EXPECT_EQ(change.type, "sudden_change");
  EXPECT_NEAR(change.score, 0.6, 1e-6);
  ASSERT_EQ(change.reasons.size(), 1u);
  // A prefix check at position 0, since the printed rate lands just under 60.
  EXPECT_EQ(change.reasons[0].rfind("Change rate: 59.99", 0), 0u) << change.reasons[0];
}

// The decision step over plain values: the record's own signal, the model
// signals, the correlation, the classification and the phase threshold.
TEST_F(EngineBaselinesTest, TheDecisionStepCountsDeviationsAboveThePhaseThreshold) {
  CheLogCapture log;
  SeedTemperatureStatistics();
  const Baseline baseline = Seeded(50, 2, 40);

  // An LSTM score of 50 or a network score of 0.5 adds no signal, so the record's own deviation
  // alone is never found. Either 60 or 0.6 makes a second signal. An unseeded metric ("fan") finds
  // nothing. A found deviation is counted only above the phase threshold: 5 fails at phase 0 (6.0)
  // and passes at phase 2 (4.5), and 2.4 fails at phase 4.
  const struct {
    const char* name;
    double deviation;
    double lstm;
    double nn;
    const char* metric;  // "temperature" is seeded, "fan" is not
    std::int32_t phase;
    bool found;
    bool counted;
  } rows[] = {
      {"model limits add no signal", 7, 50, 0.5, "temperature", 0, false, false},
      {"lstm above its limit", 7, 60, 0, "temperature", 0, true, true},
      {"network above its limit", 7, 0, 0.6, "temperature", 0, true, true},
      {"empty detector", 7, 60, 0.6, "fan", 0, false, false},
      {"below phase 0", 5, 60, 0, "temperature", 0, true, false},
      {"above phase 2", 5, 60, 0, "temperature", 2, true, true},
      {"at phase 4", 2.4, 60, 0.6, "temperature", 4, true, false},
      {"record alone", 9, 0, 0, "temperature", 0, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The log is cleared each row so the Contains checks see only this row's lines.
    log.Clear();
    const std::int64_t before = Peer::AnomaliesDetected(*engine_);
    const std::size_t records = Peer::AnomalyRecords(*engine_).size();
    const std::int64_t below = Peer::BelowThresholdEvents();
    const CHEEngine::TelemetryData data = HotRecord(row.metric);
    EXPECT_EQ(Peer::DecideAnomaly(*engine_, data, baseline, row.deviation, row.lstm, row.nn,
                                  row.phase),
              row.found);
    EXPECT_EQ(Peer::AnomaliesDetected(*engine_), before + (row.counted ? 1 : 0));
    EXPECT_EQ(Peer::AnomalyRecords(*engine_).size(), records + (row.counted ? 1 : 0));
    EXPECT_EQ(log.Contains("[CHE] ??? Anomaly detected and counted! Component: CPU_CPU0"),
              row.counted);
    // The below-threshold line is logged only while the process-wide counter is under 20.
    const bool below_line = row.found && !row.counted && below < 20;
    EXPECT_EQ(log.Contains("[CHE] ??? Anomaly detected but below threshold. Component: CPU_CPU0"),
              below_line);
  }
}

// Runs 25 identical below-threshold decisions. The below-threshold line stops after the process
// has logged 20 and the LSTM line after 10; in a fresh process that is 20 and 10 lines. The
// counter still advances by all 25.
TEST_F(EngineBaselinesTest, TheDecisionLinesStopAtTheirLimits) {
  CheLogCapture log;
  SeedTemperatureStatistics();
  const CHEEngine::TelemetryData data = HotRecord("temperature");
  // Both counters belong to the process: other tests of this process may
  // have used part of each allowance.
  const std::int64_t below = Peer::BelowThresholdEvents();
  const std::int64_t lstm = Peer::LstmLines();
  for (int i = 0; i < 25; ++i) {
    Peer::DecideAnomaly(*engine_, data, Seeded(50, 2, 40), 5, 60, 0, 0);
  }
  const auto expected = [](std::int64_t used, std::int64_t limit) {
    return static_cast<std::size_t>(std::clamp<std::int64_t>(limit - used, 0, 25));
  };
  std::size_t below_lines = 0;
  std::size_t lstm_lines = 0;
  for (const auto& line : log.Lines()) {
    if (line.rfind("[CHE] ??? Anomaly detected but below threshold.", 0) == 0) ++below_lines;
    if (line == "[CHE ANOMALY] LSTM detected potential anomaly! Score: 60% for CPU/temperature") {
      ++lstm_lines;
    }
  }
  EXPECT_EQ(below_lines, expected(below, 20));
  EXPECT_EQ(lstm_lines, expected(lstm, 10));
  EXPECT_EQ(Peer::BelowThresholdEvents(), below + 25);
}

}  // namespace
}  // namespace Kestrune::CHE
