// A service run that dies without its orderly stop: it opens the database
// under $ProgramData, records the machine and a session, sends one
// heartbeat an hour (of its fake clock) after the start, waits until that
// heartbeat is written and then kills itself with SIGKILL.
#include <signal.h>

#include <chrono>

#include "Core/database/active_time_event_manager.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/db_schema.h"
#include "Core/database/db_write_queue.h"
#include "Core/database/machine_identity_manager.h"
#include "Core/database/sqlite_manager.h"
#include "tests/Core/database/database_test_env.h"

int main() {
  using namespace Kestrune::Database;
  kestrune::testing::FakeClock clock;
  clock.SetAutoAdvance(true);
  kestrune::testing::FakeClock queue_clock;
  testing::ClockTicker ticker(queue_clock);
  kestrune::testing::FakeClock session_clock;

  SQLiteManager db(clock);
  DbWriteQueue queue(db, queue_clock);
  DbOperationsHandler handler(db, queue, clock);
  if (!handler.Initialize("").success || !DatabaseSchema::CreateAllTables(db)) return 2;

  testing::FakeMachineInfo info;
  MachineIdentityManager identity(handler, db, info, session_clock);
  identity.InitializeIdentity();
  ActiveTimeEventManager sessions(handler, db, session_clock);
  sessions.StartNewSession();
  if (sessions.GetCurrentSessionId() != 1) return 3;
  session_clock.Advance(std::chrono::hours(1));
  sessions.UpdateSessionHeartbeat();
  if (!testing::WaitFor([&] { return queue.WaitForEmpty(0); })) return 4;

  ::raise(SIGKILL);
  return 5;
}
