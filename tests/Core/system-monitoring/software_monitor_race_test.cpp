// The monitor's own thread polling as the host's worker does, with every
// check finding changes and so starting an impact worker, while the test's
// thread moves the clock; the monitor is destroyed at a random poll. Also
// run under ThreadSanitizer.
//
// The poll of the destruction is drawn from a seed, printed with each run;
// KESTRUNE_MONITOR_RACE_SEED replays one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Core/platform/base/environment.h"
#include "Core/platform/base/text_fields.h"
#include "Core/system-monitoring/software_monitor.h"
#include "tests/Core/system-monitoring/software_monitor_test_env.h"

namespace Kestrune::SystemMonitoring {
namespace {

using kestrune::testing::ProgramEntry;

constexpr auto kRacePoll = std::chrono::seconds(30);
// A check is due every tenth poll (300 s); a worker started at a check
// wakes twenty polls (600 s) later, on a later check's poll.
constexpr int kRacePollsPerCheck = 10;
constexpr int kRacePollsPerWait = 20;
constexpr int kRaceMaxPolls = 120;

// The two lists the source alternates between: each step from one to the
// other is an update, an uninstall and an install.
std::vector<kestrune::platform::UninstallEntry> RaceList(bool second) {
  if (!second) return {ProgramEntry("a", "alpha", "1.0"), ProgramEntry("b", "beta", "1.0")};
  return {ProgramEntry("a", "alpha", "2.0"), ProgramEntry("c", "gamma", "1.0")};
}

std::uint64_t RaceSeed() {
  const auto text = kestrune::platform::SystemEnvironment().Get("KESTRUNE_MONITOR_RACE_SEED");
  if (text) {
    if (const auto seed = kestrune::platform::ParseUnsigned(*text)) return *seed;
  }
  return std::random_device{}();
}

// A poll that is no check's: a worker's deadline always falls on a check's
// poll, so the destruction never ties with one and which workers pass
// their wait follows from the poll alone.
int RaceDestroyPoll(std::uint64_t seed) {
  std::mt19937_64 random(seed);
  constexpr int kCandidates = kRaceMaxPolls / kRacePollsPerCheck * (kRacePollsPerCheck - 1);
  const int i = std::uniform_int_distribution<int>(0, kCandidates - 1)(random);
  return i + i / (kRacePollsPerCheck - 1) + 1;
}

// How many workers' deadlines have passed once the clock stands at `poll`.
int RaceWorkersDueBy(int poll) {
  const int first_deadline = kRacePollsPerCheck + kRacePollsPerWait;
  return poll < first_deadline ? 0 : (poll - first_deadline) / kRacePollsPerCheck + 1;
}

// How many workers have returned from their wait (the monitor's own waits
// are sleeps).
int RaceLeftWaits(const kestrune::testing::FakeClock& clock) {
  int left = 0;
  for (const auto& wait : clock.Waits()) {
    if (wait.kind == kestrune::testing::FakeClock::WaitRecord::Kind::WaitUntil && wait.finished) {
      ++left;
    }
  }
  return left;
}

class SoftwareMonitorRaceTest : public kestrune::testing::MonitorDatabaseFixture {};

TEST_F(SoftwareMonitorRaceTest, DestroyedAtARandomPollItKeepsExactlyThePassedWorkersRows) {
  const std::uint64_t seed = RaceSeed();
  const int destroy_poll = RaceDestroyPoll(seed);
  std::cout << "KESTRUNE_MONITOR_RACE_SEED=" << seed << " (destroyed at poll " << destroy_poll
            << ")" << std::endl;
  RecordProperty("monitor_race_seed", std::to_string(seed));

  struct CheckResult {
    int poll;
    std::vector<SoftwareChange> changes;
  };
  std::vector<CheckResult> checks;  // the monitor thread's until it is joined
  std::atomic<bool> abandon{false};
  std::atomic<bool> destroyed{false};
  rig_.SetLoad(40.0);
  rig_.SetPrograms(RaceList(false));

  // Created, driven and destroyed on its own thread, as the host's worker
  // does.
  std::thread monitor_thread([&] {
    auto monitor = std::make_unique<SoftwareMonitor>(&writer_, rig_.Services());
    monitor->StartMonitoring();
    for (int poll = 1;; ++poll) {
      rig_.clock.SleepFor(kRacePoll);
      if (poll == destroy_poll || abandon.load()) break;
      std::vector<SoftwareChange> changes = monitor->CheckForChanges();
      if (!changes.empty()) checks.push_back({poll, std::move(changes)});
    }
    monitor.reset();
    destroyed = true;
  });

  // Before each advance, every wait that the advance could end has been
  // entered: the monitor's sleep for this poll and the wait of each worker
  // started so far. And every worker whose deadline an earlier advance
  // reached has left its wait, so which workers pass follows from the polls
  // alone, not from how soon each woken worker got a processor; they may
  // still be storing and proposing meanwhile.
  bool in_step = true;
  for (int poll = 1; poll <= destroy_poll && in_step; ++poll) {
    const std::size_t waits = static_cast<std::size_t>(poll + (poll - 1) / kRacePollsPerCheck);
    in_step = rig_.clock.WaitForParkedWait(waits).has_value() &&
              Database::testing::WaitFor(
                  [&] { return RaceLeftWaits(rig_.clock) >= RaceWorkersDueBy(poll - 1); });
    if (!in_step) break;
    // The baseline was taken at 40 when the first sleep began.
    if (poll == 1) rig_.SetLoad(75.0);
    if (poll % kRacePollsPerCheck == 0) {
      rig_.SetPrograms(RaceList((poll / kRacePollsPerCheck) % 2 == 1));
    }
    rig_.clock.Advance(kRacePoll);
  }
  if (!in_step) {
    ADD_FAILURE() << "the monitor or a worker did not enter or leave its wait";
    abandon = true;
    while (!destroyed.load()) {
      rig_.clock.Advance(kRacePoll);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // The clock moves on while the monitor is destroyed, short of the next
  // worker's deadline.
  const int next_deadline_poll = (destroy_poll / kRacePollsPerCheck + 1) * kRacePollsPerCheck;
  for (int second = 0; in_step && !destroyed.load() &&
                       second < (next_deadline_poll - destroy_poll) * kRacePoll.count() - 1;
       ++second) {
    rig_.clock.Advance(std::chrono::seconds(1));
  }
  monitor_thread.join();
  ASSERT_TRUE(in_step);
  // Long past every deadline: a cancelled worker stays silent.
  rig_.clock.Advance(std::chrono::hours(1));

  std::vector<std::string> passed_ids;
  std::map<std::string, std::string> name_of;
  std::size_t changes_seen = 0;
  for (const CheckResult& check : checks) {
    EXPECT_EQ(check.poll % kRacePollsPerCheck, 0);
    ASSERT_EQ(check.changes.size(), 3u) << "poll " << check.poll;
    changes_seen += check.changes.size();
    for (const SoftwareChange& change : check.changes) {
      name_of[change.change_id] = change.software_name;
      if (check.poll + kRacePollsPerWait < destroy_poll) passed_ids.push_back(change.change_id);
    }
  }
  EXPECT_EQ(checks.size(), static_cast<std::size_t>((destroy_poll - 1) / kRacePollsPerCheck));

  ASSERT_TRUE(stack_.Drain());
  EXPECT_EQ(raw_.Int("SELECT COUNT(*) FROM software_changes"),
            static_cast<std::int64_t>(2 + changes_seen));
  std::vector<std::string> row_ids;
  for (const auto& row : raw_.Query(
           "SELECT change_id, memory_impact, overall_score FROM performance_degradation_events")) {
    row_ids.push_back(row[0]);
    EXPECT_EQ(row[1], "35.0");
    EXPECT_EQ(row[2], "65.0");
  }
  EXPECT_THAT(row_ids, ::testing::UnorderedElementsAreArray(passed_ids));

  std::vector<std::string> proposed_ids;
  for (const auto& event : rig_.Proposals()) {
    ASSERT_EQ(event.reasons.size(), 2u);
    proposed_ids.push_back(event.reasons[1]);
    EXPECT_EQ(event.Key(), "System:" + name_of[event.reasons[1]] + ":perf_index_drop");
    EXPECT_EQ(event.severity, 2);
  }
  EXPECT_THAT(proposed_ids, ::testing::UnorderedElementsAreArray(passed_ids));
  EXPECT_THAT(log_.Texts(LogLevel::ERROR), ::testing::IsEmpty());
}

}  // namespace
}  // namespace Kestrune::SystemMonitoring
