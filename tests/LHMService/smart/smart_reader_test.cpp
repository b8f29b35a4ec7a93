/*
 * Exercises SmartReader against a fake smartctl installed in a temporary program folder. A plan
 * drives the fake, mapping an argument list joined by spaces, or "*", to a scripted answer: text,
 * a fixture file, an exit status, a hang, a NUL or a flood. The fixture's seams point the reader
 * at that folder, a missing system path, a fixed disk and a fake clock. The reader scans with
 * "--scan --json" when constructed, then each query starts the fake, whose runs the tests read
 * back. Cases cover how answers are classified, deadlines, the child's setup, the choice of
 * smartctl, device candidates, drive resolution and the fallbacks in GetSmartData.
 */
#include "LHMService/smart/smart_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/fake_cdi_library.h"
#include "tests/fakes/fake_companion_setup.h"
#include "tests/fakes/host_tree_copy.h"
#include "tests/support/capture_log_sink.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace kestrune::hardware {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Plan = std::map<std::string, std::string>;

// Path of a smartctl answer fixture, under the fixtures' smartctl folder.
std::string Fixture(const std::string& name) { return testing::FixturePath("smartctl/" + name).string(); }

// The scan answer every working fake gives, plus the rules of a test.
Plan WithScan(Plan plan) {
  // emplace leaves in place a "--scan --json" rule the plan already has.
  plan.emplace("--scan --json", "file " + Fixture("scan.json"));
  return plan;
}

// A fake smartctl in the program folder of a reader whose system path does
// not exist. Runs are bounded by 10 s, as in production, except in the
// tests of a hanging drive, which use kHangDeadline. (The fake is built
// with the sanitizers; on a busy machine one start can take a good part of
// a second, so a shorter bound would fail healthy runs.)
constexpr milliseconds kHangDeadline{2000};

class SmartReaderTest : public ::testing::Test {
 protected:
  fs::path Install(const Plan& plan) {
    const fs::path program = folder_.path() / "smartctl";
    testing::InstallFakeSmartctl(program, plan);
    return program;
  }

  // Defaults to disk {0, "sda"} and a 10 s deadline. resolve_drive ignores the drive text, so
  // every drive maps to that disk. The system path does not exist, so only the program folder's
  // copy can be found.
  SmartReader::Seams Seams(DriveDisk disk = {0, "sda"}, milliseconds deadline = milliseconds(10000)) {
    SmartReader::Seams seams;
    seams.program_folder = folder_.path();
    seams.system_path = "/nonexistent/kestrune/smartctl";
    seams.deadline = deadline;
    seams.resolve_drive = [disk](std::string_view) { return disk; };
    seams.clock = &clock_;
    return seams;
  }

  // The argument lists the fake received, the start-up scan left out.
  std::vector<std::vector<std::string>> QueryRuns() const {
    std::vector<std::vector<std::string>> runs;
    // The fake's full run record, which includes the scan each constructor starts.
    for (const auto& run : testing::ReadFakeSmartctlRuns(folder_.path() / "smartctl")) {
      if (run.args != std::vector<std::string>{"--scan", "--json"}) runs.push_back(run.args);
    }
    return runs;
  }

  void ExpectNoChildLeft() const {
    // No unreaped child, and within 2 s no fake still running.
    EXPECT_TRUE(testing::UnreapedChildren().empty());
    EXPECT_TRUE(testing::Eventually([&] { return testing::ProcessesRunning(folder_.path() / "smartctl").empty(); },
                                   milliseconds(2000)));
  }

  testing::TempDir folder_{"kestrune-smartctl"};
  testing::FakeClock clock_;
};

