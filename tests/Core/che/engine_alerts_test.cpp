/*
 * Exercises CHEEngine's anomaly path through CHEEngineTestPeer. It covers candidate building and
 * the staged filter in StorePotentialAnomaly, the potential-anomaly list, the alert gate, and the
 * turning of an AnomalyReport into a ProposedEvent for the decision side. The fixture gives the
 * engine a FakeClock and two observers that append, under a mutex, every potential anomaly and
 * every report the engine emits. It also wraps the engine in a ProposalJournal, which collects
 * submitted proposals and can be told to throw. Tests whose proposals must reach the journal first
 * call PastHold, because during the start-up hold only emergencies get through.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Core/che/che_engine.h"
#include "tests/Core/che/che_test_support.h"
#include "tests/support/fake_clock.h"

namespace Kestrune::CHE {
namespace {

using Peer = CHEEngineTestPeer;
using testing::CheLogCapture;
using PotentialAnomaly = CHEEngine::PotentialAnomaly;
using AnomalyReport = CHEEngine::AnomalyReport;

// 2025-01-01 00:00:00 UTC, where a fresh FakeClock stands.
constexpr std::int64_t kT0 = 1735689600;

// Each test gets a fresh engine in the WORKING state; cases that need another state set it
// themselves.
class EngineAlertsTest : public ::testing::Test {
 protected:
  EngineAlertsTest() {
    CHEEngine::Services services;
    services.clock = &clock_;
    // Services is moved into the engine, so both observers must be set before construction; they
    // append under mutex_.
    services.observe_potential_anomaly = [this](const PotentialAnomaly& a) {
      std::lock_guard lock(mutex_);
      stored_.push_back(a);
    };
    services.observe_anomaly_report = [this](const AnomalyReport& r) {
      std::lock_guard lock(mutex_);
      reports_.push_back(r);
    };
    engine_ = std::make_unique<CHEEngine>(std::move(services));
    journal_ = std::make_unique<testing::ProposalJournal>(*engine_);
    Peer::SetCurrentState(*engine_, WORKING);
  }

  // Whole seconds since the epoch, the unit of report timestamps; event timestamps are these times
  // 10'000'000.
  std::int64_t WallSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch())
        .count();
  }

  PotentialAnomaly Anomaly(const std::string& description, double score) const {
    PotentialAnomaly a;
    // A fixed id, so repeated findings share it, and the upgrade report can be matched by id.
    a.id = "CHE_00000000000000aa";
    a.source = "Test";
    a.component = "Memory";
    a.component_id = "RAM";
    a.description = description;
    a.score = score;
    a.confidence = 0.5;
    a.timestamp = WallSeconds();
    a.severity = "low";
    return a;
  }

  // The defaults pass the gate while WORKING: confidence 0.6 is exactly the minimum, and two
  // signals meet the multi-signal check.
  AnomalyReport Report(const std::string& description) const {
    AnomalyReport r;
    r.id = "CHE_00000000000000bb";
    r.component = "GPU";
    r.component_id = "GPU0";
    r.score = 0.5;
    r.confidence = 0.6;
    r.severity = "medium";
    r.description = description;
    r.signals = {"a", "b"};
    r.timestamp = WallSeconds();
    return r;
  }

  // Moves past the start-up hold, so every proposal reaches the manager.
  void PastHold() { clock_.Advance(std::chrono::seconds(100)); }

  // Every proposal that reached the journal, in submission order.
  std::vector<ProposedEvent> Proposals() { return journal_->Events(); }

  kestrune::testing::FakeClock clock_;
  std::unique_ptr<CHEEngine> engine_;
  std::unique_ptr<testing::ProposalJournal> journal_;
  // Guards stored_ and reports_, which the engine's observers fill.
  std::mutex mutex_;
  std::vector<PotentialAnomaly> stored_;
  std::vector<AnomalyReport> reports_;
};

// --- Validation ---------------------------------------------------------

TEST_F(EngineAlertsTest, CandidatesCountSignalsAndModelsByTheirRules) {
  struct Case {
    const char* name;
    std::function<void(PotentialAnomaly&)> change;
    std::int32_t state;
    std::int32_t signals;
    std::int32_t models;
  };
  // Reading the rows: score 0.35 counts two models where 0.2 counts none. A Behavioral source in
  // either case, the LSTM, failure, degradation and disk sources, and confidence 0.61 each add one
  // model. While busy, a score of 0.26 or escalation adds one, and state 8 behaves as busy. LSTM
  // or Pattern in the text adds a signal and a model, but both together still add only one signal.
  const std::vector<Case> cases = {
      {"plain finding while idle", [](auto&) {}, IDLE, 0, 0},
      {"score 0.35 gets two models", [](auto& a) { a.score = 0.35; }, IDLE, 0, 2},
      {"Behavioral source", [](auto& a) { a.source = "Behavioral"; }, IDLE, 0, 1},
      {"BEHAVIORAL source", [](auto& a) { a.source = "BEHAVIORAL"; }, IDLE, 0, 1},
      {"busy process", [](auto& a) {
         a.component = "Process";
         a.score = 0.21;
       }, IDLE, 0, 1},
      {"LSTM in the text", [](auto& a) { a.description = "LSTM says so"; }, IDLE, 1, 1},
      {"LSTM source", [](auto& a) { a.source = "LSTM_AUTOENCODER"; }, IDLE, 0, 1},
      {"Pattern in the text", [](auto& a) { a.description = "Pattern seen"; }, IDLE, 1, 1},
      {"LSTM and Pattern count once", [](auto& a) { a.description = "LSTM Pattern"; }, IDLE, 1,
       2},
      {"Bottleneck in the text", [](auto& a) { a.description = "Bottleneck"; }, IDLE, 0, 1},
      {"failure predictor", [](auto& a) { a.source = "FAILURE_PREDICTOR"; }, IDLE, 0, 1},
      {"degradation scorer", [](auto& a) { a.source = "DEGRADATION_SCORER"; }, IDLE, 0, 1},
      {"disk predictor", [](auto& a) { a.source = "DISK_PREDICTOR"; }, IDLE, 0, 1},
      {"confidence 0.61", [](auto& a) { a.confidence = 0.61; }, IDLE, 0, 1},
      {"escalating while working", [](auto& a) { a.escalating = true; }, WORKING, 0, 1},
      {"score 0.26 while working", [](auto& a) { a.score = 0.26; }, WORKING, 0, 1},
      {"no state yet counts as busy", [](auto& a) { a.score = 0.26; }, 8, 0, 1},
      {"strong with signals", [](auto& a) {
         a.score = 0.6;
         a.signals = {"x", "y"};
       }, WORKING, 3, 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Peer::SetCurrentState(*engine_, tc.state);
    PotentialAnomaly a = Anomaly("plain", 0.2);
    // The metric is set, yet the candidate's metric_name is expected to stay empty.
    a.metric = "utilization_percent";
    tc.change(a);
    const AnomalyCandidate c = Peer::BuildCandidate(*engine_, a);
    EXPECT_EQ(c.correlated_signals, tc.signals);
    EXPECT_EQ(c.models_agreeing, tc.models);
    EXPECT_EQ(c.models_total, 5);
    EXPECT_EQ(c.anomaly_id, a.id);
    EXPECT_EQ(c.component_type, a.component);
    EXPECT_EQ(c.component_id, a.component_id);
    EXPECT_EQ(c.metric_name, "");
    // The score is turned into percent values: times 100 for current_value and deviation_percent,
    // times 4 for z_score, with baseline 0.
    EXPECT_DOUBLE_EQ(c.current_value, a.score * 100);
    EXPECT_DOUBLE_EQ(c.deviation_percent, a.score * 100);
    EXPECT_EQ(c.baseline_value, 0.0);
    EXPECT_DOUBLE_EQ(c.z_score, a.score * 4);
    EXPECT_EQ(static_cast<std::int32_t>(c.activity_state), tc.state);
    EXPECT_FALSE(c.normal_for_context);
    EXPECT_DOUBLE_EQ(c.confidence, a.confidence * 100);  // the pipeline's percent
  }
}

TEST_F(EngineAlertsTest, SustainedRunsContinueWithinThirtyOneSeconds) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  EXPECT_EQ(Peer::TrackSustained(*engine_, "CPU_HIGH", "CPU0", 0.5), 0);
  clock_.Advance(seconds(10));
  EXPECT_EQ(Peer::TrackSustained(*engine_, "CPU_HIGH", "CPU0", 0.7), 10);
  clock_.Advance(seconds(10));
  EXPECT_EQ(Peer::TrackSustained(*engine_, "CPU_HIGH", "CPU0", 0.6), 20);
  // 30.9 s is within the 31 s window, so the run continues: the return is seconds since the run
  // began (50), the count grows to 4, and peak_score keeps 0.7.
  clock_.Advance(milliseconds(30900));
  EXPECT_EQ(Peer::TrackSustained(*engine_, "CPU_HIGH", "CPU0", 0.6), 50);
  auto entry = Peer::SustainedConditions(*engine_).at("CPU_HIGH_CPU0");
  EXPECT_EQ(entry.count, 4);
  EXPECT_EQ(entry.peak_score, 0.7);
  // A gap of a full 31 s starts a new run: the return drops to 0, count to 1, and peak_score to
  // the new score, while the entry stays active.
  clock_.Advance(seconds(31));
  EXPECT_EQ(Peer::TrackSustained(*engine_, "CPU_HIGH", "CPU0", 0.4), 0);
  entry = Peer::SustainedConditions(*engine_).at("CPU_HIGH_CPU0");
  EXPECT_EQ(entry.count, 1);
  EXPECT_EQ(entry.peak_score, 0.4);
  EXPECT_TRUE(entry.active);
}

TEST_F(EngineAlertsTest, TheFallbackConditionTagIsTheComponentAndMetric) {
  PotentialAnomaly a = Anomaly("Network download_mbps spike: 45 Mbps (4x normal) on eth0", 0.4);
  a.component = "Network";
  a.component_id = "eth0";
  a.metric = "download_mbps";
  // Each call records a sustained condition. With a metric the key is component_metric_id; without
  // one, a description mentioning Disk maps to DISK_HIGH_id, and anything else to component_id.
  Peer::BuildCandidate(*engine_, a);
  a.metric = "";
  a.description = "something else 12";
  Peer::BuildCandidate(*engine_, a);
  a.description = "Disk queue";
  Peer::BuildCandidate(*engine_, a);
  const auto conditions = Peer::SustainedConditions(*engine_);
  EXPECT_EQ(conditions.size(), 3u);
  EXPECT_TRUE(conditions.contains("Network_download_mbps_eth0"));
  EXPECT_TRUE(conditions.contains("Network_eth0"));
  EXPECT_TRUE(conditions.contains("DISK_HIGH_eth0"));
}

TEST_F(EngineAlertsTest, OutcomesDropStoreOrUpgrade) {
  CheLogCapture log;
  // Stage 1 rejects: dropped.
  Peer::SetCurrentState(*engine_, WORKING);
  // Score 0.2 gives 20% deviation and a z-score of 0.8, below stage 0's bar.
  engine_->StorePotentialAnomaly(Anomaly("weak finding", 0.2));
  EXPECT_EQ(log.Count("[CHE v2 FILTER] Anomaly 'weak finding' rejected at stage 0: Insufficient "
                      "deviation (20% deviation, z-score: 0.800000)"),
            1u);
  // Stage 2 rejects: dropped.
  PotentialAnomaly lonely = Anomaly("lonely finding", 0.4);
  // One signal fails the correlation stage, which needs two.
  lonely.signals = {"one"};
  engine_->StorePotentialAnomaly(lonely);
  EXPECT_EQ(log.Count("[CHE v2 FILTER] Anomaly 'lonely finding' rejected at stage 1: "
                      "Insufficient correlation (only 1 correlated signals, need 2)"),
            1u);
  // Rejected findings never enter the list.
  EXPECT_TRUE(Peer::PotentialAnomalies(*engine_).empty());

  // Stage 4 rejects the first two sightings: stored as early warnings.
  PotentialAnomaly strong = Anomaly("strong finding", 0.6);
  strong.signals = {"x", "y"};
  strong.confidence = 0.7;
  strong.severity = "critical";
  strong.metric = "utilization_percent";
  engine_->StorePotentialAnomaly(strong);
  clock_.Advance(std::chrono::seconds(5));
  // The timestamp moves with the clock, so each sighting is 5 s after the last.
  strong.timestamp += 5;
  engine_->StorePotentialAnomaly(strong);
  EXPECT_EQ(log.Count("[CHE v2 VALIDATED] Early warning 'strong finding' passed 3 stages"), 2u);
  EXPECT_EQ(Peer::PotentialAnomalies(*engine_).size(), 1u);  // refreshed, not added

  // The third sighting passes all seven stages.
  clock_.Advance(std::chrono::seconds(5));
  strong.timestamp += 5;
  engine_->StorePotentialAnomaly(strong);
  EXPECT_EQ(log.Count("[CHE v2 UPGRADE] Anomaly 'strong finding' passed all stages - upgrading "
                      "to alert"),
            1u);
  // The upgrade refreshes the same entry rather than adding one.
  EXPECT_EQ(Peer::PotentialAnomalies(*engine_).size(), 1u);
  // Only an upgrade reaches observe_anomaly_report; the early-warning sightings do not.
  ASSERT_EQ(reports_.size(), 1u);
  const AnomalyReport& r = reports_.front();
  EXPECT_EQ(r.id, strong.id);
  EXPECT_EQ(r.component, "Memory");
  EXPECT_EQ(r.component_id, "RAM");
  EXPECT_EQ(r.score, 0.6);
  EXPECT_DOUBLE_EQ(r.confidence, 0.7);  // final_confidence / 100
  EXPECT_EQ(r.severity, "critical");
  EXPECT_EQ(r.description, "strong finding");
  EXPECT_EQ(r.recommendation, "");
  EXPECT_EQ(r.signals, strong.signals);
  EXPECT_EQ(r.timestamp, strong.timestamp);
  EXPECT_EQ(r.metric, "utilization_percent");
  // Five findings: the two rejected ones and three sightings of the strong one.
  EXPECT_EQ(stored_.size(), 5u);  // the observer saw every finding
}

TEST_F(EngineAlertsTest, WithoutAPipelineEveryFindingIsStored) {
  // With no pipeline no stage runs, so even a finding that stage 0 would reject is stored.
  Peer::RemoveAlertPipeline(*engine_);
  engine_->StorePotentialAnomaly(Anomaly("weak finding", 0.2));
  EXPECT_EQ(Peer::PotentialAnomalies(*engine_).size(), 1u);
}

TEST_F(EngineAlertsTest, TheListRefreshesNearbyScoresAndAddsTheRest) {
  Peer::RemoveAlertPipeline(*engine_);
  engine_->StorePotentialAnomaly(Anomaly("one", 0.25));
  clock_.Advance(std::chrono::seconds(10));
  PotentialAnomaly near = Anomaly("two", 0.3);  // 0.05 away
  near.distance_to_threshold = 0.2;
  near.timestamp = kT0;  // refreshed entries take "now", not this
  // Score 0.3 is within 0.05 of the entry's 0.25, so it refreshes that entry: score and
  // distance_to_threshold are taken over, the timestamp becomes now, and the description stays.
  engine_->StorePotentialAnomaly(near);
  auto list = Peer::PotentialAnomalies(*engine_);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].timestamp, kT0 + 10);
  EXPECT_EQ(list[0].score, 0.3);
  EXPECT_EQ(list[0].distance_to_threshold, 0.2);
  EXPECT_EQ(list[0].description, "one");

  engine_->StorePotentialAnomaly(Anomaly("three", 0.4));  // 0.1 away
  EXPECT_EQ(Peer::PotentialAnomalies(*engine_).size(), 2u);

  // 301 s later the walk stops at the newest entry: the same score is
  // added again instead of refreshing it.
  clock_.Advance(std::chrono::seconds(301));
  // Same score as "three", yet added as a new entry, because the refresh is not reached after 301
  // s.
  engine_->StorePotentialAnomaly(Anomaly("four", 0.4));
  list = Peer::PotentialAnomalies(*engine_);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list.back().description, "four");
}

TEST_F(EngineAlertsTest, TheListKeepsFiveHundredAndMarksEscalation) {
  Peer::RemoveAlertPipeline(*engine_);
  // 501 findings with distinct ids exceed the cap of 500, so the oldest, id0, is dropped.
  for (int i = 0; i < 501; ++i) {
    PotentialAnomaly a = Anomaly("finding", 0.2);
    a.component_id = "id" + std::to_string(i);
    engine_->StorePotentialAnomaly(a);
  }
  auto list = Peer::PotentialAnomalies(*engine_);
  ASSERT_EQ(list.size(), 500u);
  EXPECT_EQ(list.front().component_id, "id1");
  EXPECT_EQ(list.back().component_id, "id500");

  const auto store = [&](const std::string& source, double score) {
    PotentialAnomaly a = Anomaly("cpu", score);
    a.component = "CPU";
    a.component_id = "CPU";
    a.source = source;
    engine_->StorePotentialAnomaly(a);
    // In this run escalating is set when a CPU finding's score rises over the previous one's (0.5
    // to 0.6) and clear when it falls back (0.5).
    return Peer::PotentialAnomalies(*engine_).back().escalating;
  };
  EXPECT_FALSE(store("first", 0.5));
  EXPECT_TRUE(store("second", 0.6));
  EXPECT_FALSE(store("third", 0.5));
}

// --- The alert gate -------------------------------------------------------

TEST_F(EngineAlertsTest, TheGateBlocksWeakExpectedAndKnownFindings) {
  CheLogCapture log;
  // ResetAlertGateCalls takes no engine, so the count it resets is not held by this engine;
  // resetting restarts numbering and logging at call one.
  Peer::ResetAlertGateCalls();
  struct Case {
    const char* name;
    std::function<void(AnomalyReport&)> change;
    std::int32_t state;
    bool passes;
    std::string line;
  };
  // Confidence must be at least 0.6, and a single signal is blocked. CPU in MAINTENANCE and a
  // component named exactly Disk while IDLE count as expected load. "Windows Update" matches only
  // with that capitalisation, and score 0.96 with "suspicious" alerts on the malware line.
  const std::vector<Case> cases = {
      {"confidence 0.6", [](auto&) {}, WORKING, true, "  ??? ALERT: Passed all checks!"},
      {"confidence 0.59", [](auto& r) { r.confidence = 0.59; }, WORKING, false,
       "  ??? Blocked: Confidence too low (0.59 < 0.6)"},
      {"one signal", [](auto& r) { r.signals = {"a"}; }, WORKING, false,
       "  ??? Blocked: Single signal anomaly (needs multi-signal correlation)"},
      {"CPU in maintenance", [](auto& r) { r.component = "CPU"; }, MAINTENANCE, false,
       "  ??? Blocked: Expected for current system state"},
      {"Disk while idle", [](auto& r) { r.component = "Disk"; }, IDLE, false,
       "  ??? Blocked: Expected for current system state"},
      {"Disk while gaming", [](auto& r) { r.component = "Disk"; }, GAMING, true, ""},
      {"a named disk while idle", [](auto& r) { r.component = "Disk C:"; }, IDLE, true, ""},
      {"Windows Update", [](auto& r) { r.description = "busy: Windows Update"; }, WORKING, false,
       "  ??? Blocked: Known system task"},
      {"windows update", [](auto& r) { r.description = "busy: windows update"; }, WORKING, true,
       ""},
      {"suspicious", [](auto& r) {
         r.score = 0.96;
         r.description = "suspicious activity";
       }, WORKING, true, "  ??? ALERT: Matches malware pattern!"},
      {"Antivirus, eleventh call", [](auto& r) { r.description = "Antivirus scan"; }, WORKING,
       false, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Peer::SetCurrentState(*engine_, tc.state);
    AnomalyReport r = Report("finding");
    tc.change(r);
    log.Clear();
    EXPECT_EQ(Peer::ShouldGenerateAlert(*engine_, r), tc.passes);
    // An empty line means the case checks no particular log line.
    if (!tc.line.empty()) {
      EXPECT_EQ(log.Count(tc.line), 1u);
    }
  }
  // The eleventh call logged nothing.
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(EngineAlertsTest, TheFirstGateCallLogsItsHeader) {
  CheLogCapture log;
  Peer::ResetAlertGateCalls();
  Peer::ShouldGenerateAlert(*engine_, Report("finding"));
  // After the reset the header numbers calls from 1 and names component_id before the component
  // type.
  EXPECT_EQ(log.Count("\n[CHE ALERT CHECK #1] Component: GPU0, Type: GPU"), 1u);
  EXPECT_EQ(log.Count("  Confidence: 0.6 (min: 0.6)"), 1u);
  // Detail lines such as the confidence check are logged at DEBUG.
  EXPECT_EQ(log.LevelOf("  Confidence: 0.6 (min: 0.6)"), LogLevel::DEBUG);
}

// --- Events and proposals ---------------------------------------------------

TEST_F(EngineAlertsTest, AnEventCarriesTheReportAsTheTableSays) {
  PastHold();
  AnomalyReport r = Report("CPU busy");
  r.component = "CPU";
  r.component_id = "Overall";
  r.metric = "utilization_percent";
  r.score = 0.45;
  r.confidence = 0.62608;
  r.severity = "medium";
  r.signals = {"a", "b", "c"};
  r.recommendation = "r";
  Peer::BuildAnomalyEvent(*engine_, r);

  const auto proposals = Proposals();
  ASSERT_EQ(proposals.size(), 1u);
  // units "score" and reference 0.5 are fixed. medium maps to severity 0, and the title gets a
  // "CHE: " prefix. The message appends the recommendation and the comma-joined signals, reasons
  // add cpu_high for CPU utilization, and the TTL is 600 s.
  const ProposedEvent& e = proposals.front();
  EXPECT_EQ(e.kind, "che_anomaly");
  EXPECT_EQ(e.component, "CPU");
  EXPECT_EQ(e.component_id, "Overall");
  // The record's metric, not the first signal: keys stay stable per metric.
  EXPECT_EQ(e.metric, "utilization_percent");
  EXPECT_EQ(e.units, "score");
  EXPECT_EQ(e.value, 0.45);
  EXPECT_EQ(e.reference, 0.5);
  EXPECT_EQ(e.confidence, 0.62608);
  EXPECT_EQ(e.severity, 0);
  EXPECT_EQ(e.title, "CHE: CPU busy");
  EXPECT_EQ(e.message, "CPU busy\nRecommendation: r\nSignals: a, b, c");
  EXPECT_EQ(e.reasons, (std::vector<std::string>{"a", "b", "c", "cpu_high"}));
  EXPECT_EQ(e.source, "CHE");
  // Report seconds become 100-ns ticks.
  EXPECT_EQ(e.timestamp, r.timestamp * 10'000'000);
  EXPECT_EQ(e.ttl_s, 600);

  const auto history = Peer::AlertHistory(*engine_);
  ASSERT_EQ(history.size(), 1u);
  // Each event also enters history, with priority 2, the WORKING context and the component_id as
  // its only component.
  EXPECT_EQ(history[0].priority, 2);
  EXPECT_FALSE(history[0].requires_action);
  EXPECT_EQ(history[0].context, "WORKING");
  EXPECT_EQ(history[0].components, std::vector<std::string>{"Overall"});
  EXPECT_EQ(Peer::RecentAnomalies(*engine_).size(), 1u);
  EXPECT_EQ(Peer::AnomaliesDetected(*engine_), 1);
  EXPECT_EQ(reports_.size(), 1u);
}

TEST_F(EngineAlertsTest, WithoutAMetricTheFirstSignalOrTheScoreNamesIt) {
  PastHold();
  AnomalyReport r = Report("GPU finding");
  r.signals = {"GPU load: 97%", "more"};
  Peer::BuildAnomalyEvent(*engine_, r);
  AnomalyReport blank = Report("nameless finding");
  blank.component = "";
  blank.component_id = "";
  Peer::BuildAnomalyEvent(*engine_, blank);
  const auto proposals = Proposals();
  ASSERT_EQ(proposals.size(), 2u);
  EXPECT_EQ(proposals[0].metric, "GPU load: 97%");
  // An empty component becomes System, and an empty id becomes GLOBAL; with no metric or signals
  // the event's metric is "a".
  EXPECT_EQ(proposals[1].component, "System");
  EXPECT_EQ(proposals[1].component_id, "GLOBAL");
  EXPECT_EQ(proposals[1].metric, "a");
  // The cooldown key is title_context_componentid, built from the report's blank id rather than
  // the event's GLOBAL.
  EXPECT_TRUE(Peer::LastAlertTimes(*engine_).contains("CHE: nameless finding_WORKING_"));
}

TEST_F(EngineAlertsTest, ReasonTagsFollowTheComponentAndMetric) {
  PastHold();
  struct Case {
    std::string component;
    std::string metric;
    std::vector<std::string> tags;
  };
  const std::vector<Case> cases = {
      {"CPU", "utilization_percent", {"cpu_high"}},
      {"CPU", "temperature", {"thermal_rise"}},
      {"GPU", "video_util", {"gpu_high", "video_engine"}},
      {"Storage", "disk_read_rate", {"disk_io_high"}},
      {"Memory", "utilization_percent", {"memory_spike"}},
      {"Network", "download_mbps", {"network_io_high"}},
      {"Sensor", "fan_rpm", {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].component + "/" + cases[i].metric);
    AnomalyReport r = Report("finding " + std::to_string(i));
    r.component = cases[i].component;
    r.metric = cases[i].metric;
    Peer::BuildAnomalyEvent(*engine_, r);
    const auto proposals = Proposals();
    ASSERT_EQ(proposals.size(), i + 1);
    // The report's own signals come first, and the component and metric tags follow.
    std::vector<std::string> expected = {"a", "b"};
    expected.insert(expected.end(), cases[i].tags.begin(), cases[i].tags.end());
    EXPECT_EQ(proposals.back().reasons, expected);
  }
}

TEST_F(EngineAlertsTest, TheCooldownHoldsRepeatsBack) {
  PastHold();
  struct Case {
    std::string description;
    std::int64_t held;    // seconds after the first that are still held
    std::int64_t passes;  // seconds after the first that pass
  };
  // A repeated title is held for 300 s. Capitalised Temperature or Thermal in the description
  // holds it for 1800 s, while a lowercase "temperature" gets the 300 s cooldown.
  const std::vector<Case> cases = {
      {"plain finding", 299, 300},
      {"Temperature finding", 1799, 1800},
      {"Thermal finding", 1799, 1800},
      {"temperature finding", 299, 300},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.description);
    const auto before = Proposals().size();
    const auto detected = Peer::AnomaliesDetected(*engine_);
    const auto history = Peer::AlertHistory(*engine_).size();
    AnomalyReport r = Report(tc.description);
    Peer::BuildAnomalyEvent(*engine_, r);
    // Only the report timestamp moves, so the cooldown is measured in report time, not clock time.
    r.timestamp += tc.held;
    Peer::BuildAnomalyEvent(*engine_, r);
    EXPECT_EQ(Proposals().size(), before + 1);
    EXPECT_EQ(Peer::AnomaliesDetected(*engine_), detected + 1);
    // A held repeat adds no proposal, no history entry and no detection count.
    EXPECT_EQ(Peer::AlertHistory(*engine_).size(), history + 1);
    r.timestamp += tc.passes - tc.held;
    Peer::BuildAnomalyEvent(*engine_, r);
    EXPECT_EQ(Proposals().size(), before + 2);
  }
  // A report the gate stops leaves nothing behind either.
  const auto detected = Peer::AnomaliesDetected(*engine_);
  AnomalyReport weak = Report("weak finding");
  weak.confidence = 0.1;
  Peer::BuildAnomalyEvent(*engine_, weak);
  EXPECT_EQ(Peer::AnomaliesDetected(*engine_), detected);
  // A gated report records no cooldown entry, so it cannot hold back a later report.
  EXPECT_FALSE(Peer::LastAlertTimes(*engine_).contains("CHE: weak finding_WORKING_GPU0"));
}

TEST_F(EngineAlertsTest, SeverityTextsMapToEventSeverities) {
  PastHold();
  const std::vector<std::pair<std::string, std::int32_t>> cases = {
      {"emergency", 3}, {"critical", 2}, {"warning", 1}, {"notice", 0}, {"Critical", 0}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    AnomalyReport r = Report("severity " + std::to_string(i));
    r.severity = cases[i].first;
    Peer::BuildAnomalyEvent(*engine_, r);
    ASSERT_EQ(Proposals().size(), i + 1);
    EXPECT_EQ(Proposals().back().severity, cases[i].second) << cases[i].first;
  }
}

TEST_F(EngineAlertsTest, TheStartUpHoldKeepsAllButEmergenciesFromTheManager) {
  clock_.Advance(std::chrono::seconds(10));
  AnomalyReport emergency = Report("emergency finding");
  emergency.severity = "emergency";
  emergency.timestamp = WallSeconds();
  // At T0 + 10, inside the hold, an emergency still reaches the manager.
  Peer::BuildAnomalyEvent(*engine_, emergency);
  ASSERT_EQ(Proposals().size(), 1u);
  EXPECT_EQ(Proposals()[0].severity, 3);

  clock_.Advance(std::chrono::seconds(50));  // T0 + 60
  AnomalyReport critical = Report("critical finding");
  critical.severity = "critical";
  critical.timestamp = WallSeconds();
  Peer::BuildAnomalyEvent(*engine_, critical);
  // At T0 + 60 a critical report is still held back.
  EXPECT_EQ(Proposals().size(), 1u);
  ProposedEvent event;
  event.severity = 2;
  event.confidence = 1.3;
  // During the hold SubmitProposal answers itself: inactive, tier 0, not newly raised, with
  // confidence 1.3 clamped to 1.0.
  const Decision held = engine_->SubmitProposal(event);
  EXPECT_FALSE(held.active);
  EXPECT_EQ(held.tier, 0);
  EXPECT_EQ(held.confidence, 1.0);
  EXPECT_FALSE(held.newly_raised);
  EXPECT_EQ(Proposals().size(), 1u);

  clock_.Advance(std::chrono::seconds(40));  // T0 + 100
  // A new description keeps this report's cooldown key apart from the earlier critical one's.
  critical.description = "critical finding again";
  critical.timestamp = WallSeconds();
  Peer::BuildAnomalyEvent(*engine_, critical);
  ASSERT_EQ(Proposals().size(), 2u);
  EXPECT_EQ(Proposals()[1].severity, 2);
}

TEST_F(EngineAlertsTest, WithThePipelineOffTheEngineAnswersItself) {
  PastHold();
  Peer::SetDecisionPipelineEnabled(*engine_, false);
  struct Case {
    std::int32_t severity;
    bool active;
    std::int32_t tier;
  };
  // With the pipeline off, severity alone decides the answer: 0 gives an inactive tier 1, 1 an
  // active tier 1, and 2 or 3 an active tier 2. Confidence -0.2 is clamped to 0, and nothing
  // reaches the journal.
  for (const Case& tc : {Case{0, false, 1}, Case{1, true, 1}, Case{2, true, 2}, Case{3, true, 2}}) {
    ProposedEvent event;
    event.severity = tc.severity;
    event.confidence = -0.2;
    const Decision d = engine_->SubmitProposal(event);
    EXPECT_EQ(d.active, tc.active) << tc.severity;
    EXPECT_EQ(d.tier, tc.tier) << tc.severity;
    EXPECT_EQ(d.confidence, 0.0);
    EXPECT_TRUE(d.newly_raised);
    EXPECT_TRUE(d.reasons.empty());
  }
  EXPECT_TRUE(Proposals().empty());
}

TEST_F(EngineAlertsTest, AThrowingManagerIsLoggedAndEventBuildingGoesOn) {
  CheLogCapture log;
  PastHold();
  journal_->ThrowOnNext("manager down");
  Peer::BuildAnomalyEvent(*engine_, Report("finding"));
  // The exception is caught and logged at ERROR; history, the recent list and the detection count
  // are still updated.
  EXPECT_EQ(log.LevelOf("[CHE] SubmitProposal error: manager down"), LogLevel::ERROR);
  EXPECT_EQ(Peer::AlertHistory(*engine_).size(), 1u);
  EXPECT_EQ(Peer::RecentAnomalies(*engine_).size(), 1u);
  EXPECT_EQ(Peer::AnomaliesDetected(*engine_), 1);
  EXPECT_TRUE(Proposals().empty());

  journal_->ThrowOnNext("again");
  // A direct submission that throws gets an inactive, tier-0 decision that is not newly raised.
  const Decision d = engine_->SubmitProposal(ProposedEvent{});
  EXPECT_FALSE(d.active);
  EXPECT_EQ(d.tier, 0);
  EXPECT_FALSE(d.newly_raised);
}

TEST_F(EngineAlertsTest, HistoryAndRecentAnomaliesAreCapped) {
  PastHold();
  // 1001 distinct titles avoid the cooldown and exceed both caps.
  for (int i = 0; i < 1001; ++i) {
    Peer::BuildAnomalyEvent(*engine_, Report("finding " + std::to_string(i)));
  }
  const auto history = Peer::AlertHistory(*engine_);
  // History keeps the newest 1000, dropping finding 0; recent anomalies keep the newest 100, so
  // they start at finding 901.
  ASSERT_EQ(history.size(), 1000u);
  EXPECT_EQ(history.front().message, "finding 1");
  const auto recent = Peer::RecentAnomalies(*engine_);
  ASSERT_EQ(recent.size(), 100u);
  EXPECT_EQ(recent.front().description, "finding 901");
  EXPECT_EQ(Peer::AnomaliesDetected(*engine_), 1001);
}

TEST_F(EngineAlertsTest, UserFeedbackReachesTheLearner) {
  // true is stored as feedback type 0 and false as 1, with an empty comment and severity rating 3.
  engine_->SubmitUserFeedback("CHE_1", true);
  engine_->SubmitUserFeedback("CHE_2", false);
  const auto records = Peer::FeedbackRecords(*engine_);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].alert_id, "CHE_1");
  EXPECT_EQ(records[0].feedback_type, 0);
  EXPECT_EQ(records[0].user_comment, "");
  EXPECT_EQ(records[0].severity_rating, 3);
  EXPECT_EQ(records[1].alert_id, "CHE_2");
  EXPECT_EQ(records[1].feedback_type, 1);

  // Once the learner is removed, the test only checks that feedback calls still return.
  Peer::RemoveFeedbackLearning(*engine_);
  engine_->SubmitUserFeedback("CHE_3", true);  // nothing to reach, nothing happens
}

}  // namespace
}  // namespace Kestrune::CHE
