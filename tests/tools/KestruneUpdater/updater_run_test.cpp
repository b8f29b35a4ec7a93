/*
 * Tests for the updater's command line and for whole updater runs inside this process. Each run
 * receives a plan blob through a pipe and then works through four stages: it checks the blob,
 * checks every record before any service is touched, replaces the files while keeping .bak copies,
 * and starts the service again and verifies it. When the verification fails, the run rolls back.
 * The tests judge each run by its exit code, the last captured log line, the files on disk, the
 * installed versions in the registry and the counters of the fake service control layer. Those
 * counters persist across the rows of a table test, so each row resets the fake's fields and
 * compares deltas against baselines.
 */
#include "tools/KestruneUpdater/updater_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Core/platform/trust/sha256.h"
#include "Core/platform/base/unique_fd.h"
#include "Core/service-engine/update/update_plan_blob.h"
#include "Core/service-engine/update/update_registry.h"
#include "tests/Core/service-engine/update/update_test_rig.h"
#include "tests/support/capture_log_sink.h"
#include "tests/support/fake_cloud_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_builder.h"
#include "tools/KestruneUpdater/started_service_check.h"

namespace kestrune::updater {
namespace {

namespace fs = std::filesystem;
using Kestrune::PlanBlob;
using Kestrune::PlanBlobRecord;
using kestrune::testing::ReadFile;
using kestrune::testing::WriteFile;

// Lower-case hex SHA-256 of the bytes, the digest form the updater accepts; the upper-case variant
// of the same digest is refused below.
std::string UpdaterTestDigest(const std::string& bytes) {
  return platform::Sha256(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// An updater run in this process over a temporary install tree, data
// folder and store, a fake service manager and a systemd lookup over a
// temporary host root. The service's "/health" is a fake server on
// 127.0.0.1 whose port the data folder's kestrune.conf names.
class UpdaterRunTest : public ::testing::Test {
 protected:
  // Runs before each test, so every run starts with log capture attached, a healthy /health answer
  // and a kestrune.conf that names the server's port.
  void SetUp() override {
    // The run's own waits move time. The service heartbeat beside a stop or
    // start waits on the same clock; if it moved time too, it would race
    // the start's polls through the whole start limit.
    rig_.clock.SetAutoAdvanceForThisThread();
    // Attached before any run so every line the updater logs reaches log_; TearDown detaches it
    // before the member is destroyed.
    Logger::Instance().AttachSink(&log_);
    // The default answer is 200 with an empty JSON body, so a test passes the health check unless
    // it scripts something else.
    health_.Answer("GET", "/health", kestrune::testing::ScriptedHttpAnswer(200, "{}"));
    WriteHttpPort(health_.Port());
  }

  // Overwrites the whole file, so the only setting it ever holds is HTTP_PORT; rows call this to
  // aim the health check at a closed port or back at health_.
  void WriteHttpPort(int port) {
    WriteFile(rig_.data_folder / "config" / "kestrune.conf",
              "# written by the service\nHTTP_PORT=" + std::to_string(port) + "\n");
  }

  // The stand-in systemctl. "show" prints `show` (a shell word list for
  // printf, which may use $n, the number of this show call) until the
  // second "start", `again` from then on, and an inactive unit between a
  // "stop" and the next "start". A "stop" exits with `stop_exit`, and
  // leaves the unit as it was unless that is 0. Every call but "show"
  // appends its arguments as one line to <systemctl>.args.
  void WriteSystemctl(const std::string& show,
                      const std::string& again = "'ActiveState=active\\nMainPID=5151\\n'",
                      int stop_exit = 0) {
    // The script keeps its state in files beside itself. $0.count counts "show" calls, and
    // printf's arguments are expanded after n is set, so a show list can use n. The $0.stopped
    // marker wins over everything else. Two or more recorded starts switch the output to `again`.
    // For example, with "$((4242 + n / 4))" shows 1 to 3 print 4242 and show 4 prints 4243.
    WriteFile(systemctl_,
              "#!/bin/sh\n"
              "if [ \"$1\" = show ]; then\n"
              "  n=$(($(cat \"$0.count\" 2>/dev/null || echo 0) + 1)); echo $n > \"$0.count\"\n"
              "  if [ -e \"$0.stopped\" ]; then printf 'ActiveState=inactive\\nMainPID=0\\n'\n"
              "  elif [ \"$(cat \"$0.starts\" 2>/dev/null || echo 0)\" -ge 2 ]; then printf " +
                  again + "\n"
              "  else printf " + show + "\n"
              "  fi\n"
              "  exit 0\n"
              "fi\n"
              "echo \"$*\" >> \"$0.args\"\n"
              "if [ \"$1\" = stop ]; then\n"
              "  [ " + std::to_string(stop_exit) + " = 0 ] && touch \"$0.stopped\"\n"
              "  exit " + std::to_string(stop_exit) + "\n"
              "fi\n"
              "rm -f \"$0.stopped\"\n"
              "echo $(($(cat \"$0.starts\" 2>/dev/null || echo 0) + 1)) > \"$0.starts\"\n");
    // Replaces the mode with owner read, write and execute, so the run can execute the script.
    fs::permissions(systemctl_, fs::perms::owner_all);
    // Clears the state files left by an earlier case, so the show count, the start count and the
    // recorded calls begin again for each WriteSystemctl.
    for (const char* suffix : {".args", ".count", ".starts", ".stopped"}) {
      fs::remove(systemctl_.native() + suffix);
    }
  }
  void TearDown() override { Logger::Instance().DetachSink(&log_); }

  // The install root is the folder above the executable folder, so a target such as
  // "bin/KestruneService" resolves under it.
  fs::path Root() const { return rig_.executable_folder.parent_path(); }
  fs::path Cache() const { return rig_.data_folder / "updates" / "cache"; }

  // A record replacing `target` (below the install root) with `bytes`.
  PlanBlobRecord Record(std::uint32_t component, const std::string& target,
                        const std::string& bytes, const std::string& extension = ".bin") {
    // The running counter gives every record in a test its own cache file, so two records with the
    // same target never share a package.
    const fs::path package = Cache() / (std::to_string(records_++) + extension);
    WriteFile(package, bytes);
    PlanBlobRecord record;
    record.component = component;
    record.package = package.native();
    record.target = (Root() / target).native();
    // The digest of exactly the written bytes, so the record passes the digest check unless a test
    // overwrites this field.
    record.digest = UpdaterTestDigest(bytes);
    // The version the run writes to the registry on success; the success test reads "2.0.0" back
    // for each component.
    record.version = "2.0.0";
    return record;
  }

  PlanBlob Blob(std::vector<PlanBlobRecord> records) const {
    PlanBlob blob;
    // The run accepts only this folder; the "another updates folder" case shows that a blob naming
    // any other folder is rejected.
    blob.updates_folder = (rig_.data_folder / "updates").native();
    blob.records = std::move(records);
    return blob;
  }

  // Runs the updater once over the rig and returns its exit code. O_CLOEXEC keeps both pipe ends
  // out of any child the run executes, such as the systemctl script.
  int Run(const std::string& plan, const std::string& service = "KestruneService") {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    platform::UniqueFd write_end(ends[1]);
    EXPECT_EQ(::write(write_end.get(), plan.data(), plan.size()),
              static_cast<ssize_t>(plan.size()));
    // Closing the write end before the run starts means the read hits end of file right after the
    // plan, which is what lets the truncated and trailing-bytes cases be told apart.
    write_end.reset();
    UpdaterArguments arguments;
    arguments.plan_fd = ends[0];  // the run closes it
    arguments.log = rig_.data_folder / "log" / "updater.log";
    arguments.service = service;
    Kestrune::UpdateManagerServices services = rig_.Services();
    services.systemctl = systemctl_;
    return RunUpdater(arguments, std::move(services));
  }

  // Returns an empty string when nothing was logged, so the prefix checks fail instead of reading
  // past an empty list.
  std::string LastLine() const {
    const auto entries = log_.Entries();
    return entries.empty() ? std::string() : entries.back().text;
  }

  // A failed registry read fails the test here; an Empty() result means no version was recorded.
  Kestrune::InstalledVersions Versions() {
    Kestrune::InstalledVersions versions;
    EXPECT_TRUE(Kestrune::ReadInstalledVersions(rig_.registry, versions));
    return versions;
  }

  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const auto& entry : log_.Entries()) texts.push_back(entry.text);
    return texts;
  }

  kestrune::testing::UpdateTestRig rig_;
  kestrune::testing::CaptureLogSink log_;
  kestrune::testing::FakeCloudServer health_;
  fs::path systemctl_ = rig_.temp / "systemctl";
  int records_ = 0;
};

// Only the exact flag order and count are accepted, with a non-negative decimal handle and
// non-empty values. Reordered flags, a missing flag, "-1", "3x", an empty value and an extra word
// are all refused.
TEST(UpdaterArgumentsTest, OnlyTheExactFormIsAccepted) {
  const auto parsed = ParseUpdaterArguments(
      {"--plan-handle", "3", "--log", "/d/log/updater.log", "--service", "KestruneService"});
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->plan_fd, 3);
  EXPECT_EQ(parsed->log, "/d/log/updater.log");
  EXPECT_EQ(parsed->service, "KestruneService");

