/*
 * Drives one run of the service against a private dpkg database inside a mirrored host root, and
 * checks the software monitor's change rows and impact rows. Probe packages are built with
 * dpkg-deb and installed with dpkg into the run's own admin and install folders, which the service
 * reads through KESTRUNE_HOST_ROOT. The calls follow one order: InstallFirstPackages, then
 * StartWithBaseline, whose two rows and timestamp anchor WaitForDetection, then ChangePackages.
 * WaitForDetection records the change ids and steady time that WaitForImpactRows needs, and Stop
 * comes last. SetClockOffset and SetMemoryPercent atomically replace files the service reads.
 */
#include "tests/e2e/software_change_run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "Core/platform/base/environment.h"
#include "Core/platform/base/file_system.h"
#include "Core/platform/service/service_control_codes.h"
#include "Core/platform/files/sysfs.h"
#include "Core/platform/base/wall_clock_offset.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/host_probes.h"
#include "tests/e2e/synthetic_host_feed.h"
#include "tests/fakes/fake_companion_setup.h"
#include "tests/fakes/host_tree_copy.h"
#include "tests/support/eventually.h"
#include "tests/support/run_program.h"

namespace kestrune::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Rows = std::vector<std::vector<std::string>>;

const fs::path kDpkg = "/usr/bin/dpkg";
const fs::path kDpkgDeb = "/usr/bin/dpkg-deb";
constexpr const char* kPackageA = "kestrune-probe-a";
constexpr const char* kPackageB = "kestrune-probe-b";
constexpr const char* kPackageC = "kestrune-probe-c";
// The memory share that the mirrored /proc/meminfo starts with; SetMemoryPercent rewrites it
// later.
constexpr int kFirstMemoryPercent = 40;
// How long a poll of the service's rows may take beyond the line that
// announces them: the write queue stores them a moment later.
constexpr auto kRowWait = seconds(15);
// How long after a detection the impact worker measures.
constexpr auto kImpactWait = seconds(600);

// A change row as the checks compare it.
constexpr const char* kChangeColumns =
    "change_type, software_name, version_before, version_after, publisher, install_location, "
    "size_mb";

// A whole-number cell, or -1 for one that is not (so a wrong row fails its
// comparison instead of the test).
std::int64_t WholeNumber(const std::string& cell) {
  // An unparsable cell gives -1, so a check such as EXPECT_GT(..., 0) fails on it as an ordinary
  // comparison.
  return platform::ParseInteger(cell).value_or(-1);
}

// The rows of `sql`, polled until there are `count` of them or `timeout`
// has passed.
Rows PollRows(const fs::path& database, const std::string& sql, std::size_t count,
              milliseconds timeout) {
  Rows rows;
  // Returns the rows of the last query. On time-out these may be fewer than count, and they may
  // also be more, so callers assert the size themselves.
  testing::Eventually(
      [&] {
        rows = QueryDatabase(database, sql);
        return rows.size() >= count;
      },
      timeout);
  return rows;
}

std::vector<std::string> ChangeRow(const char* type, const char* name, const char* before,
                                   const char* after) {
  // The publisher is the packages' Maintainer, and install_location stays empty. size_mb 2.0
  // follows from Installed-Size: 2048, which dpkg counts in KiB (2048 / 1024 = 2.0).
  return {type, name, before, after, SoftwareChangeRun::kMaintainer, "", "2.0"};
}

}  // namespace

std::string SoftwareChangeRun::MissingTool() {
  // Returns a message naming the first tool this user cannot execute, or an empty string when both
  // can be run.
  for (const fs::path& tool : {kDpkg, kDpkgDeb}) {
    if (::access(tool.c_str(), X_OK) != 0) return tool.string() + " is not installed";
  }
  return "";
}

SoftwareChangeRun::SoftwareChangeRun(std::optional<fs::path> offset_file)
    : offset_file_(std::move(offset_file)),
      host_(MirrorHostRoot(MeminfoText(kFirstMemoryPercent), {}, {"var/lib/dpkg"})) {
  // The database as dpkg starts one: an empty status, and the folders of
  // the package files and of the journal (it makes the others itself).
  testing::WriteFile(Admin() / "status", "");
  fs::create_directories(Admin() / "info");
  fs::create_directories(Admin() / "updates");
  ServiceRunnerOptions options;
  // Points the service at the mirrored root, so its package scan reads the dpkg database that this
  // run writes.
  options.extra_environment["KESTRUNE_HOST_ROOT"] = host_->Root().Root().string();
  // The offset variable is set only when a file was given, and SetClockOffset requires one.
  if (offset_file_) {
    options.extra_environment[platform::WallClockOffset::kVariable] = offset_file_->string();
  }
  // Built last, because its options need the host root's path.
  runner_ = std::make_unique<ServiceRunner>(options);
}

