/*
 * Tests how the session manager keeps rows in machine_sessions through start, heartbeat and end,
 * and how heartbeats drive total_runtime_hours and last_seen in machine_identity. Each test builds
 * a database stack with a fake clock and calls the manager. It then drains the write queue and
 * reads rows back through a manager connection, comparing times as offsets from kT0 through At.
 * Two tests keep the queue from running, or never open the stack, to check what the manager does
 * when its writes cannot run yet.
 */
#include "Core/database/active_time_event_manager.h"

#include <gtest/gtest.h>

#include "Core/database/machine_identity_manager.h"
#include "tests/Core/database/database_test_env.h"

namespace Kestrune::Database {
namespace {

using namespace std::chrono_literals;
using kestrune::testing::FakeClock;
using testing::DatabaseStack;
using testing::FakeMachineInfo;
using testing::LogCapture;
using testing::ManagerConnection;
using testing::RawConnection;
using testing::Rows;

constexpr std::int64_t kT0 = 1735689600;  // the fake clocks' start

// Turns an offset in seconds into the text the queried rows hold, so At(3600) is "1735693200".
std::string At(std::int64_t offset) { return std::to_string(kT0 + offset); }

// Sessions on a clock that moves only when the test says so: StartNewSession
// waits until the queue has run the insertion.
struct SessionStack {
  // `ticking` goes straight to DatabaseStack; false leaves its queue in the start delay. A failed
  // open is only an EXPECT, so the members below are still built.
  explicit SessionStack(bool ticking = true) : s(ticking) { EXPECT_TRUE(s.OpenWithSchema()); }

