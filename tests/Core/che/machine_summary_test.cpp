/*
 * Tests BuildMachineSummary and its helpers against a schema-backed database, a file-backed
 * registry store and a temporary executable folder. Each SummaryRig lays fixture SQL with foreign
 * keys off. Build hands CloudServices that point back into the rig to BuildMachineSummary, which
 * writes JSON text into the rig's MachineSummaryState. Summary parses that text back, so single
 * members can be compared as compact JSON. The tests check which identity and hardware facts reach
 * the summary and that personal ones never do. They also check that a rebuild happens only when
 * the snapshot hash changes, how hardware falls back to stored columns, and how versions and
 * registry strings are read.
 */
#include "Core/che/machine_summary.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "Core/che/cloud_text.h"
#include "Core/platform/files/registry_store.h"
#include "tests/Core/database/database_test_env.h"
#include "tests/support/temp_dir.h"

namespace Kestrune::CHE {
namespace {

using kestrune::platform::RegistryHive;
using kestrune::platform::RegistryStore;

// Component versions are read from this local-machine key. SetComponent writes names such as
// Service, LHM and Updater here, and they show up under component_versions.
constexpr char kSummaryComponentsKey[] = "SOFTWARE\\Kestrune\\Components";
// MemberText returns this for a member the summary lacks. It cannot collide with a compact JSON
// rendering, which never starts with '<', so one expected map can ask for both absence and values.
constexpr char kAbsent[] = "<absent>";

// An identity with every field set, the personal ones included, and a
// snapshot whose properties name every part once.
constexpr char kSummaryFixtureSql[] =
    "INSERT INTO machine_identity (machine_id, computer_name, hostname, user_name, "
    "user_full_name, company_name, windows_version, cpu_id, primary_mac_address, "
    "motherboard_serial, windows_product_id, installation_date, last_seen, total_runtime_hours, "
    "installer_version, installation_type) VALUES ('1f2e3d4c5b6a7988', 'DESK-01', "
    "'desk-01.lan', 'maria', 'Maria Papadopoulou', 'Acme', 'Debian GNU/Linux 12 (Build 6.1.0)', "
    "'Intel i7', '70:85:c2:12:34:56', 'MB-SERIAL', 'PRODUCT-ID', 1735689600, 1735693200, 12.5, "
    "'', 'new');"
    "INSERT INTO hardware_inventory_snapshots (snapshot_id, machine_id, timestamp, "
    "snapshot_hash) VALUES ('s1', '1f2e3d4c5b6a7988', 100, 'h1');"
    "INSERT INTO hardware_components (snapshot_id, component_type, component_index, properties) "
    "VALUES ('s1', 'CPU', 0, '{\"name\":\"Intel(R) Core(TM) i7-9700K\"}'), "
    "('s1', 'GPU', 1, '{\"name\":\"NVIDIA GeForce RTX 3070\"}'), "
    "('s1', 'Memory', 2, '{\"memory_capacity_gb\":16}'), "
    "('s1', 'Disk', 3, '{\"model\":\"Samsung SSD 970\",\"disk_type\":\"SSD\"}');";

// Every file-based version is empty on this platform.
constexpr char kFileVersions[] =
    "{\"desktop\":\"\",\"jsoncpp\":\"\",\"lhm\":\"\",\"service\":\"\",\"smartctl\":\"\","
    "\"updater\":\"\"}";

// A database, a key store and an executable folder of their own.
struct SummaryRig {
  // The schema must open before any Exec runs. The bin folder is created so version lookups find
  // an existing directory; files are put in it only by the cases that need them.
  SummaryRig() {
    EXPECT_TRUE(stack.OpenWithSchema());
    std::filesystem::create_directories(*folder);
  }