SoftwareChangeRun::~SoftwareChangeRun() = default;

fs::path SoftwareChangeRun::Database() const {
  return runner_->Product() / "database" / "kestrune.db";
}

fs::path SoftwareChangeRun::Admin() const { return host_->Root().Path("/var/lib/dpkg"); }

fs::path SoftwareChangeRun::Deb(const std::string& name, const std::string& version) const {
  // The _all suffix matches Architecture: all in the control file that BuildPackage writes.
  return scratch_ / (name + "_" + version + "_all.deb");
}

void SoftwareChangeRun::BuildPackage(const std::string& name, const std::string& version,
                                     bool with_conffile) {
  const fs::path tree = scratch_ / "build" / (name + "_" + version);
  testing::WriteFile(tree / "DEBIAN" / "control",
                     "Package: " + name + "\nVersion: " + version +
                         "\nArchitecture: all\nMaintainer: " + kMaintainer +
                         "\nInstalled-Size: 2048\nDescription: probe package of the tests\n");
  // dpkg-deb refuses a control folder that others may write or none may read.
  fs::permissions(tree / "DEBIAN", fs::perms(0755));
  testing::WriteFile(tree / "usr" / "share" / "doc" / name / "README", name + " " + version + "\n");
  // Only package B gets a conffile. dpkg --remove keeps conffiles, so B stays in dpkg's status in
  // the config-files state, yet the detection still expects it as an uninstall.
  if (with_conffile) {
    testing::WriteFile(tree / "etc" / (name + ".conf"), "setting=1\n");
    testing::WriteFile(tree / "DEBIAN" / "conffiles", "/etc/" + name + ".conf\n");
  }
  const auto built =
      testing::RunProgram(kDpkgDeb, {"--build", "--root-owner-group", tree.string(),
                                     Deb(name, version).string()},
                          {});
  // A fatal assertion here leaves only this method; callers wrap it in ASSERT_NO_FATAL_FAILURE so
  // the test stops as well.
  ASSERT_EQ(built.exit_code, 0) << built.output;
}

void SoftwareChangeRun::RunDpkg(const std::vector<std::string>& action) {
  // Every path dpkg writes is the run's: the database, the files and the
  // log (the machine's dpkg.cfg names the machine's log).
  std::vector<std::string> args = {"--admindir=" + Admin().string(),
                                   "--instdir=" + (scratch_ / "instdir").string(),
                                   "--log=" + (scratch_ / "dpkg.log").string()};
  // Lets a test that is not running as root drive dpkg against the private folders.
  if (::geteuid() != 0) args.push_back("--force-not-root");
  args.insert(args.end(), action.begin(), action.end());
  // dpkg refuses to run without ldconfig and start-stop-daemon on its PATH.
  const std::string path = platform::SystemEnvironment().Get("PATH").value_or("/usr/bin:/bin");
  const auto result = testing::RunProgram(kDpkg, args, {{"PATH", "/usr/sbin:/sbin:" + path}});
  ASSERT_EQ(result.exit_code, 0) << result.output;
}

void SoftwareChangeRun::InstallFirstPackages() {
  fs::create_directories(scratch_ / "instdir");
  // All four archives are built now, so ChangePackages only installs and removes. Only A 1.0 and B
  // 1.0 are installed here, which gives the baseline its 2 programs.
  ASSERT_NO_FATAL_FAILURE(BuildPackage(kPackageA, "1.0", false));
  ASSERT_NO_FATAL_FAILURE(BuildPackage(kPackageA, "1.1", false));
  ASSERT_NO_FATAL_FAILURE(BuildPackage(kPackageB, "1.0", true));
  ASSERT_NO_FATAL_FAILURE(BuildPackage(kPackageC, "1.0", false));
  ASSERT_NO_FATAL_FAILURE(
      RunDpkg({"--install", Deb(kPackageA, "1.0").string(), Deb(kPackageB, "1.0").string()}));
}

void SoftwareChangeRun::ChangePackages() {
  // Against the baseline this makes exactly 3 changes: C installed, A updated from 1.0 to 1.1, and
  // B removed. That leaves A and C, the 2 programs of the next scan.
  ASSERT_NO_FATAL_FAILURE(
      RunDpkg({"--install", Deb(kPackageC, "1.0").string(), Deb(kPackageA, "1.1").string()}));
  ASSERT_NO_FATAL_FAILURE(RunDpkg({"--remove", kPackageB}));
}

void SoftwareChangeRun::StartWithBaselineThenChange() {
  ASSERT_NO_FATAL_FAILURE(InstallFirstPackages());
  ASSERT_NO_FATAL_FAILURE(StartWithBaseline());
  ASSERT_NO_FATAL_FAILURE(ChangePackages());
}

