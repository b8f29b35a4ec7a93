/*
 * Checks the engine's bottleneck analysis, failure prediction and health report against fixed
 * metric sets, with one fresh engine per case. A case may first mark one LSTM sample as processed,
 * which moves the engine from untrained to trained accuracy. It then usually passes the hold and
 * calls one analysis method. Each test checks the returned struct, the proposals the engine queued
 * (read through FreshEngine::Proposals), and sometimes the text and level of captured log lines.
 * The health report and activity-state tests skip the hold and call the engine directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Core/che/che_engine.h"
#include "tests/Core/che/che_test_support.h"

namespace Kestrune::CHE {
namespace {

using testing::CheLogCapture;
using testing::FreshEngine;
using Peer = CHEEngineTestPeer;

// Writes the memory figure into both memory_usage and memory_utilization so that either field the
// engine reads holds the same value; disk read and network send default to zero.
StateMetrics Metrics(double cpu, double memory, double disk_read = 0, double network_tx = 0) {
  StateMetrics m;
  m.cpu_usage = cpu;
  m.memory_usage = memory;
  m.memory_utilization = memory;
  m.disk_read_rate = disk_read;
  m.network_tx_rate = network_tx;
  return m;
}

// Runs every row twice, untrained and then with one processed LSTM sample. The trained severity is
// double the untrained one in each row (14 to 28, 25 to 50, 15 to 30), and the low-confidence
// suffix disappears. The proposal columns do not depend on training.
TEST(BottleneckAnalysisTest, TableOfChoicesWithBothLstmAccuracies) {
  struct Case {
    std::string name;
    StateMetrics metrics;
    std::int32_t type;
    std::string component;
    double severity_untrained;
    double severity_trained;
    std::string recommendation_untrained;
    std::string recommendation_trained;
    // The proposal after the hold: -1 for none.
    std::int32_t proposal_severity;
    double reference;
    std::string metric;
  };
  // When nothing is detected, the untrained recommendation is exactly this suffix and the trained
  // one is empty.
  const std::string low = " (Low confidence - monitoring)";
  const std::string cpu_text =
      "Consider closing CPU-intensive applications or upgrading CPU (ML confidence: 0%)";
  // The "boundaries" row (disk read 100) finds nothing while the "disk" row (100.5) finds Disk, so
  // the disk limit is crossed only above 100.
  const std::vector<Case> cases = {
      {"all zero", Metrics(0, 0), 0, "None", 0, 0, low, "", -1, 0, ""},
      {"memory", Metrics(60, 70), 2, "Memory", 14, 28,
       "Memory usage within adaptive thresholds" + low, "Memory usage within adaptive thresholds",
       2, 85, "memory_usage"},
      {"boundaries", Metrics(50, 60, 100), 0, "None", 0, 0, low, "", -1, 0, ""},
      {"disk", Metrics(0, 0, 100.5), 4, "Disk", 25, 50,
       "Check for disk-intensive processes or upgrade to SSD" + low,
       "Check for disk-intensive processes or upgrade to SSD", 1, 80, "disk_pressure"},
      {"network", Metrics(0, 0, 0, 150), 5, "Network", 15, 30,
       "Check network bandwidth usage and background downloads" + low,
       "Check network bandwidth usage and background downloads", 0, 80, "nic_util"},
      {"cpu", Metrics(100, 0), 1, "CPU", 25, 50, cpu_text + low, cpu_text, 2, 85, "cpu_usage"},
  };
  for (const bool trained : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (trained ? " (accuracy 0.85)" : " (accuracy 0)"));
      // A new engine per row keeps proposals and state from one row out of the next.
      FreshEngine fresh;
      if (trained) Peer::SetLstmProcessedSamples(*fresh.engine, 1);
      // The hold is passed before analysing because proposal_severity describes the proposal made
      // after the hold.
      fresh.PassHold();
      const BottleneckAnalysis b = fresh.engine->AnalyzeBottlenecksIntelligent(c.metrics);
      EXPECT_EQ(b.type, c.type);
      EXPECT_EQ(b.component, c.component);
      EXPECT_DOUBLE_EQ(b.severity, trained ? c.severity_trained : c.severity_untrained);
      EXPECT_EQ(b.recommendation,
                trained ? c.recommendation_trained : c.recommendation_untrained);
      const auto proposals = fresh.Proposals();
      // Rows without a bottleneck must leave both the proposal list and the contributing factors
      // empty; the remaining proposal checks are skipped.
      if (c.proposal_severity < 0) {
        EXPECT_TRUE(proposals.empty());
        EXPECT_TRUE(b.contributing_factors.empty());
        continue;
      }
      // ASSERT stops the row on a wrong count, so proposals[0] is never read from an empty list.
      ASSERT_EQ(proposals.size(), 1u);
      EXPECT_EQ(proposals[0].severity, c.proposal_severity);
      EXPECT_EQ(proposals[0].reference, c.reference);
      EXPECT_EQ(proposals[0].metric, c.metric);
      EXPECT_EQ(proposals[0].kind, "bottleneck");
      EXPECT_EQ(proposals[0].component_id, "GLOBAL");
      EXPECT_EQ(proposals[0].ttl_s, 600);
      EXPECT_EQ(b.contributing_factors.size(), 1u);
    }
  }
}

// Untrained, these metrics give an analysis severity of 14 (see the table), yet the proposal
// value, its title and the log line all carry 70, the memory reading itself.
TEST(BottleneckAnalysisTest, MemoryBottleneckInDetail) {
  FreshEngine fresh;
  CheLogCapture log;
  fresh.PassHold();
  const BottleneckAnalysis b = fresh.engine->AnalyzeBottlenecksIntelligent(Metrics(60, 70));
  EXPECT_EQ(b.contributing_factors, std::vector<std::string>{"High memory usage"});
  // The CPU and memory impacts equal the readings, while disk and network report 10 and 5 although
  // both readings are zero.
  EXPECT_EQ(b.cpu_impact, 60);
  EXPECT_EQ(b.memory_impact, 70);
  EXPECT_EQ(b.gpu_impact, 0);
  EXPECT_EQ(b.disk_impact, 10);
  EXPECT_EQ(b.network_impact, 5);
  const auto proposals = fresh.Proposals();
  ASSERT_EQ(proposals.size(), 1u);
  const ProposedEvent& p = proposals[0];
  EXPECT_EQ(p.value, 70);
  EXPECT_EQ(p.units, "%");
  EXPECT_EQ(p.reasons, std::vector<std::string>{"memory_high"});
  EXPECT_EQ(p.title, "Memory bottleneck \xE2\x80\x94 70.0% severity");
  EXPECT_EQ(p.source, "CHE_BottleneckAnalyzer");
  EXPECT_EQ(p.message, "");
  EXPECT_EQ(log.LevelOf("[BOTTLENECK ANALYZER] Detected Memory bottleneck with 70.0% severity"),
            LogLevel::INFO);
  // The threshold look-ups of the detector's first state stored nothing.
  EXPECT_EQ(Peer::Thresholds(*fresh.engine).GetStatistics().total, 0);
}

TEST(BottleneckAnalysisTest, ActivityStatesAdjustTheSeverity) {
  {
    // IDLE: 80 x 1.5 is capped at 100 with the idle text; the CPU is above
    // the idle threshold (30), then the ML and confidence steps halve it
    // twice.
    FreshEngine fresh;
    // The state is set directly with no hold pass, so only the returned analysis is checked here.
    Peer::SetCurrentState(*fresh.engine, IDLE);
    const BottleneckAnalysis b = fresh.engine->AnalyzeBottlenecksIntelligent(Metrics(80, 0));
    EXPECT_DOUBLE_EQ(b.severity, 25);
    EXPECT_EQ(b.recommendation,
              "Unexpected resource usage during idle state - investigate background processes "
              "(ML confidence: 0%) (Low confidence - monitoring)");
  }
  {
    // COMPILING: 80 x 0.4 = 32 with the compilation text, then below the
    // compiling threshold (90): x 0.3 with the threshold text.
    FreshEngine fresh;
    Peer::SetCurrentState(*fresh.engine, COMPILING);
    const BottleneckAnalysis b = fresh.engine->AnalyzeBottlenecksIntelligent(Metrics(80, 0));
    // Only the threshold text survives, and the ML confidence text seen in the IDLE case does not
    // appear in the recommendation.
    EXPECT_DOUBLE_EQ(b.severity, 32 * 0.3 * 0.5);
    EXPECT_EQ(b.recommendation, "CPU usage within adaptive thresholds (Low confidence - monitoring)");
  }
}

// Each row predicts for a single component. At 90 the CPU reads as "High temperature" with 720
// hours; at 90.1 it becomes "Critical" with 168 hours at the same probability, so the critical
// limit is strictly above 90. Training raises CPU probability from 0.28 to 0.4 and confidence from
// 0.2 to 0.4125, and drops the low-confidence sign. Memory works the same way: 95 gives nothing
// and 95.5 gives 0.3.
TEST(FailureRiskTest, TableOfComponentRules) {
  struct Case {
    std::string name;
    std::string component;
    StateMetrics metrics;
    bool trained;
    double probability;
    double confidence;
    std::int32_t hours;
    std::vector<std::string> warning_signs;
    std::int32_t proposal_severity;  // -1: none
  };
  // Separate structs keep every reading except one temperature at zero.
  StateMetrics cpu90;
  cpu90.cpu_temperature = 90;
  StateMetrics cpu901;
  cpu901.cpu_temperature = 90.1;
  StateMetrics gpu86;
  gpu86.gpu_temperature = 86;
  // Untrained rows at 0.28 and 0.3 make no proposal, while GPU at 0.35 and trained CPU at 0.4 each
  // make one of severity 1.
  const std::vector<Case> cases = {
      {"cpu 90", "CPU", cpu90, false, 0.28, 0.2, 720,
       {"High temperature", "Low ML confidence - needs more data"}, -1},
      {"cpu 90.1", "CPU", cpu901, false, 0.28, 0.2, 168,
       {"Critical temperature", "Pipeline validation: monitoring required",
        "Low ML confidence - needs more data"},
       -1},
      {"cpu 90.1 trained", "CPU", cpu901, true, 0.4, 0.4125, 168,
       {"Critical temperature", "Pipeline validation: monitoring required"}, 1},
      {"memory 95", "Memory", Metrics(0, 95), false, 0, 0.5, 8760, {}, -1},
      {"memory 95.5", "Memory", Metrics(0, 95.5), false, 0.3, 0.5, 1440, {"Memory pressure"}, -1},
      {"gpu 86", "GPU", gpu86, false, 0.35, 0.2, 720,
       {"GPU overheating", "Low ML confidence - needs more data"}, 1},
      {"disk", "Disk", Metrics(100, 100, 500), false, 0, 0.5, 8760, {}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshEngine fresh;
    if (c.trained) Peer::SetLstmProcessedSamples(*fresh.engine, 1);
    fresh.PassHold();
    const FailurePrediction p = fresh.engine->PredictFailureIntelligent(c.metrics, c.component);
    EXPECT_EQ(p.component_id, c.component);
    EXPECT_NEAR(p.failure_probability, c.probability, 1e-12);
    EXPECT_NEAR(p.confidence, c.confidence, 1e-12);
    EXPECT_EQ(p.time_to_failure_hours, c.hours);
    EXPECT_EQ(p.warning_signs, c.warning_signs);
    // None of the attention flags is set in any row, not even in the critical-temperature rows.
    EXPECT_FALSE(p.needs_attention || p.is_critical || p.immediate_action);
    EXPECT_TRUE(p.failure_mode.empty());
    EXPECT_TRUE(p.recommendation.empty());
    const auto proposals = fresh.Proposals();
    if (c.proposal_severity < 0) {
      EXPECT_TRUE(proposals.empty());
      continue;
    }
    ASSERT_EQ(proposals.size(), 1u);
    EXPECT_EQ(proposals[0].severity, c.proposal_severity);
    EXPECT_EQ(proposals[0].kind, "failure_risk");
    EXPECT_EQ(proposals[0].metric, "failure_probability");
    EXPECT_EQ(proposals[0].units, "ratio");
    EXPECT_EQ(proposals[0].reference, 0.5);
    EXPECT_EQ(proposals[0].title, c.component + " failure risk");
    EXPECT_EQ(proposals[0].ttl_s, 43200);
    // The proposal value is the failure probability, judged against a fixed reference of 0.5.
    EXPECT_NEAR(proposals[0].value, c.probability, 1e-12);
  }
}

// An all-zero machine still scores 90 for network and 95 for thermal, so the overall score stays
// below 100.
TEST(HealthReportTest, AllZeroMachine) {
  FreshEngine fresh;
  const SystemHealthReport r = fresh.engine->GenerateIntelligentHealthReport(StateMetrics{});
  EXPECT_EQ(r.cpu_health, 100);
  EXPECT_EQ(r.memory_health, 100);
  EXPECT_EQ(r.gpu_health, 100);
  EXPECT_EQ(r.storage_health, 100);
  EXPECT_EQ(r.network_health, 90);
  EXPECT_EQ(r.thermal_health, 95);
  EXPECT_DOUBLE_EQ(r.overall_health, 98.8);  // 98.5 before the ensemble step
  EXPECT_EQ(r.system_status, 0);
  EXPECT_DOUBLE_EQ(r.degradation_rate, 0.015);
  EXPECT_EQ(r.maintenance_in_days, 90);
  EXPECT_FALSE(r.maintenance_needed);
  EXPECT_TRUE(r.critical_components.empty());
  EXPECT_TRUE(r.degrading_components.empty());
  // The last line depends on training: 10% untrained and 31% after one LSTM sample on the same
  // engine, as the next call shows.
  EXPECT_EQ(r.recommendations,
            (std::vector<std::string>{"AI system still learning - assessment improving over time",
                                      "Ensemble confidence: 0%", "Learning Progress: 0%",
                                      "Patterns Learned: 0", "False Positive Rate: 100%",
                                      "Current State: UNKNOWN", "Assessment confidence: 10%"}));
  // The same engine is reused, so only the training change separates the two reports.
  Peer::SetLstmProcessedSamples(*fresh.engine, 1);
  EXPECT_EQ(fresh.engine->GenerateIntelligentHealthReport(StateMetrics{}).recommendations.back(),
            "Assessment confidence: 31%");
}

// The first machine (CPU 100%, 75 degrees) brings both CPU and thermal health down to 60. Both are
// listed as degrading, and maintenance moves from 90 to 30 days. The log shows the pre-ensemble
// overall score (85.0), while the struct holds 88.
TEST(HealthReportTest, HotAndBusyMachines) {
  {
    FreshEngine fresh;
    CheLogCapture log;
    StateMetrics m = Metrics(100, 0);
    m.cpu_temperature = 75;
    const SystemHealthReport r = fresh.engine->GenerateIntelligentHealthReport(m);
    EXPECT_DOUBLE_EQ(r.cpu_health, 60);
    EXPECT_DOUBLE_EQ(r.thermal_health, 60);
    EXPECT_DOUBLE_EQ(r.overall_health, 88);  // 85 before the ensemble step
    EXPECT_EQ(r.system_status, 0);
    EXPECT_EQ(r.degrading_components, (std::vector<std::string>{"CPU", "Thermal"}));
    EXPECT_EQ(r.maintenance_in_days, 30);
    EXPECT_EQ(log.LevelOf("[DEGRADATION DETECTED] CPU health at 60%"), LogLevel::INFO);
    EXPECT_EQ(log.Count("Overall System Health: 85.0%"), 1u);
    EXPECT_EQ(log.Count("Degradation Rate: 15% per day"), 1u);
  }
  {
    FreshEngine fresh;
    StateMetrics m;
    m.cpu_temperature = 40;
    m.gpu_temperature = 82;
    // A GPU at 82 degrees gives GPU health 76 but thermal health 30, and only Thermal is listed as
    // degrading.
    const SystemHealthReport r = fresh.engine->GenerateIntelligentHealthReport(m);
    EXPECT_DOUBLE_EQ(r.gpu_health, 76);
    EXPECT_DOUBLE_EQ(r.thermal_health, 30);
    EXPECT_EQ(r.degrading_components, std::vector<std::string>{"Thermal"});
    EXPECT_TRUE(r.critical_components.empty());
    EXPECT_NEAR(r.overall_health, 89.76, 1e-9);
    EXPECT_EQ(r.maintenance_in_days, 30);
  }
}

}  // namespace
}  // namespace Kestrune::CHE
