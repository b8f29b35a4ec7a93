// Start at boot through a systemd unit: the unit text, the layer's mapping
// of the automatic start type, the trust check on the program the unit
// runs, and the systemctl calls (against a stand-in script). Units go to a
// temporary folder; systemd itself is never touched.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Core/platform/service/linux_service_control_layer.h"
#include "Core/platform/service/systemd_unit_installer.h"
#include "tests/support/fake_environment.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;
using kestrune::testing::FakeEnvironment;
using kestrune::testing::FixturePath;
using kestrune::testing::ReadFile;
using kestrune::testing::TempDir;
using kestrune::testing::WriteFile;
using Result = SystemdUnitOutcome::Result;

// Serves both as the unit's service name and as the file name of the fixture's service binary.
constexpr const char* kUnitName = "KestruneService";

// Mode 0755 lets the scripts run and passes the trust check, which refuses files that group or
// others can write.
void WriteExecutable(const fs::path& path, const std::string& script) {
  WriteFile(path, script);
  fs::permissions(path, fs::perms(0755));
}

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
// bits, so the result compares directly with 0644.
unsigned ModeOf(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A cleared systemctl path and require_systemd_as_root = false match what FromEnvironment sets for
// a test unit folder. In that setup only the unit file is written.
SystemdUnitInstaller::Options TestOptions(const fs::path& unit_folder) {
  SystemdUnitInstaller::Options options;
  options.unit_folder = unit_folder;
  options.systemctl.clear();
  options.require_systemd_as_root = false;
  return options;
}

// The unit runs "<program> run KestruneService" and waits kServiceStopWait for the service to
// stop.
SystemdUnitDefinition Definition(const fs::path& program) {
  SystemdUnitDefinition unit;
  unit.service_name = kUnitName;
  unit.description = "Kestrune Service";
  unit.program = program;
  unit.arguments = {"run", kUnitName};
  unit.stop_timeout = kServiceStopWait;
  return unit;
}

// A program path with a blank and a program_data with a blank and '%' make the golden file check
// the quoting of both ExecStart and the environment line.
TEST(SystemdUnitTextTest, MatchesTheGoldenUnit) {
  auto options = TestOptions("/unused");
  options.program_data = "/srv/kestrune data 100%";
  SystemdUnitInstaller installer(options);
  auto unit = Definition("/opt/Kestrune Test/bin/kestrune-sc");
  unit.description = "Kestrune Service";
  const auto text = installer.RenderUnit(unit);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, ReadFile(FixturePath("systemd/KestruneService.service")));
}

TEST(SystemdUnitTextTest, LeavesProgramDataOutWhenItWasNotSet) {
  SystemdUnitInstaller installer(TestOptions("/unused"));
  const auto text = installer.RenderUnit(Definition("/usr/lib/kestrune/kestrune-sc"));
  ASSERT_TRUE(text);
  // With program_data unset no Environment= line is written. A path without special characters is
  // written unquoted.
  EXPECT_EQ(text->find("Environment="), std::string::npos);
  EXPECT_NE(text->find("\nExecStart=/usr/lib/kestrune/kestrune-sc run KestruneService\n"),
            std::string::npos)
      << *text;
}

struct WordCase {
  const char* word;
  // nullptr marks a word that no unit line can hold, so RenderUnit must return nothing.
  const char* written;  // nothing: no unit can hold it
};

TEST(SystemdUnitTextTest, QuotesEachCommandWordAsSystemdReadsIt) {
  // '%' is doubled so systemd does not read a specifier, and '$' is doubled so it does not read a
  // variable. Quotes and backslashes are backslash-escaped, and a leading '-' is quoted so it is
  // not taken as a prefix. Newline and tab make rendering fail.
  const WordCase cases[] = {
      {"plain-word_1.x", "plain-word_1.x"},
      {"with blank", "\"with blank\""},
      {"100%", "\"100%%\""},                   // a specifier otherwise
      {"$HOME", "\"$$HOME\""},                 // a variable otherwise
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"-dash", "\"-dash\""},                  // a prefix otherwise
      {";", "\";\""},
      {"", "\"\""},
      {"line\nfeed", nullptr},
      {"tab\there", nullptr},
  };
  SystemdUnitInstaller installer(TestOptions("/unused"));
  for (const WordCase& c : cases) {
    SystemdUnitDefinition unit = Definition("/bin/tool");
    unit.arguments = {c.word};
    const auto text = installer.RenderUnit(unit);
    if (c.written == nullptr) {
      EXPECT_FALSE(text) << c.word;
      continue;
    }
    ASSERT_TRUE(text) << c.word;
    EXPECT_NE(text->find("\nExecStart=/bin/tool " + std::string(c.written) + "\n"),
              std::string::npos)
        << c.word << "\n"
        << *text;
  }
  // A relative program path is refused as well.
  EXPECT_FALSE(installer.RenderUnit(Definition("relative/kestrune-sc")));
}