  // Fresh services are built on each call. The callbacks capture this, so the rig must outlive
  // every use of the returned services. A last-seen write is counted before it may throw, so tests
  // can see that a failing write was still attempted.
  CloudServices Services() {
    CloudServices services;
    services.database = &stack.handler;
    services.registry = &registry;
    services.update_last_seen = [this] {
      ++last_seen_writes;
      if (last_seen_throws) throw std::runtime_error("queue stopped");
    };
    // Returns folder as it stands at call time, so a setup that resets folder makes the summary
    // run without an executable folder.
    services.executable_folder = [this] { return folder; };
    return services;
  }
  // Foreign keys are off while the fixture is laid, so rows may stand for
  // snapshots and identities that are gone.
  void Exec(const std::string& sql) {
    // The raw manager connection runs fixture SQL exactly as given. Anything but an empty result
    // fails the assertion and prints the statement. Foreign keys are switched back on at the end,
    // so the code under test runs with them enforced.
    Database::testing::ManagerConnection raw(stack.db);
    ASSERT_EQ(raw.Exec("PRAGMA foreign_keys = OFF;" + sql + ";PRAGMA foreign_keys = ON;"), "")
        << sql;
  }
  // Writes a string value under the components key of the local-machine hive; a failed write stops
  // the current case.
  void SetComponent(const char* name, const std::string& version) {
    ASSERT_TRUE(
        registry.WriteString(RegistryHive::LocalMachine, kSummaryComponentsKey, name, version));
  }
  // State is kept across calls on one rig, so a repeated Build sees the snapshot hash and pending
  // flag left by the previous one.
  bool Build() { return BuildMachineSummary(state, Services()); }
  // A parse failure is recorded as a non-fatal failure that prints the text, and whatever value
  // the reader produced is still returned.
  Json::Value Summary() const {
    Json::Value value;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    const std::string& text = state.machine_summary_json;
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
    return value;
  }