  const std::vector<std::vector<std::string>> refused = {
      {},
      {"--plan-handle", "3", "--log", "/l"},
      {"--log", "/l", "--plan-handle", "3", "--service", "KestruneService"},
      {"--plan-handle", "-1", "--log", "/l", "--service", "KestruneService"},
      {"--plan-handle", "3x", "--log", "/l", "--service", "KestruneService"},
      {"--plan-handle", "", "--log", "/l", "--service", "KestruneService"},
      {"--plan-handle", "3", "--log", "", "--service", "KestruneService"},
      {"--plan-handle", "3", "--log", "/l", "--service", ""},
      {"--plan-handle", "3", "--log", "/l", "--service", "KestruneService", "extra"},
  };
  for (const auto& arguments : refused) {
    EXPECT_FALSE(ParseUpdaterArguments(arguments).has_value())
        << ::testing::PrintToString(arguments);
  }
}

// Every malformed blob is rejected before any service is queried or any file is changed.
TEST_F(UpdaterRunTest, ABadPlanTouchesNothing) {
  WriteFile(Root() / "bin" / "KestruneService", "old service");
  const std::string good =
      Kestrune::WritePlanBlob(Blob({Record(2, "bin/KestruneService", "new service")}));
  const std::string folder = (rig_.data_folder / "updates").native();
  // Encodes a 32-bit value as four bytes, low byte first, the integer layout the blob cases are
  // assembled from.
  const auto u32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  // The record count follows the 4-byte magic, the 4-byte version and three length-prefixed copies
  // of the folder path. With a 20-character folder it sits at 8 + 3 × 24 = 80. The "N too large"
  // case writes 2 there while only one record follows.
  const std::size_t count_at = 8 + 3 * (4 + folder.size());
  PlanBlob foreign_folder = Blob({});
  foreign_folder.updates_folder = (rig_.temp / "elsewhere" / "updates").native();

  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"truncated", good.substr(0, good.size() - 3)},
      {"bad magic", "PURK" + good.substr(4)},
      {"version 2", "KRUP" + u32(2) + good.substr(8)},
      {"differing folders", "KRUP" + u32(1) + u32(folder.size()) + folder + u32(folder.size()) +
                                folder + u32(3) + "/x/" + u32(0)},
      {"N too large", good.substr(0, count_at) + u32(2) + good.substr(count_at + 4)},
      {"trailing bytes", good + "x"},
      {"another updates folder", Kestrune::WritePlanBlob(foreign_folder)},
  };
  // rfind(prefix, 0) == 0 tests whether the last line starts with the prefix.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log_.Clear();
    EXPECT_EQ(Run(c.bytes), kUpdaterRejected);
    EXPECT_EQ(LastLine().rfind("Invalid update plan: ", 0), 0u) << LastLine();
  }
  // The query counter accumulates over all the cases, so 0 here proves that no case looked at a
  // service.
  EXPECT_EQ(rig_.service_control.Queries(), 0) << "no service was even looked at";
  EXPECT_EQ(ReadFile(Root() / "bin" / "KestruneService"), "old service");
  EXPECT_TRUE(Versions().Empty());
}