  DatabaseStack s;
  FakeClock clock;
  // Members initialise in declaration order, so `sessions` is built after `s` and `clock`, which
  // it uses.
  ActiveTimeEventManager sessions{s.handler, s.db, clock};
};

TEST(ActiveTimeEventManagerTest, SessionLifecycle) {
  SessionStack t;
  LogCapture log(LogLevel::INFO);
  t.sessions.StartNewSession();
  EXPECT_EQ(t.sessions.GetCurrentSessionId(), 1);
  EXPECT_TRUE(log.Has("[ACTIVE_TIME] New session started with ID: 1"));
  ManagerConnection raw(t.s.db);
  const std::string row =
      "SELECT start_time, last_heartbeat, duration_seconds, end_time, is_active, "
      "termination_type FROM machine_sessions WHERE session_id = 1";
  // Right after the start, the heartbeat equals the start time, and duration and end stay null
  // until a heartbeat or the end writes them.
  EXPECT_EQ(raw.Query(row), (Rows{{At(0), At(0), "<null>", "<null>", "1", "<null>"}}));

  t.clock.Advance(3600s);
  t.sessions.UpdateSessionHeartbeat();
  ASSERT_TRUE(t.s.Drain());
  EXPECT_EQ(raw.Query(row), (Rows{{At(0), At(3600), "3600", "<null>", "1", "<null>"}}));

  t.clock.Advance(60s);
  t.sessions.EndCurrentSession();
  ASSERT_TRUE(t.s.Drain());
  // The end writes end_time and a duration of 3660, but last_heartbeat keeps the 3600 of the last
  // heartbeat.
  EXPECT_EQ(raw.Query(row), (Rows{{At(0), At(3600), "3660", At(3660), "0", "NORMAL"}}));
  EXPECT_TRUE(log.Has("[ACTIVE_TIME] Session ended: 1"));
  EXPECT_EQ(t.sessions.GetCurrentSessionId(), 0);

  // Without a session nothing is queued.
  log.Clear();
  t.sessions.EndCurrentSession();
  t.sessions.UpdateSessionHeartbeat();
  // No log line with the queue-tracker prefix means neither call queued a write once the session
  // id is back to 0.
  EXPECT_FALSE(log.Has("[DB_WRITE_TRACKER"));
}

TEST(ActiveTimeEventManagerTest, NothingIsQueuedBeforeTheFirstSession) {
  SessionStack t;
  LogCapture log(LogLevel::INFO);
  t.sessions.UpdateSessionHeartbeat();
  t.sessions.EndCurrentSession();
  EXPECT_FALSE(log.Has("[DB_WRITE_TRACKER"));
  EXPECT_EQ(t.sessions.GetCurrentSessionId(), 0);
}

TEST(ActiveTimeEventManagerTest, HeartbeatOfAClosedRowChangesNothing) {
  SessionStack t;
  t.sessions.StartNewSession();
  ManagerConnection raw(t.s.db);
  // Closes the row behind the manager's back; the next heartbeat must leave last_heartbeat and
  // duration untouched, so it only changes an active row.
  ASSERT_EQ(raw.Exec("UPDATE machine_sessions SET is_active = 0"), "");
  t.clock.Advance(60s);
  t.sessions.UpdateSessionHeartbeat();
  ASSERT_TRUE(t.s.Drain());
  EXPECT_EQ(raw.Query("SELECT last_heartbeat, duration_seconds FROM machine_sessions"),
            (Rows{{At(0), "<null>"}}));
}

TEST(ActiveTimeEventManagerTest, StoppedQueueLeavesNoSession) {
  DatabaseStack s;
  FakeClock clock;
  // The stack is never opened, so its queue does not run. The clock moves by itself while the
  // manager waits for a session id, and that wait comes to exactly 500 ms.
  clock.SetAutoAdvance(true);
  ActiveTimeEventManager sessions(s.handler, s.db, clock);
  LogCapture log(LogLevel::INFO);
  const auto before = clock.SteadyNow();
  sessions.StartNewSession();
  EXPECT_EQ(clock.SteadyNow() - before, 500ms);
  EXPECT_TRUE(log.Has("[ACTIVE_TIME] Warning: Session ID is still 0 after creation attempt"));
  EXPECT_TRUE(log.Has("[DB_QUEUE] ERROR: Cannot enqueue - queue not running!"));
  EXPECT_EQ(sessions.GetCurrentSessionId(), 0);
}

// The write queue begins seconds after start-up; the session row must not
// wait for it, or a run killed in that time leaves no row at all.
TEST(ActiveTimeEventManagerTest, StopDuringTheQueueStartDelayEndsNormally) {
  SessionStack t(/*ticking=*/false);  // the queue stays in its start delay
  LogCapture log(LogLevel::INFO);
  const auto before = t.clock.SteadyNow();
  t.sessions.StartNewSession();
  // The session row is written at once, as the query below shows before the queue has run
  // anything.
  EXPECT_EQ(t.clock.SteadyNow(), before);  // no wait for the queue
  EXPECT_EQ(t.sessions.GetCurrentSessionId(), 1);
  EXPECT_FALSE(log.Has("[ACTIVE_TIME] Warning: Session ID is still 0 after creation attempt"));
  {
    ManagerConnection raw(t.s.db);
    EXPECT_EQ(raw.Query("SELECT session_id, is_active FROM machine_sessions"), (Rows{{"1", "1"}}));
  }
  t.clock.Advance(2s);
  t.sessions.UpdateSessionHeartbeat();
  t.clock.Advance(1s);
  t.sessions.EndCurrentSession();

  // The heartbeat and end were queued while the queue was stalled. Ticking and then shutting down
  // runs them, and a raw connection on the file reads the result.
  t.s.StartTicking();
  ASSERT_TRUE(t.s.handler.Shutdown().success);
  RawConnection raw(t.s.DefaultPath());
  EXPECT_EQ(raw.Query("SELECT session_id, start_time, last_heartbeat, end_time, duration_seconds, "
                      "is_active, termination_type FROM machine_sessions"),
            (Rows{{"1", At(0), At(2), At(3), "3", "0", "NORMAL"}}));
  EXPECT_TRUE(log.Has("[ACTIVE_TIME] New session started with ID: 1"));
  EXPECT_TRUE(log.Has("[ACTIVE_TIME] Session ended: 1"));
}

TEST(ActiveTimeEventManagerTest, HeartbeatsAdvanceTheRunningTime) {
  SessionStack t;
  FakeMachineInfo info;
  MachineIdentityManager identity(t.s.handler, t.s.db, info, t.clock);
  identity.InitializeIdentity();
  t.sessions.StartNewSession();
  ManagerConnection raw(t.s.db);
  const auto runtime_hours = [&] {
    return std::stod(raw.Text("SELECT total_runtime_hours FROM machine_identity"));
  };

  const struct {
    std::chrono::seconds step;
    double expected_hours;
  } beats[] = {{60s, 60.0 / 3600}, {60s, 120.0 / 3600}, {7200s, 720.0 / 3600}};
  for (const auto& beat : beats) {
    t.clock.Advance(beat.step);
    t.sessions.UpdateSessionHeartbeat();
    ASSERT_TRUE(t.s.Drain());
    EXPECT_NEAR(runtime_hours(), beat.expected_hours, 1e-9);
  }
  // last_seen follows the whole clock, 60 + 60 + 7200 = 7320, even where the running time was held
  // back.
  EXPECT_EQ(raw.Text("SELECT last_seen FROM machine_identity"), At(7320));
}

// Other writers of the last-seen time (the cloud summary queues one on
// every flush check) land between heartbeats; the running time still grows
// with the clock, not with the number of writes.
TEST(ActiveTimeEventManagerTest, LastSeenWritesBetweenHeartbeatsCountEachSpanOnce) {
  const struct {
    const char* name;
    bool session;
    double expected_seconds_per_minute;
  } cases[] = {
      {"active session", true, 60},
      {"no session", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionStack t;
    FakeMachineInfo info;
    MachineIdentityManager identity(t.s.handler, t.s.db, info, t.clock);
    identity.InitializeIdentity();
    if (c.session) t.sessions.StartNewSession();
    ManagerConnection raw(t.s.db);
    // Each minute is ten last-seen writes 5 s apart (50 s), then 10 s more and a heartbeat, which
    // makes 60 s per minute.
    for (int minute = 1; minute <= 2; ++minute) {
      for (int write = 0; write < 10; ++write) {
        t.clock.Advance(5s);
        identity.QueueLastSeenUpdate();
      }
      t.clock.Advance(10s);
      t.sessions.UpdateSessionHeartbeat();
      ASSERT_TRUE(t.s.Drain());
      EXPECT_NEAR(std::stod(raw.Text("SELECT total_runtime_hours FROM machine_identity")) * 3600,
                  minute * c.expected_seconds_per_minute, 1e-6);
    }
    // With a session, the heartbeat at 120 writes last_seen. Without one, the last write is the
    // tenth of the second minute, at 60 + 50 = 110.
    EXPECT_EQ(raw.Text("SELECT last_seen FROM machine_identity"), At(c.session ? 120 : 110));
  }
}

TEST(ActiveTimeEventManagerTest, NewStartClosesTheOpenSessionFirst) {
  SessionStack t;
  t.sessions.StartNewSession();
  t.clock.Advance(100s);
  // Starting again while session 1 is open ends it first, with NORMAL and a duration of 100, and
  // then opens session 2.
  t.sessions.StartNewSession();
  EXPECT_EQ(t.sessions.GetCurrentSessionId(), 2);
  ManagerConnection raw(t.s.db);
  EXPECT_EQ(raw.Query("SELECT session_id, is_active, termination_type, duration_seconds FROM "
                      "machine_sessions ORDER BY session_id"),
            (Rows{{"1", "0", "NORMAL", "100"}, {"2", "1", "<null>", "<null>"}}));
}

}  // namespace
}  // namespace Kestrune::Database