TEST_F(SmartReaderTest, RunClassifiesEveryKindOfAnswer) {
  // The plan holds a backslash and "n"; the answer that comes back carries a real newline, as the
  // raw_output check shows.
  const std::string text = "text SMART support is: Available\\n";
  const std::string failing_text = "exit 2 " + text;
  // Answers with JSON whose smartctl.exit_status equals code, and exits with that code.
  const auto status = [](int code) {
    return "text {\"smartctl\":{\"exit_status\":" + std::to_string(code) + "}} exit " + std::to_string(code);
  };
  Install(WithScan({
      {"plain ok", text},
      {"plain two", failing_text},
      {"garbage", "text  \\n{ garbage"},
      {"status 4", status(4)}, {"status 64", status(64)}, {"status 8", status(8)}, {"status 24", status(24)},
      {"status 1", status(1)}, {"status 2", status(2)}, {"status 3", status(3)},
      {"nul", "nul"},
      {"flood", "flood"},
  }));
  SmartReader reader(Seams());
  ASSERT_TRUE(reader.smartctl_available) << reader.last_error;

  // Statuses 4, 8, 24 and 64 count as success, while 1, 2 and 3 fail with the status in the error.
  // Text that is not JSON fails once the exit is nonzero. Output beyond 8388608 bytes (8 MiB)
  // fails.
  const struct {
    std::vector<std::string> args;
    bool success;
    std::string error_prefix;
  } cases[] = {
      {{"plain", "ok"}, true, ""},
      {{"plain", "two"}, false, "Output is not JSON format"},
      {{"garbage"}, false, "Failed to parse JSON: "},
      {{"status", "4"}, true, ""}, {{"status", "64"}, true, ""},
      {{"status", "8"}, true, ""}, {{"status", "24"}, true, ""},
      {{"status", "1"}, false, "smartctl returned error status: 1"},
      {{"status", "2"}, false, "smartctl returned error status: 2"},
      {{"status", "3"}, false, "smartctl returned error status: 3"},
      {{"nul"}, true, ""},  // the chunk ends at the NUL: {"a":1}
      {{"flood"}, false, "smartctl output exceeded 8388608 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    const SmartctlResult result = reader.RunSmartctl(c.args);
    EXPECT_EQ(result.success, c.success) << result.error;
    // rfind at position 0 tests for a prefix. An empty prefix matches any error, so the success
    // rows check only success.
    EXPECT_EQ(result.error.rfind(c.error_prefix, 0), 0u) << result.error;
  }
  // Plain text on exit 0 is kept whole, as a raw_output string.
  EXPECT_EQ(reader.RunSmartctl({"plain", "ok"}).output["raw_output"].asString(), "SMART support is: Available\n");
  EXPECT_EQ(reader.RunSmartctl({"nul"}).output["a"].asInt(), 1);
  ExpectNoChildLeft();
}

TEST_F(SmartReaderTest, HangingRunEndsAtTheDeadlineAndLeavesNoProcess) {
  Install(WithScan({{"hang", "hang"}}));
  SmartReader reader(Seams({0, "sda"}, kHangDeadline));
  const auto start = std::chrono::steady_clock::now();
  const SmartctlResult result = reader.RunSmartctl({"hang"});
  // Twice the deadline bounds the call, leaving room beyond the deadline itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2 * kHangDeadline);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error, "smartctl did not finish within 2000 ms");
  ExpectNoChildLeft();
}

TEST_F(SmartReaderTest, ChildGetsExactArgvFixedEnvironmentAndThreeDescriptors) {
  const fs::path program = Install(WithScan({}));
  SmartReader reader(Seams());
  reader.RunSmartctl({"-a", "-j", "/dev/sda"});
  const auto runs = testing::ReadFakeSmartctlRuns(program);
  // Two runs: the constructor's scan, then the query.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"--scan", "--json"}));
  EXPECT_EQ(runs[1].args, (std::vector<std::string>{"-a", "-j", "/dev/sda"}));
  // The child gets exactly these two variables, none of the test's own environment.
  EXPECT_EQ(runs[1].environment, (std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"}));
  ASSERT_EQ(runs[1].descriptors.size(), 3u);
  // Stdin is /dev/null, and stdout and stderr share one pipe, with no fourth descriptor.
  EXPECT_EQ(runs[1].descriptors.at(0), "/dev/null");
  EXPECT_EQ(runs[1].descriptors.at(1).rfind("pipe:", 0), 0u);
  EXPECT_EQ(runs[1].descriptors.at(1), runs[1].descriptors.at(2));  // one pipe for both
}

TEST_F(SmartReaderTest, WithoutSmartctlNothingRuns) {
  SmartReader reader(Seams());
  EXPECT_FALSE(reader.smartctl_available);
  EXPECT_EQ(reader.last_error, "No working smartctl.exe found (tried both 64-bit and 32-bit versions)");
  // Without a candidate, RunSmartctl refuses before starting anything, yet GetSmartData still
  // returns a record named after the drive.
  EXPECT_EQ(reader.RunSmartctl({"-a"}).error, "smartctl path not set");
  const SmartDriveInfo info = reader.GetSmartData("C:");
  EXPECT_EQ(info.device_name, "C:");
  EXPECT_FALSE(info.smart_available);
}

TEST_F(SmartReaderTest, LocatorPrefersTheProgramFolderAndPassesOverBrokenCandidates) {
  testing::TempDir system_folder("kestrune-system");
  const fs::path system = system_folder.path() / "smartctl";
  testing::InstallFakeSmartctl(system, WithScan({}));

  Install(WithScan({}));
  SmartReader::Seams seams = Seams();
  // A working copy sits on the system path as well.
  seams.system_path = system;
  {
    // The inner scope ends this reader before the program folder's copy is replaced.
    SmartReader reader(seams);
    EXPECT_EQ(reader.smartctl_path, (folder_.path() / "smartctl").string());
    // Once the program folder's copy passes, the system copy is never started, not even for its
    // scan.
    EXPECT_TRUE(testing::ReadFakeSmartctlRuns(system).empty());
  }
  // A failing scan makes the locator pass over this copy and take the system path.
  Install({{"--scan --json", "exit 2"}});  // the program folder's copy fails its scan
  SmartReader reader(seams);
  EXPECT_TRUE(reader.smartctl_available);
  EXPECT_EQ(reader.smartctl_path, system.string());
}

TEST_F(SmartReaderTest, LocatorRefusesAGroupWritableCandidate) {
  const fs::path program = Install(WithScan({}));
  // The group-writable mode 0775 gets the candidate refused before it runs, and the refusal is
  // logged at INFO under sensors.
  fs::permissions(program, fs::perms(0775));
  testing::CaptureLogSink log;
  // The sink is attached only across construction.
  Logger::Instance().AttachSink(&log);
  SmartReader reader(Seams());
  Logger::Instance().DetachSink(&log);
  EXPECT_FALSE(reader.smartctl_available);
  EXPECT_TRUE(testing::ReadFakeSmartctlRuns(program).empty());
  bool logged = false;
  for (const auto& entry : log.Entries()) {
    logged |= entry.level == LogLevel::INFO && entry.category == LogCategory::sensors &&
              entry.text == "[SMART] smartctl candidate refused (unsafe owner or permissions): " + program.string();
  }
  EXPECT_TRUE(logged);
}

TEST_F(SmartReaderTest, LocatorNeverRunsASmartctlOfTheCurrentFolder) {
  testing::TempDir current("kestrune-cwd");
  testing::InstallFakeSmartctl(current.path() / "smartctl", WithScan({}));
  const fs::path previous = fs::current_path();
  // The current folder changes only across construction, and is restored before the checks so
  // later tests run from the old folder.
  fs::current_path(current.path());
  SmartReader reader(Seams());
  fs::current_path(previous);
  EXPECT_FALSE(reader.smartctl_available);
  EXPECT_TRUE(testing::ReadFakeSmartctlRuns(current.path() / "smartctl").empty());
}

TEST_F(SmartReaderTest, LocatorThrowsOnASymlinkLoop) {
  const fs::path loop = folder_.path() / "loop";
  // A link pointing at itself; resolving it throws filesystem_error out of the constructor.
  fs::create_symlink(loop, loop);
  SmartReader::Seams seams = Seams();
  seams.system_path = loop;
  EXPECT_THROW(SmartReader reader(seams), fs::filesystem_error);
}

TEST(SmartDeviceCandidatesTest, NamesTheNodesThenThePhysicalDrive) {
  // A SCSI-style node comes first, then the PhysicalDrive name with the disk number.
  EXPECT_EQ(SmartDeviceCandidates({0, "sda"}), (std::vector<std::string>{"/dev/sda", "\\\\.\\PhysicalDrive0"}));
  EXPECT_EQ(SmartDeviceCandidates({3, "vda"}), (std::vector<std::string>{"/dev/vda", "\\\\.\\PhysicalDrive3"}));
  // An NVMe namespace gives its controller node first, with the trailing "n1" cut and "10" kept
  // whole, then the namespace node.
  EXPECT_EQ(SmartDeviceCandidates({2, "nvme10n1"}),
            (std::vector<std::string>{"/dev/nvme10", "/dev/nvme10n1", "\\\\.\\PhysicalDrive2"}));
}

// The physical disk behind a drive text, on the storage-desktop tree.
TEST(ResolveDriveDiskTest, DriveTextsLayersAndSpanningVolumes) {
  // A copy of the recorded "storage-desktop" host tree.
  const testing::HostTreeCopy host("storage-desktop");
  // The space callback returns nothing, so only the tree's layout decides the answers.
  platform::VolumeTable table(host.Root(), [](const fs::path&) { return std::optional<platform::VolumeSpace>(); });
  const struct {
    const char* drive;
    std::int32_t number;
    const char* kernel_name;
  } cases[] = {
      {"C", 0, "nvme0n1"}, {"C:", 0, "nvme0n1"}, {"c:\\", 0, "nvme0n1"},
      {"E:", 0, "nvme0n1"},  // LVM on dm-crypt on nvme0n1p3
      {"H:", 1, "sda"},
      {"I:", -1, ""},        // md RAID1 over sda2 and sdc1
      {"F:", -1, ""},        // the optical drive is no physical disk
      {"Z:", -1, ""},        // no volume
      {"", -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drive);
    const DriveDisk disk = ResolveDriveDisk(c.drive, table);
    EXPECT_EQ(disk.number, c.number);
    EXPECT_EQ(disk.kernel_name, c.kernel_name);
  }
}

TEST_F(SmartReaderTest, HealthyDiskTakesOneRun) {
  // Only "-a -j /dev/sda" is answered; its SMART data ends the search after one run.
  Install(WithScan({{"-a -j /dev/sda", "file " + Fixture("sata_hdd_healthy.json")}}));
  SmartReader reader(Seams({0, "sda"}));
  const SmartDriveInfo info = reader.GetSmartData("C:");
  EXPECT_EQ(QueryRuns().size(), 1u);
  EXPECT_EQ(info.model_name, "WDC WD10EZEX-08WN4A0");
  EXPECT_EQ(info.device_name, "C:");  // "/dev/sda" is replaced by the drive
  EXPECT_TRUE(info.smart_passed);
}

TEST_F(SmartReaderTest, FailingDiskIsReadNotSkipped) {
  // Exit 24 with the failing fixture still parses, so no further run starts and the serial is
  // read.
  Install(WithScan({{"-a -j /dev/sda", "file " + Fixture("sata_hdd_failing.json") + " exit 24"}}));
  SmartReader reader(Seams({0, "sda"}));
  const SmartDriveInfo info = reader.GetSmartData("C:");
  EXPECT_EQ(QueryRuns().size(), 1u);
  EXPECT_TRUE(info.smart_available);
  EXPECT_FALSE(info.smart_passed);
  EXPECT_EQ(info.serial_number, "Z1E0TESTFAIL");
}

TEST_F(SmartReaderTest, SilentDiskTakesSevenRuns) {
  // "*" answers every argument list with the unable-to-detect fixture and exit 1.
  Install(WithScan({{"*", "file " + Fixture("vda_unable_to_detect.json") + " exit 1"}}));
  SmartReader reader(Seams({1, "sdb"}));
  const SmartDriveInfo info = reader.GetSmartData("D:");
  // The fallback order: -a and then -i without a type, the same two with "-d nvme", then -a with
  // "-d sntjmicron", "-d sat" and "-d auto".
  EXPECT_EQ(QueryRuns(), (std::vector<std::vector<std::string>>{
                             {"-a", "-j", "/dev/sdb"},
                             {"-i", "-j", "/dev/sdb"},
                             {"-a", "-j", "-d", "nvme", "/dev/sdb"},
                             {"-i", "-j", "-d", "nvme", "/dev/sdb"},
                             {"-a", "-j", "-d", "sntjmicron", "/dev/sdb"},
                             {"-a", "-j", "-d", "sat", "/dev/sdb"},
                             {"-a", "-j", "-d", "auto", "/dev/sdb"},
                         }));
  EXPECT_EQ(info.device_name, "D:");
  EXPECT_FALSE(info.smart_available);
  EXPECT_TRUE(info.model_name.empty());
}

TEST_F(SmartReaderTest, NvmeControllerFallsBackToTheIdentityRun) {
  // An identity answer without SMART data; only the argument list "/dev/nvme0 -d nvme -j" gets it.
  const std::string identity = R"(text {"device":{"name":"/dev/nvme0","type":"nvme","protocol":"NVMe")";
  for (const bool with_model : {true, false}) {
    SCOPED_TRACE(with_model);
    Install(WithScan({{"/dev/nvme0 -d nvme -j",
                       identity + (with_model ? R"(,"model_name":"Fast Drive"}})" : "}}")}}));
    SmartReader reader(Seams({0, "nvme0n1"}));
    const SmartDriveInfo info = reader.GetSmartData("C:");
    EXPECT_TRUE(info.is_nvme);
    // Without a model_name, the record falls back to "NVMe SSD".
    EXPECT_EQ(info.model_name, with_model ? "Fast Drive" : "NVMe SSD");
    // Removing the log clears the recorded runs before the next iteration's install.
    fs::remove(folder_.path() / "smartctl.log");
  }
}

TEST_F(SmartReaderTest, TextFallbackTakesTheModelLine) {
  // Only the text query without -j is answered. The carriage return before the escaped newline
  // must be cut from the model.
  Install(WithScan({{"-a /dev/sda", "text === START ===\\nModel Number:   Some Model X\r\\nSerial: 1\\n"}}));
  SmartReader reader(Seams({0, "sda"}));
  // QuerySmartForDevice keeps the device path as device_name, unlike GetSmartData.
  const SmartDriveInfo info = reader.QuerySmartForDevice("/dev/sda");
  EXPECT_EQ(info.model_name, "Some Model X");
  EXPECT_TRUE(info.is_nvme);
  EXPECT_EQ(info.device_name, "/dev/sda");
}

TEST_F(SmartReaderTest, HungDeviceCostsOneDeadlinePerCall) {
  Install(WithScan({{"-a -j /dev/sdb", "hang"}}));
  SmartReader reader(Seams({1, "sdb"}, kHangDeadline));
  const auto start = std::chrono::steady_clock::now();
  const SmartDriveInfo info = reader.GetSmartData("D:");
  // One deadline, not one per remaining attempt (seven here).
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2 * kHangDeadline);
  // Only the first run started; after its timeout, none of the remaining attempts ran.
  EXPECT_EQ(QueryRuns().size(), 1u);
  EXPECT_EQ(info.device_name, "D:");
  ExpectNoChildLeft();
}

// How GetSmartData combines the device candidates and the SMART library:
// one row per rule, over the fake smartctl (or none) and the fake library
// (or none). An NVMe namespace has two node candidates, so the model-only
// rows use it (the PhysicalDrive candidate of "sda" reruns the same
// argument lists and would only repeat the first answer).
TEST_F(SmartReaderTest, CombinationTakesTheBestCandidateThenTheLibrary) {
  const std::string model_only = R"(text {"smartctl":{"exit_status":0},"model_name":"First Model"})";
  const std::string second_model = R"(text {"smartctl":{"exit_status":0},"model_name":"Second Model"})";
  const std::string nvme_identity =
      R"(text {"device":{"name":"/dev/nvme0","type":"nvme","protocol":"NVMe"}})";
  testing::FakeCdiDisk library_sata;
  library_sata.model = u"Library Disk";
  library_sata.serial = u"LIB-SATA";
  library_sata.letters = u"C:";
  testing::FakeCdiDisk library_nvme;
  library_nvme.model = u"Library NVMe";
  library_nvme.serial = u"LIB-NVME";
  library_nvme.letters = u"C:";
  library_nvme.interface = u"NVM Express";
  library_nvme.nvme = true;

  struct Case {
    const char* name;
    DriveDisk disk;
    std::optional<Plan> smartctl;                     // none: no smartctl at all
    std::optional<testing::FakeCdiDisk> library_disk;  // none: no library
    std::string model;
    std::string serial;
    bool smart_available;
  };
  // Each disk is built whole, as a DriveDisk: braced member by member inside
  // the table, GCC loses track of which of its strings the unwinding of a
  // later element would find constructed, and warns that they may be unset.
  const std::vector<Case> cases = {
      {"a letter without a volume starts nothing", DriveDisk{-1, ""}, WithScan({{"*", "file " + Fixture("sata_hdd_healthy.json")}}),
       std::nullopt, "", "", false},
      {"a later candidate with SMART data beats an earlier model",
       DriveDisk{0, "nvme0n1"},
       WithScan({{"-a -j /dev/nvme0", model_only}, {"-a -j /dev/nvme0n1", "file " + Fixture("sata_hdd_healthy.json")}}),
       std::nullopt, "WDC WD10EZEX-08WN4A0", "WD-TESTSERIAL0001", true},
      {"of two model-only candidates the first stays",
       DriveDisk{0, "nvme0n1"},
       WithScan({{"-a -j /dev/nvme0", model_only}, {"-a -j /dev/nvme0n1", second_model}}),
       std::nullopt, "First Model", "", false},
      {"an NVMe drive smartctl only names takes the library's record",
       DriveDisk{0, "nvme0n1"}, WithScan({{"/dev/nvme0 -d nvme -j", nvme_identity}}), library_nvme, "Library NVMe", "LIB-NVME",
       true},
      {"a drive smartctl cannot read takes the library's record",
       DriveDisk{0, "sda"}, WithScan({{"*", "exit 1"}}), library_sata, "Library Disk", "LIB-SATA", true},
      {"neither source gives a default record", DriveDisk{0, "sda"}, std::nullopt, std::nullopt, "", "", false},
  };
  // Auto-advance lets the CDI reader's start-up pauses pass at once.
  clock_.SetAutoAdvance(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the last case's fake and log means a case without smartctl has none, and each
    // case's runs start from empty.
    fs::remove(folder_.path() / "smartctl");
    fs::remove(folder_.path() / "smartctl.log");
    if (c.smartctl) Install(*c.smartctl);
    testing::FakeCdiLibrary library;
    SmartReader::Seams seams = Seams(c.disk);
    if (c.library_disk) {
      library.disks = {*c.library_disk};
      // Only cases with a library disk install the fake loader.
      seams.cdi_loader = library.Loader();
    }
    SmartReader reader(seams);
    const SmartDriveInfo info = reader.GetSmartData("C:");
    EXPECT_EQ(info.device_name, "C:");
    EXPECT_EQ(info.model_name, c.model);
    EXPECT_EQ(info.serial_number, c.serial);
    EXPECT_EQ(info.smart_available, c.smart_available);
    // A negative disk number starts no query at all; QueryRuns already leaves out the
    // constructor's scan.
    if (c.disk.number < 0) {
      EXPECT_TRUE(QueryRuns().empty());
    }
  }
}

}  // namespace
}  // namespace kestrune::hardware