// Each record passes the blob check but breaks one record rule, and the run refuses it before it
// queries, stops or starts any service.
TEST_F(UpdaterRunTest, ARecordThatFailsItsChecksStopsNothing) {
  WriteFile(Root() / "bin" / "KestruneService", "old service");
  WriteFile(rig_.temp / "outside" / "x", "outside");
  PlanBlobRecord mismatch = Record(2, "bin/KestruneService", "new service");
  mismatch.digest = UpdaterTestDigest("other bytes");
  PlanBlobRecord undigested = Record(2, "bin/KestruneService", "new service");
  undigested.digest.clear();
  PlanBlobRecord upper = Record(2, "bin/KestruneService", "new service");
  // Upper-cases the hex digits of an otherwise correct digest; the run must still refuse it.
  for (char& c : upper.digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The ".." component escapes the install root; the outside file is then checked to be unchanged.
  PlanBlobRecord outside = Record(2, "../outside/x", "new service");
  PlanBlobRecord etc = Record(2, "bin/KestruneService", "new service");
  // An absolute target outside the install root, checked in addition to the path built by Record.
  etc.target = "/etc/kestrune-updater-test";
  PlanBlobRecord ssh = Record(2, "bin/KestruneService", "new service");
  // A stop list that also names a service other than the one the run was given.
  ssh.stop_services = {"KestruneService", "ssh"};
  // A component number the run does not know.
  PlanBlobRecord unknown = Record(99, "bin/KestruneService", "new service");

  const struct {
    const char* what;
    PlanBlobRecord record;
    std::string service;
  } cases[] = {
      {"digest mismatch", mismatch, "KestruneService"},
      {"no digest", undigested, "KestruneService"},
      {"upper-case digest", upper, "KestruneService"},
      {"target outside the root", outside, "KestruneService"},
      {"target in /etc", etc, "KestruneService"},
      {"foreign stop service", ssh, "KestruneService"},
      {"unknown component", unknown, "KestruneService"},
      {"foreign service argument", Record(2, "bin/KestruneService", "new service"), "ssh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log_.Clear();
    EXPECT_EQ(Run(Kestrune::WritePlanBlob(Blob({c.record})), c.service), kUpdaterFailed);
    EXPECT_EQ(LastLine().rfind("Update refused: ", 0), 0u) << LastLine();
  }
  // All three counters accumulate over every case, so zeros mean no case reached the service
  // manager.
  EXPECT_EQ(rig_.service_control.Queries(), 0);
  EXPECT_EQ(rig_.service_control.ControlRequests(), 0);
  EXPECT_EQ(rig_.service_control.StartRequests(), 0);
  EXPECT_EQ(ReadFile(Root() / "bin" / "KestruneService"), "old service");
  EXPECT_EQ(ReadFile(rig_.temp / "outside" / "x"), "outside");
  EXPECT_TRUE(Versions().Empty());
}

// The first record replaces the service file. The second fails because a folder stands at its
// target, so the run must restore the first file and start the service again.
TEST_F(UpdaterRunTest, ASecondReplacementFailingRestoresTheFirst) {
  WriteFile(Root() / "bin" / "KestruneService", "old service");
  // A folder where the companion's file should be: it cannot be replaced
  // by a file.
  WriteFile(Root() / "bin" / "LHM" / "KestruneLHMService" / "inner", "in the way");
  const std::string plan = Kestrune::WritePlanBlob(
      Blob({Record(2, "bin/KestruneService", "new service"),
            Record(3, "bin/LHM/KestruneLHMService", "new companion")}));
  rig_.service_control.queries_after_start = 3;  // the old service runs again

  // The rollback's last line names the target that could not be replaced.
  EXPECT_EQ(Run(plan), kUpdaterFailed);
  EXPECT_EQ(LastLine(), "Update rolled back: could not replace " +
                            (Root() / "bin" / "LHM" / "KestruneLHMService").native());
  EXPECT_EQ(ReadFile(Root() / "bin" / "KestruneService"), "old service");
  EXPECT_EQ(ReadFile(Root() / "bin" / "LHM" / "KestruneLHMService" / "inner"), "in the way");
  EXPECT_EQ(rig_.service_control.StartRequests(), 1) << "the service is started again";
  EXPECT_TRUE(Versions().Empty()) << "no version is recorded";
}

// An unpack record extracts a zip into the target folder. The old folder is kept as ui.bak, just
// as the plain file is kept as KestruneService.bak.
TEST_F(UpdaterRunTest, ASuccessfulRunReplacesRecordsAndStartsTheServiceAgain) {
  WriteFile(Root() / "bin" / "KestruneService", "old service");
  WriteFile(Root() / "ui" / "index.html", "old page");
  // A cache file that belongs to no record; the empty updates folder checked at the end shows the
  // run clears the whole folder on success.
  WriteFile(Cache() / "leftover.bin", "x");
  PlanBlobRecord ui =
      Record(4, "ui", kestrune::testing::ZipBuilder().File("index.html", "new page").Build(), ".zip");
  ui.unpack = true;
  const std::string plan =
      Kestrune::WritePlanBlob(Blob({Record(2, "bin/KestruneService", "new service"), ui}));
  // The fake reports RUNNING on the third query, so the start succeeds after a few polls.
  rig_.service_control.queries_until_running = 3;

  EXPECT_EQ(Run(plan), kUpdaterFinished);
  EXPECT_EQ(LastLine(), "Update finished");
  EXPECT_EQ(ReadFile(Root() / "bin" / "KestruneService"), "new service");
  EXPECT_EQ(ReadFile(Root() / "bin" / "KestruneService.bak"), "old service");
  EXPECT_EQ(ReadFile(Root() / "ui" / "index.html"), "new page");
  EXPECT_EQ(ReadFile(Root() / "ui.bak" / "index.html"), "old page");
  const Kestrune::InstalledVersions versions = Versions();
  EXPECT_EQ(versions.versions.at(kestrune::update::SERVICE), "2.0.0");
  EXPECT_EQ(versions.versions.at(kestrune::update::UI), "2.0.0");
  EXPECT_FALSE(versions.updated_at.empty());
  EXPECT_TRUE(fs::is_empty(rig_.data_folder / "updates"));
  EXPECT_EQ(rig_.service_control.StartRequests(), 1);
}

// The run looks up the old process's cgroup under the temporary host root. Only a cgroup in the
// service's own unit sends the start through systemctl; the others go through the service control
// layer.
TEST_F(UpdaterRunTest, AServiceThatRanUnderItsUnitIsStartedBySystemctl) {
  rig_.service_control.process_id = 4242;
  const fs::path cgroup = rig_.temp / "host" / "proc" / "4242" / "cgroup";

  const struct {
    const char* cgroup;
    bool through_systemctl;
  } cases[] = {
      {"0::/system.slice/KestruneService.service\n", true},
      {"0::/system.slice/other.service\n", false},
      {"", false},
  };
  // Expected count of starts through the service control layer, which only the non-unit cases add
  // to.
  int starts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cgroup);
    WriteFile(cgroup, c.cgroup);
    // Rewriting the script removes the previous case's .args, so the exists check below reflects
    // this case alone.
    WriteSystemctl("'ActiveState=active\\nMainPID=4242\\n'");
    WriteFile(Root() / "bin" / "KestruneService", "old service");
    // The service is stopped before each run, so the run only has to start it again after the
    // replacement.
    rig_.service_control.SetState(platform::kServiceStopped);
    rig_.service_control.queries_until_running = 3;
    const std::string plan =
        Kestrune::WritePlanBlob(Blob({Record(2, "bin/KestruneService", "new service")}));
    EXPECT_EQ(Run(plan), kUpdaterFinished) << LastLine();
    // "show" calls never write .args, so this file exists only if the run called start or stop.
    EXPECT_EQ(fs::exists(systemctl_.native() + ".args"), c.through_systemctl);
    if (c.through_systemctl) {
      EXPECT_EQ(ReadFile(systemctl_.native() + ".args"), "start KestruneService.service\n");
    } else {
      ++starts;
    }
    EXPECT_EQ(rig_.service_control.StartRequests(), starts);
  }
}

