/*
 * Tests MachineIdentityManager and the identity loaders against a real schema opened by
 * DatabaseStack. A FakeMachineInfo supplies the processor, network, host, user and OS facts, and a
 * FakeClock supplies the timestamps. IdentityStack drains the write queue after
 * InitializeIdentity, so rows can be read back through a separate ManagerConnection. The tests
 * cover the first insert and the later last-seen refresh, the substitutes used for blank or
 * unreadable facts, version text, the capped runtime added by ApplyLastSeen, and loading the
 * identity and the newest hardware snapshot of this machine.
 */
#include <gtest/gtest.h>

#include <map>

#include "Core/database/identity_loaders.h"
#include "Core/database/machine_identity_manager.h"
#include "tests/Core/database/database_test_env.h"

namespace Kestrune::Database {
namespace {

using testing::DatabaseStack;
using testing::FakeMachineInfo;
using testing::LogCapture;
using testing::ManagerConnection;
using testing::Rows;

constexpr std::int64_t kStart = 1735689600;  // 2025-01-01 00:00:00 UTC, the fake clocks' start

// A stack with the schema and an identity manager on a fake machine.
struct IdentityStack {
  // A schema failure is reported, but construction goes on and later checks fail.
  IdentityStack() { EXPECT_TRUE(s.OpenWithSchema()); }
  // Records the identity and waits until the queue has written it.
  void Initialize() {
    manager.InitializeIdentity();
    EXPECT_TRUE(s.Drain());
  }