  // Supplies both the database handed to the code as handler and the raw db used by Exec.
  Database::testing::DatabaseStack stack;
  kestrune::testing::TempDir data{"kestrune-summary"};
  // Declared after data because it is built from data.path(); member order decides initialisation
  // order.
  RegistryStore registry{data.path()};
  // Optional so a case can reset it and model an executable folder that cannot be found.
  std::optional<std::filesystem::path> folder = data.path() / "bin";
  // Counts every call to update_last_seen, including calls that throw.
  int last_seen_writes = 0;
  bool last_seen_throws = false;
  // Holds the JSON text, the pending flag, the last snapshot hash and whether a hash was seen, all
  // carried between Build calls.
  MachineSummaryState state;
};

std::string MemberText(const Json::Value& summary, const std::string& name) {
  return summary.isMember(name) ? WriteCompactJson(summary[name]) : kAbsent;
}

// Checks the whole summary text against the full fixture. Keys appear in sorted order. Company, OS
// version, dates, runtime and hardware facts stay in, while machine id, names, hostname, serials
// and MAC are left out. A build sets the pending flag, records hash h1 and attempts exactly one
// last-seen write.
TEST(MachineSummaryTest, WholeSummaryLeavesOutWhoUsesTheMachine) {
  SummaryRig t;
  t.Exec(kSummaryFixtureSql);
  // Cleared first, so the later check proves that Build itself set the flag.
  t.state.machine_summary_pending = false;
  ASSERT_TRUE(t.Build());
  EXPECT_EQ(t.state.machine_summary_json,
            std::string("{\"company_name\":\"Acme\",\"component_versions\":") + kFileVersions +
                ",\"cpu_model\":\"Intel(R) Core(TM) i7-9700K\",\"disk_count\":1,"
                "\"disk_primary_model\":\"Samsung SSD 970\",\"disk_primary_type\":\"SSD\","
                "\"gpu_count\":1,\"gpu_model_primary\":\"NVIDIA GeForce RTX 3070\","
                "\"installation_date\":1735689600,\"installation_type\":\"new\","
                "\"last_seen\":1735693200,\"total_ram_gb\":16.0,\"total_runtime_hours\":12.5,"
                "\"windows_version\":\"Debian GNU/Linux 12 (Build 6.1.0)\"}");
  // Includes fragments such as a lowercase hostname prefix and a MAC prefix, so a partial leak
  // also fails.
  for (const char* personal : {"DESK-01", "desk-01", "maria", "Maria", "1f2e3d4c5b6a7988",
                               "MB-SERIAL", "PRODUCT-ID", "70:85:c2"}) {
    EXPECT_EQ(t.state.machine_summary_json.find(personal), std::string::npos) << personal;
  }
  EXPECT_TRUE(t.state.machine_summary_pending);
  EXPECT_TRUE(t.state.have_snapshot_hash);
  EXPECT_EQ(t.state.last_snapshot_hash, "h1");
  EXPECT_EQ(t.last_seen_writes, 1);
}

// Each case applies its tweak to a fresh rig holding the full fixture and checks only the members
// it lists.
TEST(MachineSummaryTest, MembersFollowTheirSources) {
  const struct {
    const char* name;
    std::function<void(SummaryRig&)> setup;
    std::map<std::string, std::string> members;  // compact JSON, or kAbsent
  } cases[] = {
      {"placeholder company and full name",
       [](SummaryRig& t) {
         // A value of "--" counts as no value, so company_name is dropped rather than sent.
         t.Exec("UPDATE machine_identity SET company_name = '--', user_full_name = '--'");
       },
       {{"company_name", kAbsent}}},
      {"text that is not UTF-8 is mended, valid text kept",
       [](SummaryRig& t) {
         // The blob cast to TEXT holds a byte that is not valid UTF-8, which is mended to '?'. The
         // valid two-byte sequence in windows_version is kept as it is.
         t.Exec("UPDATE machine_identity SET company_name = CAST(X'436166E9' AS TEXT), "
                "windows_version = 'Caf\xC3\xA9 OS'");
       },
       {{"company_name", "\"Caf?\""}, {"windows_version", "\"Caf\xC3\xA9 OS\""}}},
      {"dates and runtime of a fresh row",
       [](SummaryRig& t) {
         // Zero or NULL dates and NULL or empty text drop their members. A runtime of 0 is kept
         // and printed as 0.0.
         t.Exec("UPDATE machine_identity SET installation_date = 0, last_seen = NULL, "
                "total_runtime_hours = 0, windows_version = NULL, installation_type = ''");
       },
       {{"installation_date", kAbsent},
        {"last_seen", kAbsent},
        {"total_runtime_hours", "0.0"},
        {"windows_version", kAbsent},
        {"installation_type", kAbsent}}},
      {"three memory components",
       [](SummaryRig& t) {
         // Capacities add up across memory rows: 8 + 8 + 16 = 32. In the third row,
         // memory_capacity_gb of 0 gives way to capacity_gb 16.
         t.Exec("DELETE FROM hardware_components WHERE component_type = 'Memory';"
                "INSERT INTO hardware_components (snapshot_id, component_type, properties) VALUES "
                "('s1', 'Memory', '{\"memory_capacity_gb\":8}'), "
                "('s1', 'Memory', '{\"memory_capacity_gb\":8}'), "
                "('s1', 'Memory', '{\"memory_capacity_gb\":0,\"capacity_gb\":16}')");
       },
       {{"total_ram_gb", "32.0"}}},
      {"a capacity in text reads as 0; capacity_gb, then capacity",
       [](SummaryRig& t) {
         // The text "8" counts as 0 and capacity_gb -1 is passed over, so capacity 4 gives 4.0.
         t.Exec("UPDATE hardware_components SET properties = "
                "'{\"memory_capacity_gb\":\"8\",\"capacity_gb\":-1,\"capacity\":4}' "
                "WHERE component_type = 'Memory'");
       },
       {{"total_ram_gb", "4.0"}}},
      {"two disks: model and type of the first",
       [](SummaryRig& t) {
         // The added disk raises disk_count to 2, but model and type still come from the fixture's
         // disk.
         t.Exec("INSERT INTO hardware_components (snapshot_id, component_type, properties) VALUES "
                "('s1', 'Disk', '{\"model\":\"WD Blue\",\"disk_type\":\"HDD\"}')");
       },
       {{"disk_count", "2"},
        {"disk_primary_model", "\"Samsung SSD 970\""},
        {"disk_primary_type", "\"SSD\""}}},
      {"first disk without model and disk_type",
       [](SummaryRig& t) {
         // An empty model and a missing disk_type fall back to device_model and type.
         t.Exec("UPDATE hardware_components SET properties = "
                "'{\"model\":\"\",\"device_model\":\"ST2000\",\"type\":\"HDD\"}' "
                "WHERE component_type = 'Disk'");
       },
       {{"disk_primary_model", "\"ST2000\""}, {"disk_primary_type", "\"HDD\""}}},
      {"two GPUs: the first named one",
       [](SummaryRig& t) {
         // A numeric name is skipped, so the model comes from the GPU with a text name, while both
         // rows count.
         t.Exec("UPDATE hardware_components SET properties = '{\"name\":7}' "
                "WHERE component_type = 'GPU';"
                "INSERT INTO hardware_components (snapshot_id, component_type, properties) VALUES "
                "('s1', 'GPU', '{\"name\":\"Intel UHD 630\"}')");
       },
       {{"gpu_count", "2"}, {"gpu_model_primary", "\"Intel UHD 630\""}}},
      {"a registry service version stands in for the installer version",
       [](SummaryRig& t) { t.SetComponent("Service", "1.4.0-rc1"); },
       {{"component_versions",
         "{\"desktop\":\"\",\"jsoncpp\":\"\",\"lhm\":\"\",\"service\":\"1.4.0\",\"smartctl\":\"\","
         "\"updater\":\"\"}"},
        {"installer_version", "\"1.4.0\""}}},
      {"the identity's installer version comes first",
       [](SummaryRig& t) {
         // When both are set, the identity's installer_version wins over the registry service
         // version.
         t.SetComponent("Service", "1.4.0");
         t.Exec("UPDATE machine_identity SET installer_version = '2.0.0'");
       },
       {{"installer_version", "\"2.0.0\""}}},
      {"a service version that normalises to nothing is no installer version",
       [](SummaryRig& t) { t.SetComponent("Service", "-rc1"); },
       {{"component_versions", kFileVersions}, {"installer_version", kAbsent}}},
      {"without the executable's folder only the registry speaks",
       [](SummaryRig& t) {
         // With no executable folder only registry versions appear. The LHM value is trimmed and
         // cut at '+', and the empty Updater value is left out, so a single key remains.
         t.folder.reset();
         t.SetComponent("LHM", " 0.9.3+build7 ");
         t.SetComponent("Updater", "");
       },
       {{"component_versions", "{\"lhm\":\"0.9.3\"}"}}},
      {"files beside the service carry no version",
       [](SummaryRig& t) {
         for (const char* file : {"KestruneService", "KestruneService.exe", "smartctl"}) {
           // Files that exist but yield no version leave every file-based entry empty.
           kestrune::testing::WriteFile(*t.folder / file, "\x7f" "ELF");
         }
       },
       {{"component_versions", kFileVersions}}},
      {"an update on record",
       [](SummaryRig& t) {
         // Any text UpdatedAt under the product key turns installation_type from "new" into
         // "updated".
         ASSERT_TRUE(t.registry.WriteString(RegistryHive::LocalMachine, "SOFTWARE\\Kestrune",
                                            "UpdatedAt", "2025-01-01T00:00:00Z"));
       },
       {{"installation_type", "\"updated\""}}},
      {"an update time that is not text",
       [](SummaryRig& t) {
         // A DWORD UpdatedAt is not read as an update time, so the stored "new" stays.
         ASSERT_TRUE(t.registry.WriteDword(RegistryHive::LocalMachine, "SOFTWARE\\Kestrune",
                                           "UpdatedAt", 1));
       },
       {{"installation_type", "\"new\""}}},
      {"an empty snapshot: hardware from the stored rows",
       [](SummaryRig& t) {
         // With properties NULL, every part comes from the columns. The double 31.9 prints as
         // 31.899999999999999.
         t.Exec("UPDATE hardware_components SET properties = NULL, model = 'Row ' || "
                "component_type, disk_type = 'NVMe', memory_capacity_gb = 31.9");
       },
       {{"cpu_model", "\"Row CPU\""},
        {"gpu_model_primary", "\"Row GPU\""},
        {"total_ram_gb", "31.899999999999999"},
        {"disk_primary_model", "\"Row Disk\""},
        {"disk_primary_type", "\"NVMe\""},
        {"gpu_count", "1"},
        {"disk_count", "1"}}},
      {"a snapshot lacking parts: only those from the rows",
       [](SummaryRig& t) {
         // Parts named in snapshot s1's properties keep their property values. GPU rows exist only
         // under snapshot other, so both of them count and Row GPU is expected as the model.
         t.Exec("UPDATE hardware_components SET model = 'Row ' || component_type;"
                "DELETE FROM hardware_components WHERE component_type = 'GPU';"
                "INSERT INTO hardware_components (snapshot_id, component_type, model) VALUES "
                "('other', 'GPU', 'Old GPU'), ('other', 'GPU', 'Row GPU')");
       },
       {{"cpu_model", "\"Intel(R) Core(TM) i7-9700K\""},
        {"gpu_model_primary", "\"Row GPU\""},
        {"gpu_count", "2"},
        {"disk_primary_model", "\"Samsung SSD 970\""}}},
      {"no snapshot: the rows alone",
       [](SummaryRig& t) {
         // With no snapshot row, the columns alone give the CPU model. Disk type and RAM have no
         // column values here, so they are absent.
         t.Exec("UPDATE hardware_components SET model = 'Row ' || component_type, "
                "properties = NULL;"
                "DELETE FROM hardware_inventory_snapshots");
       },
       {{"cpu_model", "\"Row CPU\""}, {"disk_primary_type", kAbsent}, {"total_ram_gb", kAbsent}}},
  };
  // A fresh rig per case keeps one setup from leaking into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SummaryRig t;
    t.Exec(kSummaryFixtureSql);
    c.setup(t);
    ASSERT_TRUE(t.Build());
    const Json::Value summary = t.Summary();
    for (const auto& [name, expected] : c.members) {
      EXPECT_EQ(MemberText(summary, name), expected) << name;
    }
    // Checked in every case, whatever the setup changed.
    for (const char* left_out : {"computer_name", "hostname", "user_name", "user_full_name"}) {
      EXPECT_FALSE(summary.isMember(left_out)) << left_out;
    }
  }
}

// Builds after the first return false and keep the old JSON until a snapshot with a new hash
// appears. Every call still attempts a last-seen write, so four builds make four writes.
TEST(MachineSummaryTest, RebuiltOnlyForANewSnapshot) {
  SummaryRig t;
  t.Exec(kSummaryFixtureSql);
  ASSERT_TRUE(t.Build());
  const std::string first = t.state.machine_summary_json;

  // The same snapshot: nothing changes, but the last-seen write is queued.
  t.state.machine_summary_pending = false;
  EXPECT_FALSE(t.Build());
  EXPECT_FALSE(t.state.machine_summary_pending);
  EXPECT_EQ(t.state.machine_summary_json, first);
  // The second build's write is counted even though nothing was rebuilt.
  EXPECT_EQ(t.last_seen_writes, 2);

  // Identity changes alone wait for the next snapshot.
  t.Exec("UPDATE machine_identity SET company_name = 'Other'");
  EXPECT_FALSE(t.Build());
  // Snapshot s2 carries hash h2, which triggers a rebuild that also picks up the earlier company
  // change.
  t.Exec("INSERT INTO hardware_inventory_snapshots (snapshot_id, machine_id, timestamp, "
         "snapshot_hash) VALUES ('s2', '1f2e3d4c5b6a7988', 200, 'h2')");
  t.last_seen_throws = true;  // a failed last-seen write does not stop the summary
  EXPECT_TRUE(t.Build());
  EXPECT_TRUE(t.state.machine_summary_pending);
  EXPECT_EQ(t.state.last_snapshot_hash, "h2");
  EXPECT_EQ(MemberText(t.Summary(), "company_name"), "\"Other\"");
  EXPECT_EQ(t.last_seen_writes, 4);
}

// Without an identity row nothing is built and no last-seen write is made. Without a snapshot, the
// summary is built once with an empty hash recorded as seen, and a repeat does nothing because
// that empty hash is unchanged.
TEST(MachineSummaryTest, NothingWithoutAnIdentity) {
  const struct {
    const char* name;
    const char* sql;
    bool built;
  } cases[] = {
      {"no identity", "DELETE FROM machine_identity", false},
      {"no snapshot is built once, with an empty fingerprint",
       "DELETE FROM hardware_inventory_snapshots", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SummaryRig t;
    t.Exec(kSummaryFixtureSql);
    t.Exec(c.sql);
    // Cleared so the pending check reflects only this build.
    t.state.machine_summary_pending = false;
    EXPECT_EQ(t.Build(), c.built);
    EXPECT_EQ(t.state.machine_summary_pending, c.built);
    EXPECT_EQ(t.state.have_snapshot_hash, c.built);
    // Empty in both cases: no hash is recorded without an identity, and an empty one is recorded
    // without a snapshot.
    EXPECT_EQ(t.state.last_snapshot_hash, "");
    EXPECT_EQ(t.state.machine_summary_json.empty(), !c.built);
    EXPECT_EQ(t.last_seen_writes, c.built ? 1 : 0);
    t.state.machine_summary_pending = false;
    // A second build never produces a new summary in either case.
    EXPECT_FALSE(t.Build());
    EXPECT_FALSE(t.state.machine_summary_pending);
  }
}

// Rows as the telemetry writer stores them: no properties, the facts in
// their own columns, spread over every snapshot ever stored.
TEST(MachineSummaryTest, HardwareFromStoredRows) {
  // Two snapshots, a and b, keep their facts in dedicated columns. The expected results take the
  // CPU, GPU and memory rows of b and treat the disk with component_index 0 as primary.
  constexpr char kWriterRows[] =
      "INSERT INTO hardware_components (snapshot_id, component_type, component_id, model, "
      "core_count, thread_count) VALUES ('a', 'CPU', 'CPU0', 'Old CPU', 4, 8);"
      "INSERT INTO hardware_components (snapshot_id, component_type, component_id, model, "
      "vram_gb) VALUES ('a', 'GPU', 'GPU0', 'Old GPU', 4);"
      "INSERT INTO hardware_components (snapshot_id, component_type, component_id, "
      "memory_capacity_gb) VALUES ('a', 'Memory', 'MEMORY', 16);"
      "INSERT INTO hardware_components (snapshot_id, component_type, component_id, "
      "component_index, manufacturer, model, serial_number, disk_capacity_gb, disk_type, "
      "interface) VALUES ('a', 'Disk', 'DISK1', 1, 'WD', 'WD Blue', 'S1', 1000, 'HDD', 'SATA');"
      "INSERT INTO hardware_components (snapshot_id, component_type, component_id, model, "
      "core_count, thread_count) VALUES ('b', 'CPU', 'CPU0', 'New CPU', 8, 16);"
      "INSERT INTO hardware_components (snapshot_id, component_type, component_id, model, "
      "vram_gb) VALUES ('b', 'GPU', 'GPU0', 'New GPU', 8);"
      "INSERT INTO hardware_components (snapshot_id, component_type, component_id, "
      "memory_capacity_gb) VALUES ('b', 'Memory', 'MEMORY', 31.5);"
      "INSERT INTO hardware_components (snapshot_id, component_type, component_id, "
      "component_index, manufacturer, model, serial_number, disk_capacity_gb, disk_type, "
      "interface) VALUES ('b', 'Disk', 'DISK0', 0, 'Samsung', 'Samsung 980', 'S2', 1000, 'NVMe', "
      "'NVMe');";
  const struct {
    const char* name;
    const char* extra_sql;
    HardwareSummary expected;
  } cases[] = {
      {"newest CPU, GPU and memory; counts over all rows; the lowest disk index",
       "",
       {"New CPU", "New GPU", 31.5, "Samsung 980", "NVMe", 2, 2}},
      {"a memory capacity without a value reads as 0",
       "INSERT INTO hardware_components (snapshot_id, component_type) VALUES ('c', 'Memory')",
       {"New CPU", "New GPU", 0, "Samsung 980", "NVMe", 2, 2}},
      {"a memory capacity that is no number ends the reading",
       "INSERT INTO hardware_components (snapshot_id, component_type, memory_capacity_gb) "
       "VALUES ('c', 'Memory', 'abc')",
       {"New CPU", "New GPU", 0, "", "", 2, 0}},
      {"no rows at all", "DELETE FROM hardware_components", {"", "", 0, "", "", 0, 0}},
  };
  // The third case shows that a capacity that is not a number stops the reading: CPU, GPU and GPU
  // count gathered before it stay, while memory and every disk field come back empty or zero.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SummaryRig t;
    t.Exec(kWriterRows);
    // Cases without extra SQL use the writer rows alone.
    if (*c.extra_sql != '\0') t.Exec(c.extra_sql);
    // Called directly with the rig's services, with no summary state involved.
    const HardwareSummary got = QueryHardwareSummary(t.Services());
    EXPECT_EQ(got.cpu_model, c.expected.cpu_model);
    EXPECT_EQ(got.gpu_model, c.expected.gpu_model);
    EXPECT_EQ(got.memory_gb, c.expected.memory_gb);
    EXPECT_EQ(got.disk_model, c.expected.disk_model);
    EXPECT_EQ(got.disk_type, c.expected.disk_type);
    EXPECT_EQ(got.gpu_count, c.expected.gpu_count);
    EXPECT_EQ(got.disk_count, c.expected.disk_count);
  }
}

// Blanks and tabs are trimmed, then the text is cut at the first '-' or '+'. For example, "
// 2.4.1-beta.3+77 " gives "2.4.1". A text starting with '+', or holding only blanks, gives an
// empty string.
TEST(MachineSummaryTest, VersionTexts) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"  2.4.1-beta.3+77 ", "2.4.1"},
      {"1.4.0-rc1", "1.4.0"},
      {"\t3.0+build-7\t", "3.0"},
      {"1.2.3", "1.2.3"},
      {"+77", ""},
      {" \t ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // The brackets make leading and trailing blanks visible in a failure message.
    EXPECT_EQ(NormalizeVersionString(c.text), c.expected) << "[" << c.text << "]";
  }
}