void SoftwareChangeRun::Start() { pid_ = runner_->StartForeground(); }

void SoftwareChangeRun::StartWithBaseline() {
  // One 30 s budget is shared by all the waits below; left() returns what remains, never a
  // negative value.
  const auto deadline = std::chrono::steady_clock::now() + seconds(30);
  const auto left = [&deadline] {
    return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(
                                         deadline - std::chrono::steady_clock::now()));
  };
  Start();
  ASSERT_TRUE(
      runner_->WaitForLog("sensors", "[SOFTWARE_MONITOR] Initialization complete!", left()))
      << runner_->ReadLog("sensors") << runner_->ReadLog("service_main");
  ASSERT_TRUE(runner_->WaitForLog("service_main", "[SOFTWARE_MONITOR] Monitoring started", left()));
  std::string missing;
  const std::string main_log = runner_->ReadLog("service_main");
  EXPECT_TRUE(LinesInOrder(main_log,
                           {"[SOFTWARE_MONITOR] Thread started",
                            "[SOFTWARE_MONITOR] Monitor object created",
                            "[SOFTWARE_MONITOR] Monitor initialized",
                            "[SOFTWARE_MONITOR] Monitoring started"},
                           &missing))
      << missing << "\n" << main_log;
  const std::string sensors_log = runner_->ReadLog("sensors");
  EXPECT_TRUE(LinesInOrder(sensors_log,
                           {"[SOFTWARE_MONITOR] Constructor called, db_wrapper=valid",
                            "[SOFTWARE_MONITOR] Initial scan found 2 programs",
                            "[SOFTWARE_MONITOR] Database check: 0 existing records. First run: YES",
                            "[SOFTWARE_MONITOR] Baseline saved: 2 programs",
                            "[SOFTWARE_MONITOR] Initialization complete!"},
                           &missing))
      << missing << "\n" << sensors_log;

  // Sorted by name, so row 0 is package A and row 1 is package B. The trailing timestamp is split
  // off before the rows are compared.
  const Rows rows = PollRows(
      Database(),
      std::string("SELECT ") + kChangeColumns + ", timestamp FROM software_changes ORDER BY "
                                                "software_name",
      2, left());
  ASSERT_EQ(rows.size(), 2u) << ::testing::PrintToString(rows);
  EXPECT_EQ(std::vector<std::string>(rows[0].begin(), rows[0].end() - 1),
            ChangeRow("install", kPackageA, "", "1.0"));
  EXPECT_EQ(std::vector<std::string>(rows[1].begin(), rows[1].end() - 1),
            ChangeRow("install", kPackageB, "", "1.0"));
  // Both baseline rows carry one timestamp, which the detection query then uses as its lower
  // bound.
  EXPECT_EQ(rows[0].back(), rows[1].back());
  baseline_timestamp_ = WholeNumber(rows[0].back());
  EXPECT_GT(baseline_timestamp_, 0);
}

void SoftwareChangeRun::SetClockOffset(std::int64_t seconds) {
  ASSERT_TRUE(offset_file_);
  // Replaced atomically, so the service never reads a half-written offset.
  const int error =
      platform::ReplaceFileAtomically(*offset_file_, std::to_string(seconds) + "\n", 0644);
  ASSERT_EQ(error, 0) << platform::SystemErrorText(error);
}

void SoftwareChangeRun::WaitForDetection(seconds timeout) {
  ASSERT_TRUE(runner_->WaitForLog("service_main", "[SOFTWARE_MONITOR] Detected 3 software changes",
                                  timeout))
      << runner_->ReadLog("sensors");
  // The steady time at which the detection's line was seen; WaitForImpactRows measures its sleep
  // from here.
  detected_at_ = std::chrono::steady_clock::now();
  std::string missing;
  const std::string sensors_log = runner_->ReadLog("sensors");
  EXPECT_TRUE(LinesInOrder(sensors_log,
                           {"[SOFTWARE_MONITOR] Initialization complete!",
                            "[SOFTWARE_MONITOR] Scanning registry for changes...",
                            "[SOFTWARE_MONITOR] Current scan found 2 programs",
                            "[SOFTWARE_MONITOR] Detected 3 changes",
                            "[SOFTWARE_MONITOR] Saving changes to database...",
                            "[SOFTWARE_MONITOR] Changes saved successfully"},
                           &missing))
      << missing << "\n" << sensors_log;

  // timestamp > baseline excludes the 2 baseline rows. The name order then gives the update of A,
  // the uninstall of B and the install of C, matching expected.
  const Rows rows = PollRows(
      Database(),
      std::string("SELECT ") + kChangeColumns + ", timestamp, change_id FROM software_changes "
                                                "WHERE timestamp > " +
          std::to_string(baseline_timestamp_) + " ORDER BY software_name",
      3, kRowWait);
  ASSERT_EQ(rows.size(), 3u) << ::testing::PrintToString(
      QueryDatabase(Database(), "SELECT * FROM software_changes"));
  const std::vector<std::vector<std::string>> expected = {
      ChangeRow("update", kPackageA, "1.0", "1.1"),
      ChangeRow("uninstall", kPackageB, "1.0", ""),
      ChangeRow("install", kPackageC, "", "1.0"),
  };
  change_ids_.clear();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // end() - 2 drops the timestamp and change_id. Each row's timestamp must equal row 0's, and
    // the ids are kept to match the impact rows.
    EXPECT_EQ(std::vector<std::string>(rows[i].begin(), rows[i].end() - 2), expected[i]);
    EXPECT_EQ(rows[i][rows[i].size() - 2], rows[0][rows[0].size() - 2]) << "one timestamp";
    change_ids_.push_back(rows[i].back());
  }
  detection_timestamp_ = WholeNumber(rows[0][rows[0].size() - 2]);
  // At least 300 s of the service's clock must lie between the baseline and the detection.
  EXPECT_GE(detection_timestamp_, baseline_timestamp_ + 300);
}