// The new service does not stay up, or its versions cannot be recorded:
// the run stops what it started, puts the old file back byte for byte,
// starts the old service, finds it up and answering, records nothing and
// keeps the update folders.
TEST_F(UpdaterRunTest, AServiceThatDoesNotStayUpIsRolledBackAndTheOldOneStarted) {
  // Each row breaks the new service in one way. On the second start, the rollback's start of the
  // old service, the fake runs again and health is restored.
  kestrune::testing::FakeServiceControlLayer& scm = rig_.service_control;
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::string reason;
    bool stopped_again;  // the started service still ran at the roll-back
  };
  const std::vector<Row> rows = {
      {"never reaches RUNNING", [&] { scm.queries_after_start = -1; },
       "could not start service KestruneService", false},
      // Ends about 12 s into the 15 s it must stay up.
      {"ends before 15 s", [&] { scm.running_queries_until_stopped = 26; },
       "service KestruneService is not running (STOPPED)", false},
      {"nothing listens on its port", [&] { WriteHttpPort(kestrune::testing::ClosedLoopbackPort()); },
       "service KestruneService did not answer /health within 60 s", true},
      {"its health is not good",
       [&] { health_.Answer("GET", "/health", kestrune::testing::ScriptedHttpAnswer(503)); },
       "service KestruneService did not answer /health within 60 s", true},
      {"no port in its configuration", [&] { fs::remove(rig_.data_folder / "config" / "kestrune.conf"); },
       "service KestruneService did not answer /health within 60 s", true},
      {"versions cannot be recorded",
       [&] {
         fs::create_directories(
             rig_.registry.HivePath(platform::RegistryHive::LocalMachine));
       },
       "could not record the installed versions", true},
  };
  const fs::path service = Root() / "bin" / "KestruneService";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // scm keeps its state across rows, so every field a row may change is reset before arranging
    // that row.
    scm.SetState(platform::kServiceRunning);
    scm.control_stops = true;
    scm.queries_until_running = -1;
    scm.queries_after_start = 3;
    scm.running_queries_until_stopped = -1;
    // The old service, started again by the roll-back, runs and answers.
    int starts_in_row = 0;
    // Counts starts within this row: the first is the new service, the second is the rollback's
    // start of the old one. It also undoes a closed port, a 503 answer or a missing kestrune.conf.
    scm.on_start = [&] {
      if (++starts_in_row != 2) return;
      scm.queries_until_running = 3;
      health_.Answer("GET", "/health", kestrune::testing::ScriptedHttpAnswer(200, "{}"));
      WriteHttpPort(health_.Port());
    };
    // Baselines, because the counters accumulate over all the rows.
    const int controls = scm.ControlRequests();
    const int starts = scm.StartRequests();
    // Healthy defaults, set before row.arrange so a row can override them.
    health_.Answer("GET", "/health", kestrune::testing::ScriptedHttpAnswer(200, "{}"));
    WriteHttpPort(health_.Port());
    WriteFile(service, "old service");
    const PlanBlobRecord record = Record(2, "bin/KestruneService", "new service");
    row.arrange();
    log_.Clear();

    EXPECT_EQ(Run(Kestrune::WritePlanBlob(Blob({record}))), kUpdaterFailed);
    EXPECT_EQ(LastLine(), "Update rolled back: " + row.reason);
    EXPECT_EQ(ReadFile(service), "old service");
    // The rollback moves the .bak back onto the target, so no .bak is left behind.
    EXPECT_FALSE(fs::exists(service.native() + ".bak"));
    EXPECT_TRUE(fs::exists(record.package)) << "the update folders stay";
    const auto texts = Texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Restored " + service.native()), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Verifying the restarted services"),
              texts.end());
    // Stopped for the update, then once more when the new one still ran.
    EXPECT_EQ(scm.ControlRequests() - controls, row.stopped_again ? 2 : 1);
    EXPECT_EQ(scm.StartRequests() - starts, 2) << "the new service, then the old one";
    EXPECT_EQ(scm.State(), platform::kServiceRunning);
    fs::remove_all(rig_.registry.HivePath(platform::RegistryHive::LocalMachine));
    // Versions() runs only after the hive directory is removed, so the read itself succeeds and
    // shows an empty record.
    EXPECT_TRUE(Versions().Empty()) << "no version is recorded";
  }
  // on_start refers to a loop-body local that no longer exists, so it is cleared before the
  // fixture outlives the test.
  scm.on_start = nullptr;
}

