/*
 * Tests when the engine's periodic analyses run while samples are fed in, and how each analysis
 * result is sorted into bands. A result can lead to a potential anomaly, an anomaly report, both,
 * or nothing. Fixed analyzer, predictor and scorer subclasses replace the engine's own through the
 * Services factory hooks. BandEngine keeps raw pointers to them and collects whatever the two
 * observer hooks receive. Each case builds a fresh BandEngine, sets the fixed result, runs one
 * analysis through the test peer, then checks the collected outputs and the captured log lines.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Core/che/che_engine.h"
#include "tests/Core/che/che_test_support.h"

namespace Kestrune::CHE {
namespace {

using testing::CheLogCapture;
using testing::FreshEngine;
using Peer = CHEEngineTestPeer;

// Header line whose count in the captured log marks one run of the periodic analyses; the leading
// newline is part of the text matched.
constexpr const char* kFrameLine = "\n[CHE INTELLIGENT ANALYSIS] Running system analysis...";

// Answers fixed results in place of the engine's own analyses.
struct FixedAnalyzer final : BottleneckAnalyzer {
  using BottleneckAnalyzer::BottleneckAnalyzer;
  BottleneckAnalysis AnalyzeBottlenecks(const StateMetrics&) override { return result; }
  BottleneckAnalysis result;
};
struct FixedPredictor final : FailurePredictor {
  using FailurePredictor::FailurePredictor;
  FailurePrediction PredictFailure(const StateMetrics&, const std::string& component) override {
    // Only calls for "CPU" see the configured figures; every other component gets a default
    // prediction. component_id is always set to the name asked for.
    FailurePrediction p = component == "CPU" ? result : FailurePrediction{};
    p.component_id = component;
    return p;
  }
  FailurePrediction result;
};
struct FixedScorer final : DegradationScorer {
  using DegradationScorer::DegradationScorer;
  SystemHealthReport ScoreSystemHealth(const StateMetrics&) override { return result; }
  SystemHealthReport result;
};

// A fresh engine with the three fixed analyses and observers of what the
// bands hand on.
struct BandEngine {
  // fresh is declared after the pointers and vectors, so they are already initialised when its
  // construction runs the factories. Declared earlier, their nullptr defaults would overwrite the
  // pointers the factories store.
  BandEngine() : fresh(Services(*this)) {}

  // Each lambda captures self by reference and records a raw pointer before handing ownership to
  // the engine. The pointers therefore stay valid only while the engine holds the objects, and a
  // BandEngine must not be copied or moved once built.
  static CHEEngine::Services Services(BandEngine& self) {
    CHEEngine::Services services;
    services.make_bottleneck_analyzer = [&self](CHEEngine& e) {
      auto analyzer = std::make_unique<FixedAnalyzer>(e);
      self.analyzer = analyzer.get();
      return analyzer;
    };
    services.make_failure_predictor = [&self](CHEEngine& e) {
      auto predictor = std::make_unique<FixedPredictor>(e);
      self.predictor = predictor.get();
      return predictor;
    };
    services.make_degradation_scorer = [&self](CHEEngine& e) {
      auto scorer = std::make_unique<FixedScorer>(e);
      self.scorer = scorer.get();
      return scorer;
    };
    services.observe_potential_anomaly = [&self](const CHEEngine::PotentialAnomaly& a) {
      self.anomalies.push_back(a);
    };
    services.observe_anomaly_report = [&self](const CHEEngine::AnomalyReport& r) {
      self.reports.push_back(r);
    };
    return services;
  }

  FixedAnalyzer* analyzer = nullptr;
  FixedPredictor* predictor = nullptr;
  FixedScorer* scorer = nullptr;
  std::vector<CHEEngine::PotentialAnomaly> anomalies;
  std::vector<CHEEngine::AnomalyReport> reports;
  FreshEngine fresh;
};

// Fed one sample at a time, the frame line appears at 60, 80 and 100 but not at 20 or 40. The run
// fires on multiples of twenty only once the count is past fifty.
TEST(PeriodicAnalysesTest, RunEveryTwentySamplesAfterFifty) {
  FreshEngine fresh;
  CheLogCapture log;
  std::vector<std::int64_t> at;
  for (std::int64_t i = 1; i <= 100; ++i) {
    // Clearing before each sample ties any frame line to sample i alone.
    log.Clear();
    testing::FeedSamples(*fresh.engine, 1);
    if (log.Count(kFrameLine) > 0) at.push_back(i);
  }
  EXPECT_EQ(at, (std::vector<std::int64_t>{60, 80, 100}));

  // With three-metric batches every record that sees the value 60 runs
  // them: the closing record of one batch and the two first of the next.
  FreshEngine three;
  testing::FeedSamples(*three.engine, 59);
  testing::StreamDriver driver(*three.engine, three.clock);
  log.Clear();
  driver.Batch({{"CPU", "CPU0", "utilization_percent", 10},
                {"GPU", "GPU0", "load_percent", 10},
                {"Memory", "RAM", "utilization_percent", 10}});
  driver.Batch({{"CPU", "CPU0", "utilization_percent", 10},
                {"GPU", "GPU0", "load_percent", 10},
                {"Memory", "RAM", "utilization_percent", 10}});
  EXPECT_EQ(log.Count(kFrameLine), 3u);
}

// Severity is on a 0–100 scale. 50 gives nothing, 60 to 70 a "low" anomaly with threshold 0.7,
// 70.5 a "notice" anomaly with threshold 0.85, 85 a "warning" report and 95 a "critical" report.
// For 70.5 the score is 0.705 and the distance is 0.85 − 0.705 = 0.145.
TEST(PeriodicAnalysesTest, BottleneckBands) {
  struct Case {
    double severity;
    std::string recommendation;
    std::size_t anomalies;
    std::size_t reports;
    std::string severity_text;  // of the anomaly or report
    double threshold;
  };
  const std::vector<Case> cases = {
      {50, "r", 0, 0, "", 0},        {60, "Close things", 1, 0, "low", 0.7},
      {60, "", 1, 0, "low", 0.7},    {70, "r", 1, 0, "low", 0.7},
      {70.5, "r", 1, 0, "notice", 0.85}, {85, "r", 0, 1, "warning", 0},
      {95, "r", 0, 1, "critical", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.severity);
    BandEngine band;
    CheLogCapture log;
    band.analyzer->result.component = "CPU";
    band.analyzer->result.severity = c.severity;
    band.analyzer->result.recommendation = c.recommendation;
    band.analyzer->result.contributing_factors = {"High CPU utilization"};
    // The empty StateMetrics is ignored by FixedAnalyzer, so only the configured result decides
    // the band.
    Peer::RunBottleneckAnalysis(*band.fresh.engine, StateMetrics{});
    ASSERT_EQ(band.anomalies.size(), c.anomalies);
    ASSERT_EQ(band.reports.size(), c.reports);
    if (c.anomalies == 1) {
      const auto& a = band.anomalies[0];
      EXPECT_EQ(a.source, "BOTTLENECK_ANALYZER");
      EXPECT_EQ(a.component, "CPU");
      EXPECT_EQ(a.component_id, "CPU");
      EXPECT_EQ(a.severity, c.severity_text);
      EXPECT_EQ(a.alert_threshold, c.threshold);
      EXPECT_DOUBLE_EQ(a.score, c.severity / 100);
      EXPECT_DOUBLE_EQ(a.distance_to_threshold, c.threshold - a.score);
      EXPECT_EQ(a.timestamp, testing::kAnalysisWallSeconds);
      EXPECT_EQ(a.confidence, 0.0);  // confidence_score x 0.9 of a fresh engine
      // In the moderate band the severity is printed with one decimal, the recommendation (if any)
      // becomes the only signal, and a "[CHE Early Warning]" line is logged. Above 70 the
      // description gains an early-warning prefix and the contributing factors become the signals.
      if (c.severity <= 70) {
        const std::string description =
            "[BOTTLENECK ANALYZER] CPU showing moderate bottleneck: " +
            std::string(c.severity == 60 ? "60.0" : "70.0") + "% severity";
        EXPECT_EQ(a.description, description);
        EXPECT_EQ(a.signals, c.recommendation.empty()
                                 ? std::vector<std::string>{}
                                 : std::vector<std::string>{c.recommendation});
        EXPECT_EQ(log.Count("[CHE Early Warning] " + description), 1u);
      } else {
        EXPECT_EQ(a.description,
                  "[EARLY WARNING] [BOTTLENECK ANALYZER] System bottleneck detected in CPU");
        EXPECT_EQ(a.signals, std::vector<std::string>{"High CPU utilization"});
      }
    }
    if (c.reports == 1) {
      EXPECT_EQ(band.reports[0].severity, c.severity_text);
      EXPECT_EQ(band.reports[0].description,
                "[BOTTLENECK ANALYZER] System bottleneck detected in CPU");
    }
  }
}

// Each case sets probability p, confidence c and hours left. Medium anomalies carry only the first
// three risk factors and do not escalate. Escalating anomalies and reports carry the full signal
// list. A low-probability, low-confidence case logs a monitoring-only line, and a low-probability,
// high-confidence case stays silent.
TEST(PeriodicAnalysesTest, FailureBands) {
  struct Case {
    std::string name;
    double p;
    double c;
    std::int32_t hours;
    std::string mode;
    std::string anomaly_severity;  // "" for none
    std::string report_severity;   // "" for none
    std::string description;
  };
  const std::vector<Case> cases = {
      {"signs", 0.7, 0.6, 8760, "", "medium", "",
       "[FAILURE PREDICTOR] CPU showing early warning signs: 70.0% failure risk"},
      {"signs soon", 0.5, 0.6, 100, "", "medium", "",
       "[FAILURE PREDICTOR] CPU showing early warning signs: 50.0% failure risk (estimated 100 "
       "hours)"},
      {"early", 0.65, 0.7, 200, "", "warning", "",
       "[EARLY WARNING (< 1 week)] CPU failure risk: 1-2 weeks"},
      {"high", 0.85, 0.7, 200, "", "", "critical", "[HIGH RISK] CPU failure risk: 1-2 weeks"},
      {"imminent", 0.61, 0.7, 12, "", "", "critical",
       "[IMMINENT (< 24 hours)] CPU failure risk: < 1 week"},
      // No hours left counts as imminent too.
      {"no hours", 0.75, 0.7, 0, "Wear", "", "critical",
       "[IMMINENT (< 24 hours)] CPU significant degradation detected (Wear)"},
      {"learning", 0.3, 0.4, 8760, "", "", "", ""},
      {"quiet", 0.2, 0.9, 8760, "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BandEngine band;
    CheLogCapture log;
    FailurePrediction& p = band.predictor->result;
    p.failure_probability = c.p;
    p.confidence = c.c;
    p.time_to_failure_hours = c.hours;
    p.failure_mode = c.mode;
    p.recommendation = "Cool it";
    p.risk_factors = {"r1", "r2", "r3", "r4"};
    p.warning_signs = {"hot"};
    p.recommendations = {"Clean fans"};
    p.degradation_rate = 0.01;
    Peer::RunFailurePrediction(*band.fresh.engine, StateMetrics{});
    ASSERT_EQ(band.anomalies.size(), c.anomaly_severity.empty() ? 0u : 1u);
    ASSERT_EQ(band.reports.size(), c.report_severity.empty() ? 0u : 1u);
    // Full signal list: the four risk factors, then each warning sign with a "WARNING: " prefix,
    // then each recommendation with the prefix written here.
    const std::vector<std::string> full = {"r1", "r2", "r3", "r4", "WARNING: hot",
                                           "???? Clean fans"};
    if (!c.anomaly_severity.empty()) {
      const auto& a = band.anomalies[0];
      EXPECT_EQ(a.source, "FAILURE_PREDICTOR");
      EXPECT_EQ(a.description, c.description);
      EXPECT_EQ(a.severity, c.anomaly_severity);
      EXPECT_EQ(a.alert_threshold, 0.6);
      // For the "early" case the distance is negative: 0.6 − 0.65 = −0.05.
      EXPECT_DOUBLE_EQ(a.distance_to_threshold, 0.6 - c.p);
      if (c.anomaly_severity == "medium") {
        EXPECT_EQ(a.signals, (std::vector<std::string>{"r1", "r2", "r3"}));
        EXPECT_FALSE(a.escalating);
        EXPECT_EQ(log.Count("[CHE Early Warning] " + c.description), 1u);
      } else {
        EXPECT_EQ(a.signals, full);
        EXPECT_TRUE(a.escalating);
        EXPECT_EQ(log.Count("\n[CHE EARLY WARNING] " + c.description), 1u);
        EXPECT_EQ(log.Count("[CHE EARLY WARNING] Probability: 65.0%"), 1u);
        EXPECT_EQ(log.Count("[CHE EARLY WARNING] Confidence: 70%"), 1u);
        EXPECT_EQ(log.Count("[CHE EARLY WARNING] Action: Cool it"), 1u);
      }
    }
    if (!c.report_severity.empty()) {
      const auto& r = band.reports[0];
      EXPECT_EQ(r.description, c.description);
      EXPECT_EQ(r.severity, c.report_severity);
      EXPECT_EQ(r.signals, full);
      EXPECT_EQ(r.recommendation, "Cool it");
      EXPECT_EQ(log.Count("\n[CHE ALERT CREATED] " + c.description), 1u);
      EXPECT_EQ(log.Count("[CHE ALERT] Action: Cool it"), 1u);
    }
    // The learning line must appear exactly once for the learning case and never for the others,
    // whether they alert or stay quiet.
    EXPECT_EQ(log.Count("[CHE Learning] CPU showing minor deviation (prob=30.0%, conf=40.0%) - "
                        "monitoring only"),
              c.name == "learning" ? 1u : 0u);
  }
}

TEST(PeriodicAnalysesTest, DegradationBands) {
  struct Case {
    double health;
    std::size_t anomalies;
    std::size_t reports;
    std::string report_severity;
  };
  const std::vector<Case> cases = {
      {85, 0, 0, ""}, {70, 1, 0, ""}, {69.9, 1, 1, "notice"}, {59.9, 0, 1, "notice"},
      {49.9, 0, 1, "critical"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.health);
    BandEngine band;
    CheLogCapture log;
    band.scorer->result.overall_health = c.health;
    band.scorer->result.degrading_components = {"CPU", "Thermal"};
    Peer::RunDegradationAnalysis(*band.fresh.engine, StateMetrics{});
    EXPECT_EQ(log.Count("[DEGRADATION SCORER] Detected 2 degrading components"), 1u);
    EXPECT_EQ(log.Count("  - Thermal"), 1u);
    ASSERT_EQ(band.anomalies.size(), c.anomalies);
    ASSERT_EQ(band.reports.size(), c.reports);
    if (c.health == 70) {
      const auto& a = band.anomalies[0];
      EXPECT_EQ(a.description,
                "[DEGRADATION SCORER] System showing signs of degradation: 70.0% health remaining");
      // Score is 1 − health/100: 1 − 0.70 = 0.3.
      EXPECT_DOUBLE_EQ(a.score, 0.3);
      EXPECT_EQ(a.alert_threshold, 0.3);
      EXPECT_EQ(a.severity, "notice");
      // The signal prints health with six decimals, while the description uses one.
      EXPECT_EQ(a.signals, std::vector<std::string>{"System health: 70.000000%"});
    }
    if (c.health == 69.9) {
      EXPECT_EQ(band.anomalies[0].alert_threshold, 0.6);
      // The shared id ties the early-warning anomaly to the report made from the same result.
      EXPECT_EQ(band.anomalies[0].id, band.reports[0].id);
      EXPECT_EQ(band.anomalies[0].description,
                "[EARLY WARNING] [DEGRADATION SCORER] System health degradation detected");
    }
    if (c.reports == 1) {
      // No signals: the real gate stops the report before an event.
      EXPECT_TRUE(band.reports[0].signals.empty());
      EXPECT_EQ(band.reports[0].severity, c.report_severity);
    }
  }
}

// The failure reports name their measured quantity, so readings carried in
// their signals do not split the decision manager's track.
TEST(PeriodicAnalysesTest, FailureReportsOfOneComponentShareOneDecisionTrack) {
  BandEngine band;
  band.fresh.PassHold();
  Peer::SetCurrentState(*band.fresh.engine, WORKING);
  FailurePrediction& p = band.predictor->result;
  p.failure_probability = 0.9;
  p.time_to_failure_hours = 100;
  p.recommendation = "Cool it";
  const struct {
    double confidence;
    const char* reading;
  } runs[] = {{0.9, "Temperature: 91 C"}, {0.7, "Temperature: 93 C"}};
  for (const auto& run : runs) {
    p.confidence = run.confidence;
    p.risk_factors = {run.reading, "Throttling seen"};
    Peer::RunFailurePrediction(*band.fresh.engine, StateMetrics{});
    band.fresh.clock.Advance(std::chrono::seconds(301));  // past the engine's cool-down
  }

  const auto proposals = band.fresh.Proposals();
  ASSERT_EQ(proposals.size(), 2u);
  EXPECT_EQ(proposals[0].kind, "che_anomaly");
  EXPECT_EQ(proposals[0].metric, "failure_probability");
  // Both proposals name the metric failure_probability, so their keys match even though the
  // readings in the risk factors differ between runs.
  EXPECT_EQ(proposals[1].Key(), proposals[0].Key());
  const auto tracks = CheDecisionManagerTestPeer::Tracks(Peer::DecisionManager(*band.fresh.engine));
  ASSERT_EQ(tracks.size(), 1u);
  // The second report updates the first report's track, blending 0.3 × the new 0.7 with 0.7 × the
  // old 0.9, which gives 0.21 + 0.63 = 0.84.
  EXPECT_EQ(tracks.begin()->second.confidence, 0.3 * 0.7 + 0.7 * 0.9);
}

}  // namespace
}  // namespace Kestrune::CHE
