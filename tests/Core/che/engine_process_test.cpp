#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Core/che/behavioral_signatures.h"
#include "Core/che/che_engine.h"
#include "tests/Core/che/che_test_support.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace Kestrune::CHE {
namespace {

using testing::CheLogCapture;
using testing::FreshEngine;
using Peer = CHEEngineTestPeer;
using std::chrono::seconds;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

BehavioralSignature Only(const BehavioralSignatureCollector& collector) {
  const auto all = collector.GetAllSignatures();
  EXPECT_EQ(all.size(), 1u);
  return all.empty() ? BehavioralSignature{} : all.front();
}

TEST(BehavioralSignatureTest, RunsStartAfterThirtyOneSecondsUnseen) {
  kestrune::testing::FakeClock clock;
  BehavioralSignatureCollector collector(clock);
  collector.RecordProcessBehavior("app", "/opt/app", 1, 1, 1, 1);
  clock.Advance(seconds(30));
  collector.RecordProcessBehavior("app", "/elsewhere", 1, 1, 1, 1);
  EXPECT_EQ(Only(collector).execution_count, 1);
  clock.Advance(seconds(31));
  collector.RecordProcessBehavior("app", "", 1, 1, 1, 1);
  const BehavioralSignature s = Only(collector);
  EXPECT_EQ(s.execution_count, 2);
  EXPECT_EQ(s.process_path, "/opt/app");  // the first path stays
  EXPECT_EQ(s.first_seen, kestrune::platform::ToWallTicks(clock.WallNow()) - 61LL * 10'000'000);
  EXPECT_EQ(s.last_seen, kestrune::platform::ToWallTicks(clock.WallNow()));
  EXPECT_EQ(s.trust_score, 0.5);
}

TEST(BehavioralSignatureTest, AveragesFromTenClampedValuesOverTheLatestThousand) {
  kestrune::testing::FakeClock clock;
  BehavioralSignatureCollector collector(clock);
  for (int i = 1; i <= 9; ++i) collector.RecordProcessBehavior("p", "", i, i, i, i);
  EXPECT_EQ(Only(collector).avg_cpu_usage, 0.0);
  // The tenth: CPU 150 -> 100, memory -5 -> 0, I/O NaN -> 10000.
  collector.RecordProcessBehavior("p", "", 150, -5, kNaN, 20000);
  BehavioralSignature s = Only(collector);
  EXPECT_DOUBLE_EQ(s.avg_cpu_usage, (45.0 + 100) / 10);
  EXPECT_DOUBLE_EQ(s.avg_memory_mb, 45.0 / 10);
  EXPECT_DOUBLE_EQ(s.avg_io_mbps, (45.0 + 10000) / 10);
  EXPECT_DOUBLE_EQ(s.avg_network_mbps, (45.0 + 10000) / 10);

  // 990 samples of 0 more, then one of 1: the window holds the latest 1000.
  for (int i = 0; i < 990; ++i) collector.RecordProcessBehavior("p", "", 0, 0, 0, 0);
  collector.RecordProcessBehavior("p", "", 1, 1, 1, 1);
  s = Only(collector);
  EXPECT_DOUBLE_EQ(s.avg_cpu_usage, (44.0 + 100 + 1) / 1000);  // the first value 1 left
  EXPECT_DOUBLE_EQ(s.avg_memory_mb, (44.0 + 1) / 1000);
}

TEST(BehavioralSignatureTest, RefusesEmptyAndOverlongNames) {
  CheLogCapture log;
  BehavioralSignatureCollector collector;
  collector.RecordProcessBehavior("", "/x", 1, 1, 1, 1);
  collector.RecordProcessBehavior(std::string(257, 'a'), "/x", 1, 1, 1, 1);
  EXPECT_TRUE(collector.GetAllSignatures().empty());
  EXPECT_EQ(log.Count("[CHE] WARNING: Invalid process name in RecordProcessBehavior"), 2u);
  EXPECT_EQ(log.LevelOf("[CHE] WARNING: Invalid process name in RecordProcessBehavior"),
            LogLevel::ERROR);
  collector.RecordProcessBehavior(std::string(256, 'a'), "", 1, 1, 1, 1);
  EXPECT_EQ(collector.GetAllSignatures().size(), 1u);
}

TEST(ProcessIntakeTest, KeepsTheLatestHundredSamplesWhileRunning) {
  FreshEngine fresh;
  CheLogCapture log;
  Peer::ResetProcessChecks();
  fresh.engine->ProcessProcessData("early", "", 1, 1, 1, 1, 1);
  EXPECT_TRUE(Peer::ProcessSamples(*fresh.engine).empty());
  EXPECT_TRUE(Peer::Signatures(*fresh.engine).empty());

  Peer::SetRunning(*fresh.engine, true);
  for (int i = 0; i < 101; ++i) {
    fresh.engine->ProcessProcessData(std::string("p").append(std::to_string(i)), "", i, 2, 3, 4, 5);
  }
  const auto samples = Peer::ProcessSamples(*fresh.engine);
  ASSERT_EQ(samples.size(), 100u);
  EXPECT_EQ(samples.front().process_name, "p1");
  EXPECT_EQ(samples.back().process_name, "p100");
  EXPECT_EQ(samples.back().gpu_percent, 5);
  EXPECT_EQ(samples.back().timestamp, testing::kAnalysisWallSeconds * 10'000'000LL);
  EXPECT_EQ(log.Count("[ANOMALY DETECT] Process check #1 - p0 CPU: 0%, Score: 0, Type: normal"),
            1u);
  EXPECT_EQ(log.Count("[ANOMALY DETECT] Process check #100 - p99 CPU: 99%, Score: 0, "
                      "Type: normal"),
            1u);
  EXPECT_FALSE(log.Contains("Process check #101 "));
  EXPECT_EQ(Peer::Signatures(*fresh.engine).size(), 101u);

  // The path reaches the collector as given, also empty; an empty name is
  // refused there.
  fresh.engine->ProcessProcessData("", "/bin/x", 1, 1, 1, 1, 1);
  EXPECT_EQ(log.Count("[CHE] WARNING: Invalid process name in RecordProcessBehavior"), 1u);
  EXPECT_EQ(Peer::Signatures(*fresh.engine).size(), 101u);
  fresh.engine->ProcessProcessData("tool", "/usr/bin/tool", 1, 1, 1, 1, 1);
  for (const auto& s : Peer::Signatures(*fresh.engine)) {
    EXPECT_EQ(s.process_path, s.process_name == "tool" ? "/usr/bin/tool" : "") << s.process_name;
  }
  // Bytes of 0x80 and above are only copied by the name key.
  EXPECT_EQ(NormalizeProcessName("\xC3\x89T\xC3\x89.EXE"), "\xC3\x89t\xC3\x89");
}

// A disk predictor with a fixed answer that counts its calls.
struct FixedDiskPredictor final : FailurePredictor {
  using FailurePredictor::FailurePredictor;
  FailurePrediction PredictDiskFailure(const SMARTData& data, const std::string& drive) override {
    ++calls;
    last = data;
    FailurePrediction p = result;
    p.component_id = drive;
    return p;
  }
  FailurePrediction result;
  SMARTData last;
  int calls = 0;
};

struct SmartEngine {
  SmartEngine() : fresh(Services(*this)) {
    Peer::SetRunning(*fresh.engine, true);
    Peer::SetPhase(*fresh.engine, 1);
    Peer::TakeOpportunisticRequest();
  }
  static CHEEngine::Services Services(SmartEngine& self) {
    CHEEngine::Services services;
    services.make_failure_predictor = [&self](CHEEngine& e) {
      auto predictor = std::make_unique<FixedDiskPredictor>(e);
      self.predictor = predictor.get();
      return predictor;
    };
    services.observe_potential_anomaly = [&self](const CHEEngine::PotentialAnomaly& a) {
      self.anomalies.push_back(a);
    };
    services.observe_anomaly_report = [&self](const CHEEngine::AnomalyReport& r) {
      self.reports.push_back(r);
    };
    return services;
  }
  FixedDiskPredictor* predictor = nullptr;
  std::vector<CHEEngine::PotentialAnomaly> anomalies;
  std::vector<CHEEngine::AnomalyReport> reports;
  FreshEngine fresh;
};

TEST(SmartIntakeTest, BandsOfTheDiskPrediction) {
  struct Case {
    double p;
    double c;
    bool warning_lines;
    std::string anomaly_severity;  // "" for none
    std::string report_severity;   // "" for none
  };
  const std::vector<Case> cases = {
      {0.3, 0.9, false, "", ""},       {0.5, 0.9, true, "", ""},
      {0.55, 0.9, true, "medium", ""}, {0.65, 0.9, true, "high", ""},
      {0.85, 0.75, true, "", "critical"}, {0.75, 0.65, true, "high", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.p);
    SmartEngine smart;
    CheLogCapture log;
    smart.predictor->result.failure_probability = c.p;
    smart.predictor->result.confidence = c.c;
    smart.predictor->result.time_to_failure_hours = 72;
    smart.predictor->result.failure_mode = "Bad sectors";
    smart.predictor->result.recommendation = "Backup";
    smart.fresh.engine->ProcessSMARTData("C:", 60, 4, 2, 1, 20000, 300, 40);
    EXPECT_EQ(smart.predictor->calls, 1);
    EXPECT_EQ(smart.predictor->last.pending_sectors, 4);
    EXPECT_EQ(smart.predictor->last.temperature, 40);
    EXPECT_EQ(smart.predictor->last.ssd_life_left, 0);
    EXPECT_EQ(log.Count("\n[CHE DISK WARNING] WARNING: Disk health concern detected!"),
              c.warning_lines ? 1u : 0u);
    if (c.warning_lines) {
      EXPECT_EQ(log.Count("[CHE DISK WARNING] Drive: C:"), 1u);
      EXPECT_EQ(log.Count("[CHE DISK WARNING] Time to failure: 72 hours"), 1u);
      EXPECT_EQ(log.Count("[CHE DISK WARNING] Failure mode: Bad sectors"), 1u);
      EXPECT_EQ(log.Count("[CHE DISK WARNING] Recommended action: Backup"), 1u);
    }
    ASSERT_EQ(smart.anomalies.size(), c.anomaly_severity.empty() ? 0u : 1u);
    ASSERT_EQ(smart.reports.size(), c.report_severity.empty() ? 0u : 1u);
    const bool raised = !c.anomaly_severity.empty() || !c.report_severity.empty();
    EXPECT_EQ(Peer::TakeOpportunisticRequest(), raised);
    const std::vector<std::string> signals = {"Power-on hours: 20000", "Reallocated sectors: 60",
                                              "Pending sectors: 4"};
    if (!c.anomaly_severity.empty()) {
      const auto& a = smart.anomalies[0];
      EXPECT_EQ(a.source, "DISK_PREDICTOR");
      EXPECT_EQ(a.component, "Disk C:");
      EXPECT_EQ(a.severity, c.anomaly_severity);
      EXPECT_EQ(a.alert_threshold, 0.7);
      EXPECT_NEAR(a.distance_to_threshold, 0.7 - c.p, 1e-12);
      EXPECT_EQ(a.signals, signals);
      EXPECT_EQ(a.description, "[EARLY WARNING] Disk failure risk detected for C:: Bad sectors");
    }
    if (!c.report_severity.empty()) {
      EXPECT_EQ(smart.reports[0].severity, c.report_severity);
      EXPECT_EQ(smart.reports[0].signals, signals);
    }
    if (c.p == 0.55) {
      EXPECT_EQ(log.Count("[CHE ALERT] Created disk health alert for C: with 55% failure risk"),
                1u);
    }
  }
}

TEST(SmartIntakeTest, PhaseZeroStoppedAndPowerOnHours) {
  SmartEngine smart;
  Peer::SetPhase(*smart.fresh.engine, 0);
  smart.fresh.engine->ProcessSMARTData("C:", 0, 0, 0, 0, 40000, 0, 0);
  EXPECT_EQ(smart.predictor->calls, 0);
  Peer::SetPhase(*smart.fresh.engine, 1);
  Peer::SetRunning(*smart.fresh.engine, false);
  smart.fresh.engine->ProcessSMARTData("C:", 0, 0, 0, 0, 40000, 0, 0);
  EXPECT_EQ(smart.predictor->calls, 0);

  Peer::SetRunning(*smart.fresh.engine, true);
  CheLogCapture log;
  smart.fresh.engine->ProcessSMARTData("C:", 0, 0, 0, 0, 30000, 0, 0);
  EXPECT_FALSE(log.Contains("[CHE DISK INFO]"));
  smart.fresh.engine->ProcessSMARTData("C:", 0, 0, 0, 0, 30001, 0, 0);
  EXPECT_EQ(log.Count("[CHE DISK INFO] Drive C: has 30001 power-on hours (3.42477 years)"), 1u);
}

TEST(SmartIntakeTest, SixtyReallocatedSectorsOnANewDriveWarnWithinThreeDays) {
  // The engine's own predictor: critical at 0 h lifts the probability to
  // 0.7, and the health of 0.4 lasts three days.
  FreshEngine fresh;
  Peer::SetRunning(*fresh.engine, true);
  Peer::SetPhase(*fresh.engine, 1);
  fresh.PassHold();
  CheLogCapture log;
  fresh.engine->ProcessSMARTData("C:", 60, 0, 0, 0, 0, 10, 35);
  EXPECT_EQ(log.Count("[CHE DISK WARNING] Failure probability: 70%"), 1u);
  EXPECT_EQ(log.Count("[CHE DISK WARNING] Time to failure: 72 hours"), 1u);
  EXPECT_EQ(log.Count("[CHE DISK WARNING] Failure mode: Bad sectors are increasing - mechanical "
                      "failure likely"),
            1u);
  EXPECT_EQ(log.Count("[CHE DISK WARNING] Recommended action: Backup critical data immediately"),
            1u);
  EXPECT_EQ(log.Count("[CHE DEBUG] CRITICAL: Reallocated sectors exceed threshold!"), 1u);
  EXPECT_EQ(fresh.Proposals().size(), 1u);
}

TEST(SmartIntakeTest, SixtyReallocatedSectorsBecomeAProposal) {
  FreshEngine fresh;
  Peer::SetRunning(*fresh.engine, true);
  Peer::SetPhase(*fresh.engine, 1);
  fresh.PassHold();
  fresh.engine->ProcessSMARTData("C:", -5, -5, -5, -5, -5, -5, -5);
  EXPECT_TRUE(fresh.Proposals().empty());
  fresh.engine->ProcessSMARTData("C:", 60, 0, 0, 0, 1000, 10, 35);
  const auto proposals = fresh.Proposals();
  ASSERT_EQ(proposals.size(), 1u);
  EXPECT_EQ(proposals[0].kind, "che_anomaly");
  EXPECT_EQ(proposals[0].component, "Disk C:");
}

TEST(SignatureExportTest, TheBusiestTwentyLargestFirst) {
  FreshEngine fresh;
  const auto wall = fresh.clock.WallNow();
  // 25 rounds 40 s apart, the last at 07:30:00: "chrome.exe" runs in every
  // round, "p<j>" in the last j + 1.
  fresh.clock.SetWall(wall - seconds(24 * 40));
  for (int round = 0; round < 25; ++round) {
    if (round > 0) fresh.clock.Advance(seconds(40));
    CHEEngineTestPeer::RecordBehavior(*fresh.engine, "chrome.exe", "/usr/bin/chrome", 12.5, 1.5,
                                      0.25, 3);
    for (int j = 0; j < 24; ++j) {
      if (round >= 24 - j) {
        CHEEngineTestPeer::RecordBehavior(*fresh.engine, std::string("p").append(std::to_string(j)), "",
                                          1, 1, 1, 1);
      }
    }
  }
  const std::int64_t now = kestrune::platform::ToWallTicks(fresh.clock.WallNow());
  for (const auto& [name, gpu] : std::vector<std::pair<std::string, double>>{
           {"Chrome.EXE", 40}, {"chrome", 60}, {"CHROME.exe", 0}, {"chrome", 90}}) {
    // The last one is older than 12 s and does not count.
    const std::int64_t at = gpu == 90 ? now - 13LL * 10'000'000 : now - 10'000'000;
    Peer::AddProcessSample(*fresh.engine, {name, 0, 0, 0, 0, gpu, at});
  }

  const std::string json = fresh.engine->ExportBehavioralSignatureJson(20);
  const std::string top =
      "[{\"process_name\":\"chrome.exe\",\"process_path\":\"/usr/bin/chrome\","
      "\"avg_cpu_usage\":12.5,\"avg_memory_mb\":1.5,\"avg_io_mbps\":0.25,"
      "\"avg_network_mbps\":3,\"avg_gpu_usage\":50,\"trust_score\":0.5,\"execution_count\":25,"
      "\"anomaly_count\":0,\"last_seen\":1797060600}";
  EXPECT_EQ(json.substr(0, top.size()), top);
  std::vector<int> counts;
  const std::string key = "\"execution_count\":";
  for (auto at = json.find(key); at != std::string::npos; at = json.find(key, at + 1)) {
    counts.push_back(std::stoi(json.substr(at + key.size())));
  }
  std::vector<int> expected = {25};
  for (int c = 24; c >= 6; --c) expected.push_back(c);
  EXPECT_EQ(counts, expected);
  // "p<j>" has no path.
  EXPECT_NE(json.find("{\"process_name\":\"p23\",\"avg_cpu_usage\":1,"), std::string::npos);
}

TEST(SignatureExportTest, EmptyTimesControlBytesAndNothing) {
  FreshEngine fresh;
  EXPECT_EQ(fresh.engine->ExportBehavioralSignatureJson(20), "");

  fresh.clock.SetWall(kestrune::platform::Clock::WallTime{});  // last seen 0
  CHEEngineTestPeer::RecordBehavior(*fresh.engine, std::string("bad\x01name\"\\\t"), "C:\\x", 1, 1,
                                    1, 1);
  const std::string json = fresh.engine->ExportBehavioralSignatureJson(20);
  EXPECT_EQ(json,
            "[{\"process_name\":\"bad\\u0001name\\\"\\\\\\t\",\"process_path\":\"C:\\\\x\","
            "\"avg_cpu_usage\":0,\"avg_memory_mb\":0,\"avg_io_mbps\":0,\"avg_network_mbps\":0,"
            "\"avg_gpu_usage\":0,\"trust_score\":0.5,\"execution_count\":1,\"anomaly_count\":0}]");

  kestrune::testing::TempDir dir("kestrune-export");
  const auto file = dir.path() / "export.json";
  {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(json.data(), 1, json.size(), out);
    std::fclose(out);
  }
  const auto parsed = kestrune::testing::RunProgram(
      "/usr/bin/python3",
      {"-c", "import json,sys; json.load(open(sys.argv[1]))", file.string()}, {});
  EXPECT_EQ(parsed.exit_code, 0) << parsed.output;
}

TEST(KnownProcessesTest, NormalisedSetsWithAnHourByDefault) {
  FreshEngine fresh;
  const std::int64_t now = testing::kAnalysisWallSeconds * 10'000'000LL;
  Peer::SetCurrentState(*fresh.engine, GAMING);
  Peer::AddProcessSample(*fresh.engine, {"Game.exe", 12, 0, 0, 0, 0, now});
  Peer::AddProcessSample(*fresh.engine, {"other", 10, 0, 0, 0, 0, now});
  EXPECT_EQ(fresh.engine->IdentifyTopProcess(), "Game.exe");

  fresh.engine->SetKnownProcesses(0, {{IDLE, {"Idle.EXE", "idle", "sshd"}}, {GAMING, {"GAME.exe"}}});
  auto known = Peer::KnownProcesses(*fresh.engine);
  EXPECT_EQ(known[IDLE], (std::set<std::string>{"idle", "sshd"}));
  EXPECT_EQ(known[GAMING], (std::set<std::string>{"game"}));
  EXPECT_EQ(Peer::PriorsExpiry(*fresh.engine), now + 36'000'000'000LL);
  // The known game now weighs less than the other process.
  EXPECT_EQ(fresh.engine->IdentifyTopProcess(), "other");

  fresh.engine->SetKnownProcesses(7200, {});
  EXPECT_TRUE(Peer::KnownProcesses(*fresh.engine).empty());
  EXPECT_EQ(Peer::PriorsExpiry(*fresh.engine), now + 72'000'000'000LL);
}

}  // namespace
}  // namespace Kestrune::CHE