// A non-empty kSystemdUnitDirVariable moves the unit folder and turns off both the systemd-as-init
// check and systemctl; an empty one counts as unset. ProgramData is resolved against the working
// directory when relative and ignored when empty.
TEST(SystemdUnitInstallerTest, EnvironmentChoosesTheFolderChecksAndProgramData) {
  struct Case {
    const char* name;
    FakeEnvironment env;
    fs::path unit_folder;
    bool real_systemd;
    std::optional<fs::path> program_data;
  };
  // Taken once so the relative case can expect cwd / "data".
  const fs::path cwd = fs::current_path();
  const Case cases[] = {
      {"nothing set", {}, "/etc/systemd/system", true, std::nullopt},
      {"test folder", {{kSystemdUnitDirVariable, "/tmp/units"}}, "/tmp/units", false, std::nullopt},
      {"empty test folder", {{kSystemdUnitDirVariable, ""}}, "/etc/systemd/system", true,
       std::nullopt},
      {"absolute data root", {{"ProgramData", "/srv/data"}}, "/etc/systemd/system", true,
       "/srv/data"},
      {"relative data root", {{"ProgramData", "data"}}, "/etc/systemd/system", true, cwd / "data"},
      {"empty data root", {{"ProgramData", ""}}, "/etc/systemd/system", true, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto installer = SystemdUnitInstaller::FromEnvironment(c.env);
    EXPECT_EQ(installer.options().unit_folder, c.unit_folder) << c.name;
    EXPECT_EQ(installer.options().require_systemd_as_root, c.real_systemd) << c.name;
    EXPECT_EQ(installer.options().systemctl.empty(), !c.real_systemd) << c.name;
    EXPECT_EQ(installer.options().program_data, c.program_data) << c.name;
  }
}

// The layer with an installer that writes to a temporary unit folder; the
// service binary and its tool sit in a folder whose name holds a blank.
class BootStartLayerTest : public ::testing::Test {
 public:
  // The binary and the service tool sit side by side with mode 0755, so the trust check passes
  // unless a case changes the modes.
  void SetUp() override {
    fs::create_directories(units());
    WriteExecutable(bin() / kUnitName, "#!/bin/sh\nexit 0\n");
    WriteExecutable(bin() / kServiceToolName, "#!/bin/sh\nexit 0\n");
  }

  // The blank in "my dir" forces the ExecStart path into quotes.
  fs::path bin() const { return root_ / "opt" / "my dir"; }
  fs::path units() const { return root_ / "units"; }
  fs::path unit() const { return units() / "KestruneService.service"; }

  // Every outcome the installer reports is appended to reports_, so tests can count reports as
  // well as read them. Layers built on the same root_ / "Kestrune" see each other's services.
  LinuxServiceControlLayer MakeLayer(SystemdUnitInstaller::Options options) {
    return LinuxServiceControlLayer(
        root_ / "Kestrune", HostRoot(),
        std::make_unique<const SystemdUnitInstaller>(std::move(options)),
        [this](const SystemdUnitOutcome& outcome) { reports_.push_back(outcome); });
  }

  // Returns CreateService's code, 0 on success. The start type is automatic unless a caller passes
  // another.
  std::uint32_t Create(LinuxServiceControlLayer& layer, const std::string& name = kUnitName,
                       std::uint32_t start_type = kServiceAutoStart) {
    ManagerHandle manager;
    EXPECT_EQ(layer.OpenSCManager(kScManagerCreateService, manager), 0u);
    ServiceConfig config;
    config.name = name;
    config.display_name = "Kestrune Service";
    config.description = "Kestrune background monitoring service";
    // The binary path names the service binary, yet the unit is expected to run kServiceToolName
    // in the same folder.
    config.binary_path = (bin() / kUnitName).string();
    config.start_type = start_type;
    ServiceHandle service;
    return layer.CreateService(manager, config, kServiceAllAccess, service);
  }

  TempDir root_;
  std::vector<SystemdUnitOutcome> reports_;
};

TEST_F(BootStartLayerTest, AutomaticStartWritesTheUnitThatRunsTheToolBesideTheBinary) {
  auto options = TestOptions(units());
  options.program_data = root_.path();
  auto layer = MakeLayer(options);
  ASSERT_EQ(Create(layer), 0u);

  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].result, Result::kInstalled) << reports_[0].message;
  // The unit is written with mode 0644.
  EXPECT_EQ(ModeOf(unit()), 0644u);
  SystemdUnitDefinition expected = Definition(bin() / kServiceToolName);
  const std::string text = ReadFile(unit());
  // The written file equals RenderUnit's text for the tool beside the binary, with the same
  // program_data.
  EXPECT_EQ(text, SystemdUnitInstaller(options).RenderUnit(expected).value());
  EXPECT_NE(text.find("ExecStart=\"" + (bin() / kServiceToolName).string() +
                      "\" run KestruneService\n"),
            std::string::npos)
      << text;

  // The check runs last, so the skip on machines without systemd-analyze still lets the checks
  // above run.
  if (!fs::exists("/usr/bin/systemd-analyze")) {
    GTEST_SKIP() << "systemd-analyze is not installed";
  }
  const auto verify =
      kestrune::testing::RunProgram("/usr/bin/systemd-analyze", {"verify", unit().string()}, {});
  EXPECT_EQ(verify.exit_code, 0) << verify.output;
}

