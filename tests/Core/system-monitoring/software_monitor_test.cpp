// The software monitor's life cycle and its scan of the installed programs.
#include "Core/system-monitoring/software_monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/platform/trust/dpkg_installed_software_source.h"
#include "Core/shared-utils/logger.h"
#include "Core/system-monitoring/system_monitor_thread_safe.h"
#include "tests/Core/system-monitoring/software_monitor_test_env.h"
#include "tests/fakes/host_tree_copy.h"

namespace {

using Kestrune::SystemMonitoring::SoftwareInfo;
using Kestrune::SystemMonitoring::SoftwareMonitor;
using Kestrune::SystemMonitoring::SystemMonitorThreadSafe;
using kestrune::platform::DwordValue;
using kestrune::platform::RegistryHive;
using kestrune::platform::StringValue;
using kestrune::platform::UninstallEntry;
using kestrune::platform::UninstallValue;
using kestrune::testing::MonitorRig;
using kestrune::testing::ProgramEntry;
using kestrune::testing::SensorsLog;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The native uninstall root; the error test makes the current user's branch of it throw.
constexpr std::string_view kNativeRoot = kestrune::platform::kNativeUninstallRoot;
// The WOW64 uninstall root under the local machine, which the scan table fills to show one program
// present under both roots.
constexpr std::string_view kWowRoot = kestrune::platform::kWow64UninstallRoot;

// Each test gets a fresh rig of fakes and a sensors log that captures only while the fixture
// lives, so expected log lists start empty.
class SoftwareMonitorTest : public ::testing::Test {
 protected:
  MonitorRig rig_;
  SensorsLog log_;
};

TEST_F(SoftwareMonitorTest, ConstructorNamesWhetherChangesCanBeSaved) {
  // This writer has no database, yet the first monitor still logs db_wrapper=valid: the line
  // reflects the writer pointer given to the monitor, not whether that writer holds a database.
  SystemMonitorThreadSafe writer(nullptr);
  SoftwareMonitor with_writer(&writer, rig_.Services());
  SoftwareMonitor without(nullptr, rig_.Services());
  EXPECT_THAT(log_.Texts(), ElementsAre(
                                "[SOFTWARE_MONITOR] Constructor called, db_wrapper=valid",
                                "[SOFTWARE_MONITOR] Constructor called, db_wrapper=NULL"));
}

TEST_F(SoftwareMonitorTest, ChecksOnlyWhileMonitoring) {
  rig_.SetPrograms({ProgramEntry("a", "alpha", "1.0")});
  SoftwareMonitor monitor(nullptr, rig_.Services());
  // Before StartMonitoring, a check does no scan and returns an empty list.
  EXPECT_TRUE(monitor.CheckForChanges().empty());
  EXPECT_THAT(log_.Texts(),
              Contains("[SOFTWARE_MONITOR] CheckForChanges called but monitoring is disabled"));

  // Starting also initializes, so the explicit Initialize after it only logs that it is skipping.
  monitor.StartMonitoring();
  EXPECT_TRUE(monitor.IsInitialized());
  EXPECT_TRUE(monitor.IsMonitoring());
  monitor.Initialize();
  EXPECT_THAT(log_.Texts(), Contains("[SOFTWARE_MONITOR] Already initialized, skipping"));

  // A due check with nothing changed scans and says what it found.
  log_.Clear();
  // Six fake minutes make the next check due; the rig's clock moves only when a test advances it.
  rig_.clock.Advance(std::chrono::minutes(6));
  EXPECT_TRUE(monitor.CheckForChanges().empty());
  EXPECT_THAT(log_.Texts(), ElementsAre("[SOFTWARE_MONITOR] Scanning registry for changes...",
                                        "[SOFTWARE_MONITOR] Current scan found 1 programs",
                                        "[SOFTWARE_MONITOR] Detecting changes...",
                                        "[SOFTWARE_MONITOR] Detected 0 changes"));

  monitor.StopMonitoring();
  EXPECT_FALSE(monitor.IsMonitoring());
  // After stopping, checks return empty again without scanning.
  EXPECT_TRUE(monitor.CheckForChanges().empty());
}

// name|version|publisher|size_bytes|uninstall_string|registry_key's last part
std::string DescribeScanned(const SoftwareInfo& p) {
  // When the key has no backslash, rfind gives npos and npos + 1 wraps to 0, so the whole key is
  // kept; either way the expected strings end in the bare key name.
  return p.name + "|" + p.version + "|" + p.publisher + "|" + std::to_string(p.size_bytes) + "|" +
         p.uninstall_string + "|" + p.registry_key.substr(p.registry_key.rfind('\\') + 1);
}

// Builds an entry holding only the given values, unlike ProgramEntry, which always adds a name, a
// version and a publisher.
UninstallEntry NamedOnly(const std::string& key, std::vector<UninstallValue> values) {
  return UninstallEntry{key, std::move(values)};
}

TEST_F(SoftwareMonitorTest, ScanListsFiltersSortsAndReadsValuesByTheirLimits) {
  const std::string text1023(1023, 'n');
  const std::string text1024(1024, 'u');
  const std::string ms = "Microsoft Corporation";
  // The Dword's data is five bytes long rather than four; the sizes case expects it to read as 0
  // bytes.
  UninstallEntry five_byte_size = ProgramEntry("odd-size", "Odd Size", "1", "P");
  five_byte_size.values.push_back(UninstallValue{"EstimatedSize", UninstallValue::Type::Dword,
                                                 std::string(5, '\1')});
  // 3 KiB gives the 3072 bytes expected below, even though this entry's uninstall command is read
  // as empty.
  UninstallEntry long_uninstall = ProgramEntry("long-un", "Long Uninstall", "2", "P", 3);
  long_uninstall.values.push_back(StringValue("UninstallString", text1024));
  UninstallEntry short_uninstall = ProgramEntry("short-un", "Short Uninstall", "2", "P");
  short_uninstall.values.push_back(StringValue("UninstallString", "remove me"));

  // When DisplayName is missing, is a Dword or is 1024 bytes long, the key name is used as the
  // name, while a 1023-byte name is read whole. The KB filter applies to that key name too, so
  // "KB5034441" is dropped and the lowercase key is kept. "Windows Tools" is dropped only when its
  // publisher is exactly "Microsoft Corporation": another maker, or a trailing space, keeps it.
  const struct {
    const char* label;
    std::vector<UninstallEntry> machine;
    std::vector<UninstallEntry> wow64;
    std::vector<std::string> expected;
  } cases[] = {
      {"display name missing, a Dword, over the limit; 1023 bytes read",
       {NamedOnly("k-missing", {StringValue("DisplayVersion", "1")}),
        NamedOnly("k-dword", {DwordValue("DisplayName", 7)}),
        NamedOnly("k-long", {StringValue("DisplayName", text1024)}),
        NamedOnly("k-1023", {StringValue("DisplayName", text1023)})},
       {},
       {"k-dword|||0||k-dword", "k-long|||0||k-long", "k-missing|1||0||k-missing",
        text1023 + "|||0||k-1023"}},
      {"KB and Update for are skipped, case-sensitively",
       {NamedOnly("KB5034441", {}), ProgramEntry("upd", "Update for Windows", "1"),
        NamedOnly("kb5034441", {})},
       {},
       {"kb5034441|||0||kb5034441"}},
      {"the publisher rules",
       {ProgramEntry("v", "Visual Tools", "1", ms), ProgramEntry("w", "Windows Tools", "1", ms),
        ProgramEntry("p", "Paint Tools", "1", ms),
        ProgramEntry("w2", "Windows Tools", "2", "Other Maker"),
        ProgramEntry("w3", "Windows Tools", "3", ms + " ")},
       {},
       {"Paint Tools|1|" + ms + "|0||p", "Visual Tools|1|" + ms + "|0||v",
        "Windows Tools|2|Other Maker|0||w2", "Windows Tools|3|" + ms + " |0||w3"}},
      {"hotfixes and security updates are dropped whatever the publisher",
       {ProgramEntry("h", "Some Hotfix 1", "1"), ProgramEntry("s", "A Security Update", "1", ms),
        ProgramEntry("k", "Kept", "1")},
       {},
       {"Kept|1|Maker <m@example.org>|0||k"}},
      {"one program under both roots is listed once; 10.0 sorts before 9.0",
       {ProgramEntry("t9", "Tool", "9.0", "P"), ProgramEntry("t", "Tool", "10.0", "P")},
       {ProgramEntry("t", "Tool", "10.0", "P")},
       {"Tool|10.0|P|0||t", "Tool|9.0|P|0||t9"}},
      {"sizes",
       {ProgramEntry("s1", "S1", "1", "P", 2048), ProgramEntry("s2", "S2", "1", "P", 0xFFFFFFFFu),
        ProgramEntry("s3", "S3", "1", "P"), five_byte_size},
       {},
       {"Odd Size|1|P|0||odd-size", "S1|1|P|2097152||s1", "S2|1|P|4398046510080||s2",
        "S3|1|P|0||s3"}},
      {"an uninstall command over the limit reads empty, the rest normally",
       {long_uninstall, short_uninstall},
       {},
       {"Long Uninstall|2|P|3072||long-un", "Short Uninstall|2|P|0|remove me|short-un"}},
  };
  // Results are sorted by name and then by version as text, so "10.0" comes before "9.0". A key
  // found under both roots is listed once. EstimatedSize is KiB times 1024: 2048 gives 2097152,
  // and 0xFFFFFFFF gives 4398046510080 without wrapping at 32 bits.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MonitorRig rig;
    rig.SetPrograms(c.machine);
    // SetPrograms fills only the machine's native root. The WOW64 root is set here, and no user
    // root is set at all.
    rig.source->SetEntries(RegistryHive::LocalMachine, kWowRoot, c.wow64);
    SoftwareMonitor monitor(nullptr, rig.Services());
    // Cleared after construction so that only lines logged by the scan itself are checked.
    log_.Clear();
    std::vector<std::string> got;
    // ScanRegistry is called directly and needs neither StartMonitoring nor a due time.
    for (const SoftwareInfo& program : monitor.ScanRegistry()) {
      got.push_back(DescribeScanned(program));
    }
    EXPECT_THAT(got, ElementsAreArray(c.expected));
    // Without a user root nothing is logged.
    EXPECT_TRUE(log_.Texts().empty());
  }
}