// Only a text value in the local-machine hive is returned. Numbers, missing values or keys, and
// other hives give an empty string. The limit counts characters: 254 'x' plus a two-byte character
// is 255 characters in 256 bytes and passes, while 256 'x' fail. Invalid bytes are mended to '?'.
TEST(MachineSummaryTest, RegistryTexts) {
  const std::string e_acute = "\xC3\xA9";  // one UTF-16 character in two bytes
  const struct {
    const char* name;
    std::function<void(RegistryStore&)> setup;
    std::string expected;
  } cases[] = {
      {"text", [](RegistryStore& r) { r.WriteString(RegistryHive::LocalMachine, "K", "V", "1.2"); },
       "1.2"},
      {"a number", [](RegistryStore& r) { r.WriteDword(RegistryHive::LocalMachine, "K", "V", 7); },
       ""},
      {"missing value",
       [](RegistryStore& r) { r.WriteString(RegistryHive::LocalMachine, "K", "W", "1"); }, ""},
      {"missing key", [](RegistryStore&) {}, ""},
      {"another hive",
       [](RegistryStore& r) { r.WriteString(RegistryHive::CurrentUser, "K", "V", "1"); }, ""},
      {"255 characters",
       [](RegistryStore& r) {
         r.WriteString(RegistryHive::LocalMachine, "K", "V", std::string(255, 'x'));
       },
       std::string(255, 'x')},
      {"256 characters",
       [](RegistryStore& r) {
         r.WriteString(RegistryHive::LocalMachine, "K", "V", std::string(256, 'x'));
       },
       ""},
      {"255 characters in 256 bytes",
       [&](RegistryStore& r) {
         r.WriteString(RegistryHive::LocalMachine, "K", "V", std::string(254, 'x') + e_acute);
       },
       std::string(254, 'x') + e_acute},
      {"not UTF-8",
       [](RegistryStore& r) { r.WriteString(RegistryHive::LocalMachine, "K", "V", "1.0\xE9"); },
       "1.0?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own store root, so earlier writes cannot leak into it.
    kestrune::testing::TempDir root("kestrune-summary-reg");
    RegistryStore store(root.path());
    c.setup(store);
    EXPECT_EQ(ReadHklmString(store, "K", "V"), c.expected);
  }
}

}  // namespace
}  // namespace Kestrune::CHE