// A new service that hangs while it starts takes no stop: the roll-back
// ends its process, and starts the old one only once nothing of the new
// one holds the service. The old one must then pass the update's own
// check, or the last line says that the service is not running, and why.
TEST_F(UpdaterRunTest, ARollBackEndsAHungServiceAndConfirmsTheOldOne) {
  // The fake keeps a started service START_PENDING and refuses the stop. The rollback must end
  // process 4242 and wait until nothing holds the service, then confirm that the old service
  // starts, stays up and answers.
  kestrune::testing::FakeServiceControlLayer& scm = rig_.service_control;
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> lines;
    int starts;  // the new service, and the old one when started again
    std::vector<std::uint32_t> terminated;
    std::uint32_t state_after;
  };
  int starts_in_row = 0;
  // The old one, started again, runs (and answers: the health server is
  // left as the row set it).
  const auto old_one_runs = [&] {
    scm.on_start = [&] {
      if (++starts_in_row == 2) scm.queries_until_running = 3;
    };
  };
  // The reason every row's rollback reports, since the new service never reaches RUNNING.
  const std::string hung = "could not start service KestruneService";
  const fs::path service = Root() / "bin" / "KestruneService";
  const std::vector<Row> rows = {
      {"ended, the old one runs", old_one_runs,
       {"ERROR Service KestruneService failed to reach RUNNING state",
        "WARN Service KestruneService refused the stop (1061); terminating PID 4242",
        "WARN Restored " + service.native(), "ERROR Update rolled back: " + hung},
       2, {4242}, platform::kServiceRunning},
      {"cannot be ended", [&] { scm.terminate_error = platform::kErrorAccessDenied; },
       {"ERROR Failed to open process 4242 for termination (5)",
        "ERROR Service KestruneService did not stop as requested",
        "WARN Restored " + service.native(),
        "ERROR Update rolled back, but service KestruneService is not running: the failed "
        "update's program may still hold it (START_PENDING, process 4242)"},
       1, {}, platform::kServiceStartPending},
      {"the old one does not answer",
       [&] {
         old_one_runs();
         health_.Answer("GET", "/health", kestrune::testing::ScriptedHttpAnswer(503));
       },
       {"ERROR Update rolled back, but service KestruneService is not running: it did not "
        "answer /health within 60 s"},
       2, {4242}, platform::kServiceRunning},
      {"the old one does not stay up",
       [&] {
         old_one_runs();
         scm.running_queries_until_stopped = 20;
       },
       {"ERROR Update rolled back, but service KestruneService is not running: its state is "
        "STOPPED"},
       2, {4242}, platform::kServiceStopped},
      {"the old one does not start", [] {},
       {"ERROR Service KestruneService failed to reach RUNNING state",
        "ERROR Update rolled back, but service KestruneService is not running: it could not be "
        "started"},
       2, {4242}, platform::kServiceStartPending},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Captures lines with their level prefix ("ERROR ", "WARN "), the form the rows' expected
    // lines use.
    kestrune::testing::UpdateLogCapture lines;
    scm.SetState(platform::kServiceRunning);
    scm.process_id = 4242;
    scm.control_stops = true;
    // A started service stays START_PENDING, so the new one hangs and needs terminating.
    scm.pending_after_start = true;
    scm.queries_until_running = -1;
    scm.queries_after_start = -1;
    scm.running_queries_until_stopped = -1;
    scm.terminate_error = 0;
    scm.on_start = nullptr;
    starts_in_row = 0;
    health_.Answer("GET", "/health", kestrune::testing::ScriptedHttpAnswer(200, "{}"));
    // Terminated() is cumulative, so only the entries added after this size belong to the row.
    const std::size_t terminated = scm.Terminated().size();
    const int starts = scm.StartRequests();
    WriteFile(service, "old service");
    const PlanBlobRecord record = Record(2, "bin/KestruneService", "new service");
    row.arrange();

    EXPECT_EQ(Run(Kestrune::WritePlanBlob(Blob({record}))), kUpdaterFailed);
    // The row's lines come in order among the others, its last one last.
    const std::vector<std::string> all = lines.Lines();
    // Each search starts where the previous line was found, so the row's lines must appear in this
    // order, with other lines between them allowed.
    auto at = all.begin();
    for (const std::string& line : row.lines) {
      at = std::find(at, all.end(), line);
      EXPECT_NE(at, all.end()) << line << "\n" << ::testing::PrintToString(all);
    }
    // Guards the back() call on the next line.
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), row.lines.back());
    EXPECT_EQ(ReadFile(service), "old service");
    EXPECT_EQ(scm.StartRequests() - starts, row.starts);
    const std::vector<std::uint32_t> ended = scm.Terminated();
    // The processes ended during this row only: {4242} when termination succeeded, empty when
    // access was denied.
    EXPECT_EQ(std::vector<std::uint32_t>(ended.begin() + static_cast<std::ptrdiff_t>(terminated),
                                         ended.end()),
              row.terminated);
    EXPECT_EQ(scm.State(), row.state_after);
    EXPECT_TRUE(Versions().Empty()) << "no version is recorded";
  }
  // Restores fields this test changed, so the shared fake is left in its default behaviour.
  scm.on_start = nullptr;
  scm.pending_after_start = false;
}