TEST_F(SoftwareMonitorTest, ScanErrorLogsAndReturnsWhatWasReadSoFar) {
  const struct {
    std::exception_ptr error;
    const char* line;
  } cases[] = {
      {std::make_exception_ptr(std::runtime_error("boom")),
       "[SOFTWARE_MONITOR] ERROR in ScanRegistry(): boom"},
      {std::make_exception_ptr(42), "[SOFTWARE_MONITOR] UNKNOWN ERROR in ScanRegistry()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    MonitorRig rig;
    // Unsorted, with a duplicate and a dropped program: returned as read.
    rig.SetPrograms({ProgramEntry("z", "Zeta", "1"), ProgramEntry("z", "Zeta", "1"),
                     ProgramEntry("h", "Hotfix", "1")});
    // The machine root is read before this user root throws, and its entries come back without the
    // usual de-duplication, filtering or sorting.
    rig.source->SetThrows(RegistryHive::CurrentUser, kNativeRoot, c.error);
    SoftwareMonitor monitor(nullptr, rig.Services());
    log_.Clear();
    std::vector<std::string> names;
    for (const SoftwareInfo& program : monitor.ScanRegistry()) names.push_back(program.name);
    EXPECT_THAT(names, ElementsAre("Zeta", "Zeta", "Hotfix"));
    // A std::exception gives an ERROR line ending in its what() text, and anything else (here a
    // thrown int) gives the UNKNOWN ERROR line. Either way there is exactly one ERROR line.
    EXPECT_THAT(log_.Texts(LogLevel::ERROR), ElementsAre(c.line));
  }
}

TEST_F(SoftwareMonitorTest, ScanOfTheDpkgTreeListsAMultiarchPairOnceAndTheLargestSize) {
  // Copies a prepared dpkg tree so that the real dpkg source parses files instead of the fake's
  // scripted entries.
  kestrune::testing::HostTreeCopy tree("dpkg-software");
  Kestrune::SystemMonitoring::SoftwareMonitorServices services = rig_.Services();
  // Only the source is replaced; the clock and the other services still come from the rig.
  services.source = std::make_shared<kestrune::platform::DpkgInstalledSoftwareSource>(tree.Root());
  SoftwareMonitor monitor(nullptr, services);
  const std::vector<SoftwareInfo> programs = monitor.ScanRegistry();

  int libpair = 0;
  std::uint64_t halfconf_size = 0;
  for (const SoftwareInfo& program : programs) {
    if (program.name == "libpair") ++libpair;
    if (program.name == "halfconf") halfconf_size = program.size_bytes;
  }
  // The package installed for two architectures yields a single entry.
  EXPECT_EQ(libpair, 1);
  // Installed-Size is in KiB: 4294967295 × 1024 = 4398046510080, which needs 64 bits.
  EXPECT_EQ(halfconf_size, 4398046510080u);  // Installed-Size 4294967295
}

}  // namespace
