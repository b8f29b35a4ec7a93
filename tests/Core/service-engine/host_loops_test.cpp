// The host's waiting loops on a manual clock: the interruptible sleep, the
// main loop's session heartbeat and the companion watchdog.
#include "Core/service-engine/host_loops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include "Core/database/active_time_event_manager.h"
#include "tests/Core/database/database_test_env.h"
#include "tests/Core/service-engine/host_test_support.h"
#include "tests/support/capture_log_sink.h"
#include "tests/support/fake_clock.h"

namespace kestrune::service {
namespace {

using kestrune::testing::FakeClock;
using kestrune::testing::ServiceMainLog;
using std::chrono::milliseconds;
using std::chrono::seconds;

// One row of the sleep table: the seconds asked for, the stop and keep_running flags as they stand
// before the call, and how many one-second waits the clock must then have recorded. For example,
// {3, false, true, 3} expects three waits.
struct SleepCase {
  int seconds;
  bool stop;
  bool keep_running;
  std::size_t sleeps;
};

class InterruptibleSleepTest : public ::testing::TestWithParam<SleepCase> {};

// The clock advances by itself, so InterruptibleSleepSeconds never blocks here. The test only
// counts the waits and checks that each one asked for exactly one second, so a sleep is made of
// whole-second steps with the flags read between them.
TEST_P(InterruptibleSleepTest, SleepsWholeSecondsUntilAFlagSaysStop) {
  FakeClock clock;
  clock.SetAutoAdvance(true);
  ServiceFlags flags;
  flags.stop = GetParam().stop;
  flags.keep_running = GetParam().keep_running;
  InterruptibleSleepSeconds(GetParam().seconds, clock, flags);
  const auto waits = clock.Waits();
  ASSERT_EQ(waits.size(), GetParam().sleeps);
  for (const auto& wait : waits) EXPECT_EQ(wait.requested, seconds(1));
}

// Zero and negative seconds make no wait at all. A stop flag that is already set, or keep_running
// that is already false, ends even a 30-second sleep before its first wait.
INSTANTIATE_TEST_SUITE_P(Cases, InterruptibleSleepTest,
                         ::testing::Values(SleepCase{3, false, true, 3}, SleepCase{0, false, true, 0},
                                           SleepCase{-2, false, true, 0},
                                           SleepCase{30, true, true, 0},
                                           SleepCase{30, false, false, 0}));

// Without auto-advance the sleeper parks in each one-second wait. The test sets stop while the
// sleeper is parked in its second wait and then releases that wait. It expects exactly two waits
// out of the 30 asked for.
TEST(InterruptibleSleepStopTest, EndsAtTheStepAfterTheStop) {
  FakeClock clock;
  ServiceFlags flags;
  std::thread sleeper([&] { InterruptibleSleepSeconds(30, clock, flags); });
  // WaitForParkedWait(n) blocks in real time until the n-th wait is parked. This keeps each flag
  // change and advance from racing the sleeper thread.
  ASSERT_TRUE(clock.WaitForParkedWait(1));
  clock.Advance(seconds(1));
  ASSERT_TRUE(clock.WaitForParkedWait(2));
  flags.stop = true;
  clock.Advance(seconds(1));
  sleeper.join();
  EXPECT_EQ(clock.Waits().size(), 2u);
}

// A real temporary database with one open session (id 1) is lent to the loop through
// services.sessions. The loop waits a second at a time, so 59 steps give no heartbeat and the 60th
// gives the first. The count then stays at 1 through 59 more steps and reaches 2 at 120 s.
TEST(MainLoopTest, HeartbeatEverySixtySecondsUntilTheStopFlag) {
  Kestrune::Database::testing::DatabaseStack stack;
  ASSERT_TRUE(stack.OpenWithSchema());
  Kestrune::Database::ActiveTimeEventManager sessions(stack.handler, stack.db, stack.clock);
  sessions.StartNewSession();
  // Drain waits until the queued session start is written, so the heartbeat finds the session.
  ASSERT_TRUE(stack.Drain());

  FakeClock clock;
  ServiceFlags flags;
  HostServices services;
  services.clock = &clock;
  services.flags = &flags;
  services.sessions = [&]() -> Kestrune::Database::ActiveTimeEventManager& { return sessions; };
  ServiceMainLog log;

  std::thread loop([&] { RunMainLoop(services); });
  kestrune::testing::ClockStepper step(clock);
  step.Seconds(59);
  // The text without an id matches a heartbeat for any session, so zero here rules out every
  // session.
  EXPECT_EQ(log.Count("[SESSION] Heartbeat updated for session "), 0);
  step.Seconds(1);
  EXPECT_EQ(log.Count("[SESSION] Heartbeat updated for session 1"), 1);
  step.Seconds(59);
  EXPECT_EQ(log.Count("[SESSION] Heartbeat updated for session "), 1);
  step.Seconds(1);
  EXPECT_EQ(log.Count("[SESSION] Heartbeat updated for session 1"), 2);
  for (const auto& wait : clock.Waits()) EXPECT_EQ(wait.requested, seconds(1));

  // The stop is set while the loop is parked; the one-second advance lets it wake, see the flag
  // and return, so the join does not hang.
  flags.stop = true;
  clock.Advance(seconds(1));
  loop.join();
  // The session is ended and the queue drained before the stack is destroyed, so no write is left
  // pending.
  sessions.EndCurrentSession();
  ASSERT_TRUE(stack.Drain());
}

// With stop set before the call, RunMainLoop runs on the test thread and returns without a single
// wait on the clock.
TEST(MainLoopTest, StopBeforeTheFirstTickEndsWithoutSleeping) {
  FakeClock clock;
  ServiceFlags flags;
  flags.stop = true;
  HostServices services;
  services.clock = &clock;
  services.flags = &flags;
  RunMainLoop(services);
  EXPECT_TRUE(clock.Waits().empty());
}

// What the companion probe answers on each poll.
enum class Answer { kReady, kNotReady, kNoServer, kThrows };

// One watchdog row: the answers the probe gives poll by poll (the last one repeated), whether stop
// is set before the watchdog runs, whether it must ask to stop the service, and how many polls it
// makes.
struct WatchdogCase {
  const char* name;
  std::vector<Answer> answers;  // the last one repeats
  bool stop_first;
  bool stop_requested;
  int polls;
};

class WatchdogTest : public ::testing::TestWithParam<WatchdogCase> {};

// The probe maps each Answer to the watchdog's inputs: true, false, nullopt or an exception. The
// stop callback throws as well, so the watchdog must survive a stop request that fails. It must
// still log the grace-period line exactly once.
TEST_P(WatchdogTest, StopsTheServiceOnlyWithoutACompanionAfterTheGracePeriod) {
  const auto& param = GetParam();
  FakeClock clock;
  clock.SetAutoAdvance(true);
  ServiceFlags flags;
  flags.stop = param.stop_first;
  ServiceMainLog log;
  int polls = 0;
  int stop_requests = 0;
  RunCompanionWatchdog(
      clock, flags,
      [&]() -> std::optional<bool> {
        // The index is clamped to the last answer. For {kNotReady, kThrows, kReady}, poll 0 is not
        // ready, poll 1 throws, and poll 2 and any after it are ready.
        const Answer answer = param.answers[std::min<std::size_t>(polls, param.answers.size() - 1)];
        ++polls;
        switch (answer) {
          case Answer::kReady:
            return true;
          case Answer::kNotReady:
            return false;
          case Answer::kNoServer:
            return std::nullopt;
          case Answer::kThrows:
            throw std::runtime_error("probe failed");
        }
        // This is not reached for the four enumerators; it gives the lambda a return on every
        // path.
        return std::nullopt;
      },
      [&] {
        ++stop_requests;
        throw std::runtime_error("ignored");
      });
  EXPECT_EQ(polls, param.polls);
  EXPECT_EQ(stop_requests, param.stop_requested ? 1 : 0);
  EXPECT_EQ(log.Count("[LHM] Not available after startup grace period; stopping to enforce "
                      "coupling."),
            param.stop_requested ? 1 : 0);
  // Every wait between polls asks for 200 ms.
  for (const auto& wait : clock.Waits()) EXPECT_EQ(wait.requested, milliseconds(200));
}

// Not ready, no server and a throwing probe each end the same way: after 125 polls spaced by
// 200-ms waits, one stop request follows. A throw on an early poll does not end polling, since the
// third poll's ready answer still ends the watchdog without a stop. A stop flag set beforehand
// gives zero polls.
INSTANTIATE_TEST_SUITE_P(
    Cases, WatchdogTest,
    ::testing::Values(
        WatchdogCase{"ReadyOnThirdPoll", {Answer::kNotReady, Answer::kThrows, Answer::kReady},
                     false, false, 3},
        WatchdogCase{"NeverReady", {Answer::kNotReady}, false, true, 125},
        WatchdogCase{"NoServer", {Answer::kNoServer}, false, true, 125},
        WatchdogCase{"ProbeAlwaysThrows", {Answer::kThrows}, false, true, 125},
        WatchdogCase{"StopRequestedElsewhere", {Answer::kNotReady}, true, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The probe never reports ready. The watchdog is parked in its first 200-ms wait when stop is set,
// and releasing that wait must end it with no stop request.
TEST(WatchdogStopTest, EndsWithinOnePollOfTheStopFlag) {
  FakeClock clock;
  ServiceFlags flags;
  std::atomic<int> stop_requests{0};
  std::thread watchdog([&] {
    RunCompanionWatchdog(clock, flags, [] { return std::optional<bool>(false); },
                         [&] { ++stop_requests; });
  });
  ASSERT_TRUE(clock.WaitForParkedWait(1));
  flags.stop = true;
  clock.Advance(milliseconds(200));
  watchdog.join();
  EXPECT_EQ(stop_requests.load(), 0);
}

}  // namespace
}  // namespace kestrune::service