// Under its systemd unit the service is started, looked at, stopped and
// started again through systemctl: a unit whose process is replaced (systemd
// restarts a service that failed) or that failed does not count as up. The
// old service is started again only once the unit is inactive, and must
// pass the same check.
TEST_F(UpdaterRunTest, AServiceUnderItsUnitIsCheckedAndRolledBackThroughSystemctl) {
  // Puts process 4242 in the service's unit, so every start, look and stop in these cases goes
  // through the systemctl script.
  rig_.service_control.process_id = 4242;
  WriteFile(rig_.temp / "host" / "proc" / "4242" / "cgroup",
            "0::/system.slice/KestruneService.service\n");
  // A failed unit with no main process, which never counts as up.
  const std::string failed = "'ActiveState=failed\\nMainPID=0\\n'";
  const std::string old_one_up = "'ActiveState=active\\nMainPID=5151\\n'";
  // The calls a rollback makes: the new service's start, its stop, then, unless the stop failed,
  // the old service's start.
  const std::string stop_start = "start KestruneService.service\nstop KestruneService.service\n";
  const struct {
    const char* name;
    std::string show;
    std::string again;  // after the roll-back's start
    int stop_exit;
    std::string last_line;  // empty: the update stands
    std::string calls;      // of systemctl, but "show"
    // A 503 keeps the health check from passing, so the unstoppable case rolls back without the
    // new service answering.
    bool answers = true;    // the new service answers /health
  } cases[] = {
      {"stays up", "'ActiveState=active\\nMainPID=4242\\n'", old_one_up, 0, "",
       "start KestruneService.service\n"},
      {"restarted by systemd", "'ActiveState=active\\nMainPID=%s\\n' $((4242 + n / 4))",
       old_one_up, 0,
       "Update rolled back: service KestruneService was started again (process 4242, now 4243)",
       stop_start + "start KestruneService.service\n"},
      {"failed", failed, old_one_up, 0,
       "Update rolled back: service KestruneService is not running (failed)",
       stop_start + "start KestruneService.service\n"},
      {"the old one fails too", failed, failed, 0,
       "Update rolled back, but service KestruneService is not running: its state is failed",
       stop_start + "start KestruneService.service\n"},
      {"the new one cannot be stopped", "'ActiveState=active\\nMainPID=4242\\n'", old_one_up, 1,
       "Update rolled back, but service KestruneService is not running: the failed update's "
       "program may still hold it (active, process 4242)",
       stop_start, false},
  };
  const fs::path service = Root() / "bin" / "KestruneService";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets the script's state files as well as its output for this case.
    WriteSystemctl(c.show, c.again, c.stop_exit);
    health_.Answer("GET", "/health", kestrune::testing::ScriptedHttpAnswer(c.answers ? 200 : 503));
    WriteFile(service, "old service");
    rig_.service_control.SetState(platform::kServiceRunning);
    rig_.service_control.control_stops = true;
    const std::string plan =
        Kestrune::WritePlanBlob(Blob({Record(2, "bin/KestruneService", "new service")}));
    log_.Clear();

    if (c.last_line.empty()) {
      EXPECT_EQ(Run(plan), kUpdaterFinished) << LastLine();
      EXPECT_EQ(ReadFile(service), "new service");
      EXPECT_EQ(ReadFile(systemctl_.native() + ".args"), c.calls);
      // The run looked at the unit at least as many times as the stay-up period divided by the
      // look interval.
      EXPECT_GE(std::stoi(ReadFile(systemctl_.native() + ".count")),
                static_cast<int>(kStillRunningAfter / kStartedServiceLook));
      continue;
    }
    EXPECT_EQ(Run(plan), kUpdaterFailed);
    EXPECT_EQ(LastLine(), c.last_line);
    EXPECT_EQ(ReadFile(service), "old service");
    EXPECT_EQ(ReadFile(systemctl_.native() + ".args"), c.calls);
  }
  // Every start and stop went through systemctl, because the unit owned the process throughout.
  EXPECT_EQ(rig_.service_control.StartRequests(), 0) << "never outside the unit";
}

}  // namespace
}  // namespace kestrune::updater