// A demand start writes no unit and sends no report. A second Create of an existing service
// returns kErrorServiceExists. It leaves the unit untouched and sends no second report, even with
// other options.
TEST_F(BootStartLayerTest, OtherStartTypesAndSecondCreatesLeaveTheUnitAlone) {
  auto layer = MakeLayer(TestOptions(units()));
  ASSERT_EQ(Create(layer, "DemandStarted", kServiceDemandStart), 0u);
  EXPECT_FALSE(fs::exists(units() / "DemandStarted.service"));
  EXPECT_TRUE(reports_.empty());

  ASSERT_EQ(Create(layer), 0u);
  const std::string first = ReadFile(unit());
  // The second create names another binary; the unit must not follow it.
  fs::rename(bin(), root_ / "moved");
  fs::create_directories(bin());
  auto options = TestOptions(units());
  options.program_data = "/elsewhere";
  auto second_layer = MakeLayer(options);
  EXPECT_EQ(Create(second_layer), kErrorServiceExists);
  EXPECT_EQ(ReadFile(unit()), first);
  EXPECT_EQ(reports_.size(), 1u);
}

TEST_F(BootStartLayerTest, AWriteFailureIsReportedAndTheServiceIsStillCreated) {
  // The unit folder does not exist, so writing fails and the report carries the path and the
  // system's error text.
  auto layer = MakeLayer(TestOptions(root_ / "no such folder"));
  EXPECT_EQ(Create(layer), 0u);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].result, Result::kFailed);
  const fs::path unit = root_ / "no such folder" / "KestruneService.service";
  EXPECT_NE(reports_[0].message.find("cannot write " + unit.string() + ": No such file or directory"),
            std::string::npos)
      << reports_[0].message;
  // The failed unit write does not undo CreateService: the service can still be opened.
  ServiceHandle service;
  ManagerHandle manager;
  ASSERT_EQ(layer.OpenSCManager(kScManagerConnect, manager), 0u);
  EXPECT_EQ(layer.OpenService(manager, kUnitName, kServiceQueryStatus, service), 0u);
}