void SoftwareChangeRun::SetMemoryPercent(int percent) {
  // Atomically rewrites the mirrored /proc/meminfo that the service reads.
  const int error = platform::ReplaceFileAtomically(host_->Root().Path("/proc/meminfo"),
                                                    MeminfoText(percent), 0644);
  ASSERT_EQ(error, 0) << platform::SystemErrorText(error);
}

void SoftwareChangeRun::WaitForImpactRows(seconds timeout) {
  ASSERT_EQ(change_ids_.size(), 3u);
  // The worker started before the detection's line and waits 600 s of
  // steady time: ten seconds short of it, it has stored nothing.
  std::this_thread::sleep_until(detected_at_ + kImpactWait - seconds(10));
  EXPECT_EQ(QueryText(Database(), "SELECT COUNT(*) FROM performance_degradation_events"), "0")
      << "rows before the ten minutes";
  // For example, with a timeout of 660 s, the sleep above ends 590 s after the detection, which
  // leaves about 70 s for the poll; a negative result is clamped to 0 below.
  const auto left = std::chrono::duration_cast<milliseconds>(
      timeout - (std::chrono::steady_clock::now() - detected_at_));
  const Rows rows = PollRows(
      Database(),
      "SELECT change_id, cpu_impact, memory_impact, disk_impact, network_impact, overall_score, "
      "confidence_level, resolved, detection_timestamp FROM performance_degradation_events "
      "ORDER BY change_id",
      change_ids_.size(), std::max(left, milliseconds(0)));
  ASSERT_EQ(rows.size(), change_ids_.size())
      << "no impact rows within " << timeout.count() << " s of the detection\n"
      << runner_->ReadLog("sensors");
  std::vector<std::string> ids = change_ids_;
  // Sorted so that the i-th id lines up with the i-th row in change_id order.
  std::sort(ids.begin(), ids.end());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::vector<std::string> expected = {ids[i], "0.0", "15.0", "0.0", "0.0",
                                               "85.0",  "0.85", "0"};
    EXPECT_EQ(std::vector<std::string>(rows[i].begin(), rows[i].end() - 1), expected);
    // The worker measures once its ten minutes have passed, and the write
    // queue stores the rows within seconds.
    const std::int64_t measured = WholeNumber(rows[i].back());
    // The accepted window is from 600 to 630 seconds of service time after the detection.
    EXPECT_GE(measured, detection_timestamp_ + kImpactWait.count());
    EXPECT_LE(measured, detection_timestamp_ + kImpactWait.count() + 30);
  }
}

void SoftwareChangeRun::Stop() {
  const std::string stopped = "[SOFTWARE_MONITOR] Monitoring stopped cleanly";
  // Counting before and after tolerates earlier stops in the same log, since exactly one new line
  // must appear.
  const int stopped_before = CountLines(runner_->ReadLog("service_main"), stopped);
  const auto stop = runner_->Sc({"stop", ServiceRunner::kServiceName});
  EXPECT_EQ(stop.exit_code, 0) << stop.output;
  // The foreground kestrune-sc process must end with code 0 and is reaped here; pid_ is cleared so
  // it is not waited for again.
  EXPECT_EQ(ServiceRunner::WaitForExit(pid_, seconds(15)), 0);
  pid_ = 0;
  EXPECT_EQ(runner_->Query().status.current_state, platform::kServiceStopped);
  EXPECT_EQ(CountLines(runner_->ReadLog("service_main"), stopped), stopped_before + 1);
  // Checked at the stop itself, in addition to the runner's check at teardown.
  EXPECT_TRUE(runner_->SanitizerReports().empty());
}

}  // namespace kestrune::e2e