  DatabaseStack s;
  FakeMachineInfo info;
  kestrune::testing::FakeClock clock;
  // Declared last, so the stack, machine info and clock handed to it exist before it and outlive
  // it.
  MachineIdentityManager manager{s.handler, s.db, info, clock};
};

TEST(MachineIdentityTest, CreatedOnceFromTheMachine) {
  IdentityStack t;
  LogCapture log(LogLevel::INFO);
  t.Initialize();
  EXPECT_TRUE(log.Has("Machine identity created successfully!"));
  EXPECT_TRUE(log.Has("Machine ID: 9086407b5a0edaa"));
  EXPECT_TRUE(log.Has("Computer: B"));
  EXPECT_TRUE(log.Has("User: tester"));
  EXPECT_TRUE(log.Has("Windows: Linux"));

  // Reads the database directly rather than through the handler.
  ManagerConnection raw(t.s.db);
  // FNV-1a 64 of "AB": an id of 15 digits, since the hash's top digit is 0.
  EXPECT_EQ(raw.Query("SELECT machine_id, cpu_id, primary_mac_address, computer_name, hostname, "
                      "user_name, user_full_name, company_name, motherboard_serial, "
                      "windows_product_id, installer_version, installation_type, "
                      "installation_date, installation_date_str, last_seen, last_seen_str, "
                      "total_runtime_hours FROM machine_identity"),
            (Rows{{"9086407b5a0edaa", "A", "00:00:00:00:00:00", "B", "", "tester", "--", "--",
                   "Not Available", "", "2.0.0", "new", std::to_string(kStart), "2025-01-01 00:00:00",
                   std::to_string(kStart), "2025-01-01 00:00:00", "0.0"}}));

  // A second start keeps the row and only refreshes the last-seen time.
  t.clock.Advance(std::chrono::hours(1));
  // Initialization runs again an hour of fake time later.
  t.Initialize();
  EXPECT_TRUE(log.Has("Machine identity already exists, updating last seen."));
  EXPECT_EQ(log.Count("Machine identity created successfully!"), 1);
  // There is still one row, with the same id, and last_seen has moved by 3600 s.
  EXPECT_EQ(raw.Query("SELECT COUNT(*), machine_id, last_seen FROM machine_identity"),
            (Rows{{"1", "9086407b5a0edaa", std::to_string(kStart + 3600)}}));
}

TEST(MachineIdentityTest, SourcesAndSubstitutes) {
  const kestrune::platform::OsRelease debian{"Debian GNU/Linux", "12"};
  const struct {
    const char* name;
    std::function<void(FakeMachineInfo&)> setup;
    const char* column;
    std::string expected;
  } cases[] = {
      {"blank brand gives the vendor", [](FakeMachineInfo& i) { i.brand = " \t\r\n"; }, "cpu_id",
       "GenuineTest"},
      {"brand is trimmed", [](FakeMachineInfo& i) { i.brand = "  Fast CPU  "; }, "cpu_id",
       "Fast CPU"},
      {"no processor at all", [](FakeMachineInfo& i) { i.brand = i.vendor = ""; }, "cpu_id",
       "Unknown CPU"},
      {"unreadable host name", [](FakeMachineInfo& i) { i.computer.reset(); }, "computer_name",
       "Unknown"},
      {"unreadable user", [](FakeMachineInfo& i) { i.user.reset(); }, "user_name", "Unknown"},
      {"wired adapter", [](FakeMachineInfo& i) { i.mac = "70:85:c2:12:34:56"; },
       "primary_mac_address", "70:85:c2:12:34:56"},
      {"os-release", [&](FakeMachineInfo& i) { i.os = debian; }, "windows_version",
       "Debian GNU/Linux 12 (Build 6.1.0-28-amd64)"},
      {"quotes stay intact", [](FakeMachineInfo& i) { i.computer = "Lab's PC"; }, "computer_name",
       "Lab's PC"},
      {"quotes in the user", [](FakeMachineInfo& i) { i.user = "O'Brien'); --"; }, "user_name",
       "O'Brien'); --"},
  };
  // One stack serves every case. Each case deletes the row and resets the info, so
  // InitializeIdentity inserts afresh instead of updating.
  IdentityStack t;
  ManagerConnection raw(t.s.db);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Exec returns an empty string on success.
    ASSERT_EQ(raw.Exec("DELETE FROM machine_identity"), "");
    t.info = FakeMachineInfo();
    c.setup(t.info);
    t.Initialize();
    // The last two cases check that quotes in a value are stored unchanged and do not alter the
    // statement.
    EXPECT_EQ(raw.Text(std::string("SELECT ") + c.column + " FROM machine_identity"), c.expected);
  }
}

TEST(MachineIdentityTest, VersionText) {
  const struct {
    const char* product;
    const char* display;
    const char* build;
    const char* expected;
  } cases[] = {
      {"Windows 10 Pro", "23H2", "22631", "Windows 11 Pro 23H2 (Build 22631)"},
      {"Windows 10 Pro", "22H2", "19045", "Windows 10 Pro 22H2 (Build 19045)"},
      {"Windows 10 Windows 10", "", "22000", "Windows 11 Windows 10 (Build 22000)"},
      {"Windows 10", "", "21999", "Windows 10 (Build 21999)"},
      {"Windows 10", "", "next", "Windows 10 (Build next)"},
      {"Debian GNU/Linux", "12", "6.1.0-28-amd64", "Debian GNU/Linux 12 (Build 6.1.0-28-amd64)"},
  };
  for (const auto& c : cases) {
    // Build numbers of 22000 and up turn the first "Windows 10" into "Windows 11", while 21999 and
    // a non-numeric build keep it. An empty display part is left out, for example ("Windows 10
    // Pro", "23H2", "22631") gives "Windows 11 Pro 23H2 (Build 22631)".
    EXPECT_EQ(MachineIdentityManager::FormatVersionText(c.product, c.display, c.build), c.expected);
  }
}

TEST(MachineIdentityTest, RunningTimeStepsAreCapped) {
  IdentityStack t;
  t.Initialize();
  ManagerConnection raw(t.s.db);
  const auto at = [](std::int64_t offset) { return std::to_string(kStart + offset); };
  // The cases share one row and one session, in order. The time added is now minus the later of
  // last_seen and the heartbeat (or start_time when the heartbeat is NULL), capped at 600 s. It is
  // zero when that time lies after now, for example last_seen -100 and heartbeat -300 give 100 s.
  const struct {
    const char* name;
    std::string sessions;
    std::int64_t last_seen;  // the row's, before the write
    std::int64_t now;
    double added_seconds;
    std::int64_t last_seen_after;
  } cases[] = {
      {"no active session", "", kStart, kStart + 100, 0, kStart + 100},
      {"heartbeat after the captured time",
       "INSERT INTO machine_sessions (start_time, last_heartbeat, is_active) VALUES (1, " +
           at(1000) + ", 1)",
       kStart - 100, kStart, 0, kStart},
      {"heartbeat two hours old",
       "UPDATE machine_sessions SET last_heartbeat = " + at(-7200) + ";", kStart - 7200, kStart,
       600, kStart},
      {"start only, a minute ago",
       "UPDATE machine_sessions SET last_heartbeat = NULL, start_time = " + at(-60) + ";",
       kStart - 3600, kStart, 60, kStart},
      {"last seen after the heartbeat: counted from last seen",
       "UPDATE machine_sessions SET last_heartbeat = " + at(-300) + ";", kStart - 100, kStart, 100,
       kStart},
      {"last seen two hours after the heartbeat, still capped",
       "UPDATE machine_sessions SET last_heartbeat = " + at(-9000) + ";", kStart - 7200, kStart,
       600, kStart},
      {"a capture older than last seen adds nothing and keeps it", "", kStart + 50, kStart, 0,
       kStart + 50},
  };
  // The row is kept across cases, so the expected hours accumulate, for example 600 s adds about
  // 0.1667 h.
  double total_hours = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.sessions.empty()) {
      ASSERT_EQ(raw.Exec(c.sessions), "");
    }
    ASSERT_EQ(raw.Exec("UPDATE machine_identity SET last_seen = " + std::to_string(c.last_seen) +
                       ", last_seen_str = 'before'"),
              "");
    // "text" is the string written to last_seen_str, and only when last_seen moves to now.
    MachineIdentityManager::ApplyLastSeen(t.s.db, c.now, "text");
    total_hours += c.added_seconds / 3600.0;
    EXPECT_NEAR(std::stod(raw.Text("SELECT total_runtime_hours FROM machine_identity")),
                total_hours, 1e-9);
    // last_seen_str reads "text" exactly when last_seen became now. Otherwise it is the 'before'
    // set above.
    EXPECT_EQ(raw.Query("SELECT last_seen, last_seen_str FROM machine_identity"),
              (Rows{{std::to_string(c.last_seen_after),
                     c.last_seen_after == c.now ? "text" : "before"}}));
  }
}