TEST_F(BootStartLayerTest, RefusesAToolThatOthersCouldReplace) {
  struct Case {
    const char* name;
    fs::path path;
    unsigned mode;
  };
  // A group- or world-writable folder and a world-writable tool are each refused, and no unit is
  // written.
  const Case cases[] = {
      {"group-writable folder", bin(), 0775},
      {"world-writable folder", bin(), 0777},
      {"world-writable tool", bin() / kServiceToolName, 0757},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reports_.clear();
    const auto before = fs::status(c.path).permissions();
    fs::permissions(c.path, fs::perms(c.mode));
    auto layer = MakeLayer(TestOptions(units()));
    // Each row needs its own name because the services persist under root_. to_string prints the
    // octal modes in decimal, giving Svc509, Svc511 and Svc495.
    EXPECT_EQ(Create(layer, std::string("Svc") + std::to_string(c.mode)), 0u);
    fs::permissions(c.path, before);
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0].result, Result::kRefused);
    EXPECT_NE(reports_[0].message.find(c.path.string() + ": writable by group or others"),
              std::string::npos)
        << reports_[0].message;
    EXPECT_TRUE(fs::is_empty(units()));
  }
}

TEST_F(BootStartLayerTest, WithoutSystemdAsInitNothingIsWrittenAndThatIsSaidOnce) {
  auto options = TestOptions(units());
  options.require_systemd_as_root = true;
  // The host root lacks run/systemd/system, so systemd is not taken to be init.
  options.host_root = HostRoot(root_ / "host");  // no run/systemd/system
  auto layer = MakeLayer(options);
  EXPECT_EQ(Create(layer, "First"), 0u);
  EXPECT_EQ(Create(layer, "Second"), 0u);
  // Two creates give a single kUnavailable report, and no unit is written.
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].result, Result::kUnavailable);
  EXPECT_NE(reports_[0].message.find("Start at boot is not available here"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(units()));
}

// systemctl replaced by a script that logs its arguments and then behaves
// as the row says.
TEST_F(BootStartLayerTest, RunsSystemctlAndReportsItsOwnMessage) {
  // The script appends "$*" to a calls file, so the test can see which systemctl calls were made
  // and in what order: daemon-reload, then enable. In the "reload hangs" row the 30-second sleep
  // outlasts the 1500 ms limit and enable never runs. The stderr of a failed enable appears in the
  // report with its exit code.
  struct Case {
    const char* name;
    const char* behaviour;
    Result result;
    const char* message;
    const char* calls;
  };
  const Case cases[] = {
      {"enabled", "exit 0", Result::kInstalled, "written and enabled",
       "daemon-reload\nenable KestruneService.service\n"},
      {"enable fails",
       "[ \"$1\" = enable ] && { echo 'Failed to enable unit: Access denied' >&2; exit 1; }\n"
       "exit 0",
       Result::kFailed,
       "systemctl enable KestruneService.service failed (exit code 1): Failed to enable unit: "
       "Access denied",
       "daemon-reload\nenable KestruneService.service\n"},
      {"reload hangs", "exec sleep 30", Result::kFailed,
       "systemctl daemon-reload did not finish within 1500 ms", "daemon-reload\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reports_.clear();
    const fs::path calls = root_ / (std::string(c.name) + ".calls");
    const fs::path systemctl = root_ / "bin" / c.name;
    WriteExecutable(systemctl,
                    "#!/bin/sh\necho \"$*\" >> '" + calls.string() + "'\n" + c.behaviour + "\n");
    auto options = TestOptions(units());
    options.systemctl = systemctl;
    // Long enough for the script to log its call on a busy machine.
    options.systemctl_time_limit = std::chrono::milliseconds(1500);
    auto layer = MakeLayer(options);
    // The unit and the layer folder are removed so each row creates the service and writes its
    // unit afresh, instead of hitting kErrorServiceExists.
    fs::remove(unit());
    fs::remove_all(root_ / "Kestrune");
    EXPECT_EQ(Create(layer), 0u);
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0].result, c.result);
    EXPECT_NE(reports_[0].message.find(c.message), std::string::npos) << reports_[0].message;
    EXPECT_EQ(ReadFile(calls), c.calls);
    // The unit file stays even when systemctl fails or times out.
    EXPECT_TRUE(fs::exists(unit())) << "the unit stays written";
  }
}

}  // namespace
}  // namespace kestrune::platform
