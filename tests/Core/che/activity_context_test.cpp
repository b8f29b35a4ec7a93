/*
 * Drives ActivityContextDetector with a fake clock and hand-built StateMetrics snapshots. The
 * detector tests check when it switches state, the confidence it reports, and that ScoreState
 * leaves its history and state untouched. Further tests check state names and the hour and day
 * mapping of TimeContextProvider. They also reach CHEEngine through CHEEngineTestPeer to cover
 * top-process selection, contextual baselines, recent sequences and contextual deviation. Each
 * fixture owns its clock, so time moves only when a test advances it, and every detector result
 * depends on the advances made before each DetectState call.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Core/che/activity_context_detector.h"
#include "Core/che/che_engine.h"
#include "Core/che/time_context_provider.h"
#include "tests/Core/che/che_test_support.h"
#include "tests/support/fake_clock.h"

namespace Kestrune::CHE {
namespace {

using Peer = CHEEngineTestPeer;
using namespace std::chrono_literals;

// Sets only CPU, GPU, disk and the process list; every other StateMetrics field keeps its default,
// so tests that need memory set it themselves.
StateMetrics Snapshot(double cpu, double gpu, double disk,
                      std::vector<std::string> processes = {}) {
  StateMetrics m;
  m.cpu_usage = cpu;
  m.gpu_usage = gpu;
  m.disk_io_rate = disk;
  m.active_processes = std::move(processes);
  return m;
}

class ActivityDetectorTest : public ::testing::Test {
 protected:
  kestrune::testing::FakeClock clock_;
  // Declared after clock_, so the clock is already constructed when the detector is built from it.
  ActivityContextDetector detector_{clock_};
};

TEST_F(ActivityDetectorTest, AnIdleMachineSwitchesToIdleAfterThreeSeconds) {
  double confidence = 0;
  // 2900 ms is still short of three seconds, so the detector reports kNoStateYet even though it
  // has already computed a confidence of 0.8 for the idle snapshot.
  clock_.Advance(2900ms);
  EXPECT_EQ(detector_.DetectState(Snapshot(0, 0, 0), confidence), kNoStateYet);
  EXPECT_DOUBLE_EQ(confidence, 0.8);
  EXPECT_EQ(detector_.GetCurrentState(), kNoStateYet);
  EXPECT_EQ(CHEEngine::GetStateName(detector_.GetCurrentState()), "UNKNOWN");
  EXPECT_DOUBLE_EQ(detector_.GetConfidence(), 0.8);
  // The extra 100 ms reaches exactly 3000 ms, which shows that the three-second wait is inclusive.
  clock_.Advance(100ms);
  EXPECT_EQ(detector_.DetectState(Snapshot(0, 0, 0), confidence), IDLE);
  EXPECT_EQ(detector_.GetCurrentState(), IDLE);
}

TEST_F(ActivityDetectorTest, TheSameBestStateChangesOnlyTheConfidence) {
  double confidence = 0;
  // Five seconds is past the wait, so the first idle snapshot switches straight to IDLE.
  clock_.Advance(5s);
  detector_.DetectState(Snapshot(0, 0, 0), confidence);
  ASSERT_EQ(detector_.GetCurrentState(), IDLE);
  // CPU 4 with a history {0, 4}: variance 4 > 2 leaves IDLE best with a
  // lower confidence.
  EXPECT_EQ(detector_.DetectState(Snapshot(4, 0, 0), confidence), IDLE);
  // Confidence is 0.4 times a process part plus 0.6 times a metric part. With no processes the
  // process part is 0.5, and the metric part drops to 0.75 because the CPU variance breaks IDLE's
  // bound.
  EXPECT_DOUBLE_EQ(confidence, 0.4 * 0.5 + 0.6 * 0.75);
  EXPECT_DOUBLE_EQ(detector_.GetConfidence(), confidence);
}

TEST_F(ActivityDetectorTest, AGamingScoreWithoutConfidenceNeverSwitches) {
  double confidence = 0;
  // Five rounds, each well past the wait, show that the 0.45 confidence alone never lets GAMING
  // take over, however long the load lasts.
  for (int i = 0; i < 5; ++i) {
    clock_.Advance(5s);
    EXPECT_EQ(detector_.DetectState(Snapshot(75, 85, 0), confidence), kNoStateYet);
    EXPECT_DOUBLE_EQ(confidence, 0.45);
  }
  // With a game listed the process part lifts it over the line.
  EXPECT_EQ(detector_.DetectState(Snapshot(75, 85, 0, {"MyGame.EXE"}), confidence), GAMING);
}

TEST_F(ActivityDetectorTest, TiesGoToTheEarlierStateAndProcessesMatchBySubstring) {
  double confidence = 0;
  clock_.Advance(5s);
  // CPU 0, GPU 0, disk 120 with svchost: IDLE and MAINTENANCE both score
  // 0.85; IDLE comes first (confidence 0.2 + 0.6 x 0.75), MAINTENANCE
  // would have 0.4 x 0.2 + 0.6 x 0.75.
  EXPECT_EQ(detector_.DetectState(Snapshot(0, 0, 120, {"svchost.exe"}), confidence), IDLE);
  // IDLE wins the 0.85 tie because it is checked first, and its process part here is the neutral
  // 0.5 (0.4 x 0.5 = 0.2).
  EXPECT_DOUBLE_EQ(confidence, 0.2 + 0.6 * 0.75);

  // Teams counts for STREAMING (0.85) and WORKING (0.675): STREAMING wins.
  ActivityContextDetector teams(clock_);
  // The fresh detector starts with an empty history. The 5 s advance puts it past its own wait, so
  // it can switch on its first call.
  clock_.Advance(5s);
  EXPECT_EQ(teams.DetectState(Snapshot(25, 20, 20, {"Teams.exe"}), confidence), STREAMING);
  // STREAMING's process part is 1/6 for the one matching name, and the metrics fit its ranges
  // fully, giving a metric part of 1.0.
  EXPECT_DOUBLE_EQ(confidence, 0.4 * (1.0 / 6.0) + 0.6 * 1.0);
}

TEST_F(ActivityDetectorTest, ProcessNamesCountOncePerNameAndForEveryStateTheyMatch) {
  double confidence = 0;
  clock_.Advance(5s);
  // A name holding two WORKING patterns counts once: k = 1 gives the
  // process part 1/7.
  detector_.DetectState(Snapshot(30, 5, 20, {"chrome.exe-code.exe"}), confidence);
  EXPECT_EQ(detector_.GetCurrentState(), WORKING);
  // A tolerance is used instead of exact equality, since 1/7 can round differently through the
  // detector's arithmetic.
  EXPECT_NEAR(confidence, 0.4 * (1.0 / 7.0) + 0.6 * 1.0, 1e-12);
}

TEST_F(ActivityDetectorTest, InfectedUsesLowerBoundsAndTheHistoriesKeepSixty) {
  double confidence = 0;
  // Seventy rounds alternate CPU 0 and 90, and memory 0 and 50. That is ten more than a history
  // holds, so the oldest entries are dropped.
  for (int i = 0; i < 70; ++i) {
    StateMetrics m = Snapshot(i % 2 == 0 ? 0 : 90, 0, 0);
    // Snapshot leaves memory at its default, so the alternating memory level is set here.
    m.memory_usage = i % 2 == 0 ? 0 : 50;
    clock_.Advance(5s);
    detector_.DetectState(m, confidence);
  }
  EXPECT_EQ(Peer::CpuHistory(detector_).size(), 60u);
  EXPECT_EQ(Peer::MemoryHistory(detector_).size(), 60u);
  // CPU variance 2025 >= 30, memory change 50 >= 20, CPU 90 with disk 0:
  // 0.9 > 0.6. No patterns (0.5); CPU, GPU, disk in range, variance not
  // below its bound: 0.75.
  EXPECT_EQ(detector_.GetCurrentState(), INFECTED);
  EXPECT_DOUBLE_EQ(confidence, 0.4 * 0.5 + 0.6 * 0.75);
}

TEST_F(ActivityDetectorTest, ScoringAProbeLeavesTheDetectorAsItWas) {
  // The twin gets the same input, so its later DetectState result is what the probed detector must
  // match.
  ActivityContextDetector twin(clock_);
  double confidence = 0;
  // 2 s plus 2 s leaves the detector before the three-second switch, so its current state is still
  // kNoStateYet while the probes run.
  clock_.Advance(2s);
  detector_.DetectState(Snapshot(3, 0, 0), confidence);
  twin.DetectState(Snapshot(3, 0, 0), confidence);
  clock_.Advance(2s);
  const auto cpu = Peer::CpuHistory(detector_);
  const double stored = detector_.GetConfidence();
  for (int i = 0; i < 25; ++i) {
    double scored = -1;
    // With GPU 80 and disk 50, CPU levels 0 to 5 still score IDLE best. Above 5 the probe returns
    // the current state, kNoStateYet.
    EXPECT_EQ(detector_.ScoreState(Snapshot(i, 80, 50), scored),
              i <= 5 ? IDLE : detector_.GetCurrentState());
    EXPECT_GE(scored, 0.0);
  }
  // The CPU history, state and stored confidence are identical after 25 probes, so ScoreState only
  // reads.
  EXPECT_EQ(Peer::CpuHistory(detector_), cpu);
  EXPECT_EQ(detector_.GetCurrentState(), kNoStateYet);
  EXPECT_EQ(detector_.GetConfidence(), stored);

  double a = 0;
  double b = 0;
  double s = 0;
  EXPECT_EQ(detector_.ScoreState(Snapshot(0, 0, 0), s), IDLE);
  // Both detectors now see the same history and the same time, so their results and confidences
  // must match exactly.
  EXPECT_EQ(detector_.DetectState(Snapshot(0, 0, 0), a), twin.DetectState(Snapshot(0, 0, 0), b));
  EXPECT_EQ(a, b);
  EXPECT_EQ(detector_.GetCurrentState(), IDLE);
}

// Only states 0 to 5 have names; 6 to 8 and -1 map to UNKNOWN, as kNoStateYet does above.
TEST(StateNameTest, NamesTheFirstSixStates) {
  const std::pair<std::int32_t, const char*> rows[] = {
      {0, "IDLE"},      {1, "WORKING"},     {2, "GAMING"},  {3, "STREAMING"}, {4, "COMPILING"},
      {5, "MAINTENANCE"}, {6, "UNKNOWN"}, {7, "UNKNOWN"}, {8, "UNKNOWN"},   {-1, "UNKNOWN"}};
  for (const auto& [state, name] : rows) EXPECT_EQ(CHEEngine::GetStateName(state), name);
}

TEST(TimeContextTest, HoursAndDaysMapToTheirContexts) {
  kestrune::testing::FakeClock clock;
  const TimeContextProvider provider(clock);
  // A fixed Monday at midnight serves as the base; each case adds whole hours in seconds.
  const std::time_t monday = 1797206400;  // 2026-12-14 00:00 UTC
  // Pairs on both edges of each range: 5 and 21 are night, 6 to 8 early_morning, 9 to 16
  // work_hours, 17 to 20 evening.
  const std::pair<int, const char*> hours[] = {
      {5, "night"},       {6, "early_morning"}, {8, "early_morning"}, {9, "work_hours"},
      {16, "work_hours"}, {17, "evening"},      {20, "evening"},       {21, "night"}};
  for (const auto& [hour, name] : hours) {
    clock.SetWall(std::chrono::system_clock::from_time_t(monday + hour * 3600));
    const TimeContext context = provider.GetCurrentContext();
    EXPECT_EQ(context.time_of_day, name) << hour;
    EXPECT_EQ(context.hour, hour);
    EXPECT_EQ(context.day_type, "weekday");
    EXPECT_EQ(context.day_of_week, 1);
    EXPECT_TRUE(context.valid);
    EXPECT_TRUE(context.tags.empty());
  }
  // Two days before the Monday, plus twelve hours, lands on Saturday noon, which is day 6 and a
  // weekend.
  clock.SetWall(std::chrono::system_clock::from_time_t(monday - 2 * 86400 + 12 * 3600));
  EXPECT_EQ(provider.GetCurrentContext().day_type, "weekend");
  EXPECT_EQ(provider.GetCurrentContext().day_of_week, 6);
}

// --- The engine's context operations ----------------------------------------

class EngineContextTest : public ::testing::Test {
 protected:
  // Only the fake clock is supplied; the other services keep their defaults.
  EngineContextTest() {
    CHEEngine::Services services;
    services.clock = &clock_;
    engine_ = std::make_unique<CHEEngine>(std::move(services));
  }

  void AddProcess(const std::string& name, double cpu, std::chrono::milliseconds age,
                  double memory = 0, double gpu = 0) {
    CHEEngine::ProcessSample sample;
    sample.process_name = name;
    sample.cpu_percent = cpu;
    sample.memory = memory;
    sample.gpu_percent = gpu;
    // The sample's time is the wall clock minus age, so age controls whether it falls inside the
    // engine's recent window.
    sample.timestamp = kestrune::platform::ToWallTicks(clock_.WallNow() - age);
    Peer::AddProcessSample(*engine_, sample);
  }

  // A baseline with only count and mean set, enough for the look-ups that choose between
  // baselines.
  static CHEEngine::ComponentBaseline WithCount(std::int32_t count, double mean) {
    CHEEngine::ComponentBaseline b;
    b.count = count;
    b.mean = mean;
    return b;
  }

  kestrune::testing::FakeClock clock_;
  std::unique_ptr<CHEEngine> engine_;
};

TEST_F(EngineContextTest, TheLikelyCauseIsTheHeaviestRecentProcess) {
  // No samples yet, so there is no top process and the result is an empty name.
  EXPECT_EQ(engine_->IdentifyTopProcess(), "");
  // The idle and interrupt entries are skipped even with the highest CPU, so the result stays
  // empty.
  AddProcess("System Idle Process", 99, 1s);
  AddProcess("System interrupts", 50, 1s);
  AddProcess("Idle", 50, 1s);
  EXPECT_EQ(engine_->IdentifyTopProcess(), "");

  // old.exe at 12 s is outside the window despite CPU 500, while young.exe at 11.9 s counts, so
  // the lone recent sample wins.
  AddProcess("old.exe", 500, 12s);
  AddProcess("young.exe", 1, 11900ms);
  EXPECT_EQ(engine_->IdentifyTopProcess(), "young.exe");

  // Scores: memory / 100 + CPU + 0.5 x GPU, averaged per normalised name;
  // the display name is the latest spelling.
  AddProcess("Worker.EXE", 10, 1s, 500);        // 15
  AddProcess("worker.exe", 0, 1s, 0, 10);       // 5  -> average 10
  AddProcess("Other.exe", 9, 1s, 0, 1.8);       // 9.9
  // Both spellings normalise to "worker" and average (15 + 5) / 2 = 10, above Other.exe's 9.9. The
  // name shown is the later spelling.
  EXPECT_EQ(engine_->IdentifyTopProcess(), "worker.exe");
  EXPECT_EQ(engine_->GetLikelyCauseProcess(), "worker.exe");
}

TEST_F(EngineContextTest, KnownProcessesOfTheCurrentStateWeighLess) {
  AddProcess("game.exe", 10, 1s);
  AddProcess("tool.exe", 7.5, 1s);
  // In GAMING with "game" as a known process, game.exe's score of 10 is weighted to 7, below
  // tool.exe's 7.5.
  Peer::SetState(Peer::Detector(*engine_), GAMING);
  Peer::SetKnownProcesses(*engine_, GAMING, {"game"});
  EXPECT_EQ(engine_->IdentifyTopProcess(), "tool.exe");  // 7.5 > 0.7 x 10
  // A list that does not match game.exe restores its full weight.
  Peer::SetKnownProcesses(*engine_, GAMING, {"other"});
  EXPECT_EQ(engine_->IdentifyTopProcess(), "game.exe");

  // A fresh engine replaces the old one, so the sample list starts empty for the tie case.
  auto engine = std::make_unique<CHEEngine>([this] {
    CHEEngine::Services services;
    services.clock = &clock_;
    return services;
  }());
  engine_ = std::move(engine);
  AddProcess("first.exe", 5, 1s);
  AddProcess("second.exe", 5, 1s);
  // Equal scores of 5 go to the sample added first.
  EXPECT_EQ(engine_->IdentifyTopProcess(), "first.exe");
}

// Lower-cases and removes a single trailing ".exe", but a name that is nothing but ".exe" stays as
// it is.
TEST(NormalizeProcessNameTest, LowerCasesAndDropsOneExeSuffix) {
  EXPECT_EQ(NormalizeProcessName("MyGame.EXE"), "mygame");
  EXPECT_EQ(NormalizeProcessName("a.exe"), "a");
  EXPECT_EQ(NormalizeProcessName(".exe"), ".exe");
  EXPECT_EQ(NormalizeProcessName("x.exe.exe"), "x.exe");
  EXPECT_EQ(NormalizeProcessName("Helper"), "helper");
}

TEST_F(EngineContextTest, TheStateBaselineTakesOverAtThirtyOneSamples) {
  // Baseline keys join component, metric and, for contextual ones, the state with underscores.
  Peer::SetBaseline(*engine_, "CPU_CPU0_temperature", WithCount(500, 40));
  Peer::SetContextualBaseline(*engine_, "CPU_CPU0_temperature_GAMING", WithCount(30, 70));
  // With 30 samples the state baseline is not used yet, so the global mean of 40 comes back; at 31
  // the state mean of 70 takes over.
  EXPECT_EQ(engine_->GetContextualBaseline("CPU_CPU0", "temperature", "GAMING").mean, 40);
  Peer::SetContextualBaseline(*engine_, "CPU_CPU0_temperature_GAMING", WithCount(31, 70));
  EXPECT_EQ(engine_->GetContextualBaseline("CPU_CPU0", "temperature", "GAMING").mean, 70);

  // Asking for a contextual baseline that has no global entry creates an empty global one (count
  // 0) as a side effect.
  EXPECT_FALSE(Peer::FindBaseline(*engine_, "GPU_GPU0_load").has_value());
  EXPECT_EQ(engine_->GetContextualBaseline("GPU_GPU0", "load", "IDLE").count, 0);
  EXPECT_TRUE(Peer::FindBaseline(*engine_, "GPU_GPU0_load").has_value());
}

TEST_F(EngineContextTest, TheStateBaselineKeepsOnlyTheWelfordFigures) {
  // Mean 5; squared deviations 9+1+1+1+0+0+4+16 = 32, so the sample variance is 32 / (8 - 1).
  for (const double v : {2, 4, 4, 4, 5, 5, 7, 9}) {
    Peer::UpdateContextualBaseline(*engine_, "CPU_CPU0_load", v, "WORKING");
  }
  const auto b = Peer::FindContextualBaseline(*engine_, "CPU_CPU0_load_WORKING");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->count, 8);
  EXPECT_DOUBLE_EQ(b->mean, 5);
  EXPECT_DOUBLE_EQ(b->variance, 32.0 / 7.0);
  // Min, max and window keep their defaults: the state baseline stores only the Welford figures.
  EXPECT_EQ(b->min, CHEEngine::ComponentBaseline{}.min);
  EXPECT_EQ(b->max, CHEEngine::ComponentBaseline{}.max);
  EXPECT_TRUE(b->window.empty());
}

TEST_F(EngineContextTest, RecentSequencesArePaddedWithTheMean) {
  CHEEngine::ComponentBaseline five = WithCount(5, 3);
  five.window = {1, 2, 3, 4, 5};
  Peer::SetBaseline(*engine_, "five", five);
  std::vector<double> expected = {1, 2, 3, 4, 5};
  // Five stored values are padded to twenty with the baseline mean of 3.
  expected.resize(20, 3.0);
  EXPECT_EQ(engine_->GetRecentSequence("five", 20), expected);

  CHEEngine::ComponentBaseline many = WithCount(150, 0);
  // With 150 values the last twenty are returned, running from 130 to 149.
  for (int i = 0; i < 150; ++i) many.window.push_back(i);
  Peer::SetBaseline(*engine_, "many", many);
  const auto last = engine_->GetRecentSequence("many", 20);
  ASSERT_EQ(last.size(), 20u);
  EXPECT_EQ(last.front(), 130);
  EXPECT_EQ(last.back(), 149);

  // An unknown key yields twenty zeros and, unlike GetContextualBaseline, creates no entry.
  EXPECT_EQ(engine_->GetRecentSequence("missing", 20), std::vector<double>(20, 0.0));
  EXPECT_FALSE(Peer::FindBaseline(*engine_, "missing").has_value());
}

TEST(ContextualDeviationTest, FollowsTheBaselinesSpread) {
  const struct {
    std::int32_t count;
    double std_dev;
    double mean;
    double value;
    double deviation;
  } rows[] = {{9, 5, 50, 95, 0},          {10, 0, 0, 25, 0},
              {10, 0.0005, 20, 25, 0.25}, {10, 5, 50, 65, 3.0},
              {10, 0, -20, -25, -0.25}};
  for (const auto& row : rows) {
    CHEEngine::ComponentBaseline b;
    b.count = row.count;
    b.std_dev = row.std_dev;
    b.mean = row.mean;
    EXPECT_DOUBLE_EQ(Peer::ContextualDeviation(b, row.value), row.deviation) << row.count;
  }
}

}  // namespace
}  // namespace Kestrune::CHE