// A stack that was never opened and an open one with no identity row both load nothing.
TEST(IdentityLoadersTest, NothingWithoutIdentityOrDatabase) {
  DatabaseStack closed;
  EXPECT_FALSE(LoadMachineIdentity(closed.handler).has_value());
  EXPECT_FALSE(LoadLatestHardwareSnapshot(closed.handler).has_value());

  IdentityStack t;
  EXPECT_FALSE(LoadMachineIdentity(t.s.handler).has_value());
  EXPECT_FALSE(LoadLatestHardwareSnapshot(t.s.handler).has_value());
  t.Initialize();
  const auto identity = LoadMachineIdentity(t.s.handler);
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->machine_id, "9086407b5a0edaa");
  EXPECT_EQ(identity->installation_date, kStart);
  // A new identity starts with zero hours of runtime.
  EXPECT_EQ(identity->total_runtime_hours, 0.0);
  EXPECT_FALSE(LoadLatestHardwareSnapshot(t.s.handler).has_value());
}

TEST(IdentityLoadersTest, NewestSnapshotOfThisMachineOnly) {
  DatabaseStack s;
  ASSERT_TRUE(s.OpenWithSchema());
  // Foreign keys are off during the inserts below, so snapshots may name machine ids that have no
  // identity row, and are turned back on after.
  ManagerConnection raw(s.db);
  // An id with a quote must neither break nor widen the query.
  // Snapshots of other machines have no identity row here.
  ASSERT_EQ(
      raw.Exec("PRAGMA foreign_keys = OFF;"
               "INSERT INTO machine_identity (machine_id, computer_name, total_runtime_hours) "
               "VALUES ('m''1', 'pc', 12.5);"
               "INSERT INTO hardware_inventory_snapshots (snapshot_id, machine_id, timestamp, "
               "snapshot_hash, change_detected) VALUES "
               "('old', 'm''1', 100, 'h0', 0), ('new', 'm''1', 200, 'h1', NULL), "
               "('foreign', 'other', 300, 'h2', 0), ('inject', ''' OR ''1''=''1', 400, 'h3', 0);"
               "INSERT INTO hardware_components (snapshot_id, component_type, component_index, "
               "properties) VALUES ('new', 'CPU', 0, '{\"cores\": 8}'), ('new', 'Disk', 1, NULL),"
               "('new', 'GPU', 2, 'not json'), ('old', 'CPU', 0, '{}');"
               "PRAGMA foreign_keys = ON;"),
      "");
  // The single identity row is loaded with its doubled quote read back as one.
  const auto identity = LoadMachineIdentity(s.handler);
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->machine_id, "m'1");
  EXPECT_EQ(identity->total_runtime_hours, 12.5);

  const auto snapshot = LoadLatestHardwareSnapshot(s.handler);
  ASSERT_TRUE(snapshot.has_value());
  // 'new' (200) beats 'old' (100). 'foreign' and 'inject' are newer but belong to other ids, so
  // they are excluded.
  EXPECT_EQ(snapshot->snapshot_id, "new");
  EXPECT_EQ(snapshot->timestamp, 200);
  EXPECT_EQ(snapshot->snapshot_hash, "h1");
  EXPECT_TRUE(snapshot->change_detected);  // NULL is not "0"
  // Only the three components of 'new' are loaded, and 'old''s CPU is excluded.
  ASSERT_EQ(snapshot->components.size(), 3u);
  std::map<std::string, const HardwareComponentRecord*> by_type;
  for (const auto& c : snapshot->components) by_type[c.component_type] = &c;
  EXPECT_EQ(by_type.at("CPU")->properties["cores"].asInt(), 8);
  // A NULL properties column and text that is not JSON both give null properties.
  EXPECT_TRUE(by_type.at("Disk")->properties.isNull());
  EXPECT_EQ(by_type.at("Disk")->component_index, 1);
  EXPECT_TRUE(by_type.at("GPU")->properties.isNull());

  ASSERT_EQ(raw.Exec("UPDATE hardware_inventory_snapshots SET change_detected = 0 WHERE "
                     "snapshot_id = 'new'"),
            "");
  // A stored 0 reads as false.
  EXPECT_FALSE(LoadLatestHardwareSnapshot(s.handler)->change_detected);
}

}  // namespace
}  // namespace Kestrune::Database
