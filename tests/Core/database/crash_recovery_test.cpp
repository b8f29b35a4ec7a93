/*
 * Runs the real crash child program against a fresh data root and then starts a second run on the
 * same database. The child records the machine and session 1, heartbeats one hour after its start
 * and kills itself. The recovered start must close session 1 as a crash at that heartbeat, open
 * session 2, and reuse the single machine identity row.
 */
#include <gtest/gtest.h>

#include "Core/database/active_time_event_manager.h"
#include "Core/database/machine_identity_manager.h"
#include "tests/Core/database/database_test_env.h"
#include "tests/support/run_program.h"

namespace Kestrune::Database {
namespace {

using testing::DatabaseStack;
using testing::FakeMachineInfo;
using testing::LogCapture;
using testing::ManagerConnection;
using testing::Rows;

// The child's session starts at this many seconds: its end time is expected at kT0 + 3600 after a
// one-hour advance.
constexpr std::int64_t kT0 = 1735689600;

TEST(CrashRecoveryTest, KilledRunEndsAsCrashAtItsLastHeartbeat) {
  DatabaseStack s;
  const auto child = kestrune::testing::BinaryDir() / "bin" / "kestrune_database_crash_child";
  const auto result =
      kestrune::testing::RunProgram(child, {}, {{"ProgramData", s.root.path().string()}});
  // The child returns 2 to 5 when a step fails before the kill, so only -1 is taken as the planned
  // SIGKILL.
  ASSERT_EQ(result.exit_code, -1) << "the child did not die as planned:\n" << result.output;

  // The next start, two hours later.
  kestrune::testing::FakeClock clock;
  clock.SetWall(std::chrono::system_clock::time_point(std::chrono::seconds(kT0 + 7200)));
  LogCapture log(LogLevel::INFO);
  ASSERT_TRUE(s.OpenWithSchema());
  FakeMachineInfo info;
  MachineIdentityManager identity(s.handler, s.db, info, clock);
  identity.InitializeIdentity();
  ActiveTimeEventManager sessions(s.handler, s.db, clock);
  sessions.StartNewSession();
  EXPECT_EQ(sessions.GetCurrentSessionId(), 2);
  EXPECT_TRUE(log.Has("Machine identity already exists, updating last seen."));

  // Session and identity writes go through the write queue, so it must be empty before the rows
  // are read.
  ASSERT_TRUE(s.Drain());
  ManagerConnection raw(s.db);
  EXPECT_EQ(raw.Query("SELECT session_id, is_active, termination_type, end_time, duration_seconds "
                      "FROM machine_sessions ORDER BY session_id"),
            (Rows{{"1", "0", "CRASH", std::to_string(kT0 + 3600), "3600"},
                  {"2", "1", "<null>", "<null>", "<null>"}}));
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM machine_identity"), 1);
}

}  // namespace
}  // namespace Kestrune::Database
