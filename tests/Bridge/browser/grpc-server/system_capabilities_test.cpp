/*
 * Tests ProbeSystemCapabilities, which fills a SystemCapabilities flag set from a
 * CapabilityProbeSources bundle. The bundle holds an elevation probe, a function giving the
 * executable directory, a registry store, a service-running query and a system smartctl path. The
 * table test replaces each source with a fake rooted in temporary directories, so each case
 * changes one input and checks all seven flags. Further tests use the production sources with two
 * overrides, pin the struct layout the flags are printed in, and check that AnyPathExists treats
 * only not-found style errors as absence.
 */
#include "Bridge/browser/grpc-server/system_capabilities.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <type_traits>

#include "tests/support/fake_elevation_probe.h"
#include "tests/support/temp_dir.h"

namespace kestrune::service {
namespace {

namespace fs = std::filesystem;
using kestrune::testing::FakeElevationProbe;
using kestrune::testing::TempDir;
using kestrune::testing::WriteFile;

constexpr auto kHklm = platform::RegistryHive::LocalMachine;

// Expected values, in the same order as the first six SystemCapabilities fields. dcm is checked on
// its own.
struct Flags {
  bool admin, lhm, smartmon, cdi, adv, r0;
};

TEST(SystemCapabilitiesTest, ProbeTable) {
  struct Case {
    const char* name;
    bool elevated;
    bool lhm_ready;
    // Runs before probing, to place files beside the fake executable or values in the registry.
    std::function<void(const fs::path& exe_dir, platform::RegistryStore& store)> arrange;
    const char* pawnio_state;  // "missing", "stopped" or "running"
    Flags expected;
  };
  const auto nothing = [](const fs::path&, platform::RegistryStore&) {};
  // Every case except the last two reports the service as missing.
  const char* none_running = "missing";
  const Case cases[] = {
      {"bare machine, not elevated", false, false, nothing, none_running,
       {false, false, false, false, false, false}},
      {"elevated with a ready companion", true, true, nothing, none_running,
       {true, true, false, false, false, false}},
      {"only smartctl.exe beside the executable", false, false,
       [](const fs::path& dir, platform::RegistryStore&) { WriteFile(dir / "smartctl.exe", "x"); },
       none_running, {false, false, true, false, false, false}},
      {"a folder named smartctl64.exe counts", false, false,
       [](const fs::path& dir, platform::RegistryStore&) { fs::create_directories(dir / "smartctl64.exe"); },
       none_running, {false, false, true, false, false, false}},
      {"plain smartctl beside the executable", false, false,
       [](const fs::path& dir, platform::RegistryStore&) { WriteFile(dir / "smartctl", "x"); },
       none_running, {false, false, true, false, false, false}},
      {"a SMART library file", false, false,
       [](const fs::path& dir, platform::RegistryStore&) { WriteFile(dir / "libcdi.dll", "x"); },
       none_running, {false, false, false, true, false, false}},
      {"advanced sensors as text 1", false, false,
       [](const fs::path&, platform::RegistryStore& store) {
         // The string "1" does not set adv. Only a nonzero DWORD does, as the next two cases show.
         ASSERT_TRUE(store.WriteString(kHklm, "SOFTWARE\\Kestrune", "EnableAdvancedSensors", "1"));
       },
       none_running, {false, false, false, false, false, false}},
      {"advanced sensors as DWORD 0", false, false,
       [](const fs::path&, platform::RegistryStore& store) {
         ASSERT_TRUE(store.WriteDword(kHklm, "SOFTWARE\\Kestrune", "EnableAdvancedSensors", 0));
       },
       none_running, {false, false, false, false, false, false}},
      {"advanced sensors as DWORD 5", false, false,
       [](const fs::path&, platform::RegistryStore& store) {
         // The lower-case key path still matches, so the key lookup ignores case. Any nonzero
         // DWORD, here 5, sets adv.
         ASSERT_TRUE(store.WriteDword(kHklm, "software\\kestrune", "EnableAdvancedSensors", 5));
       },
       none_running, {false, false, false, false, true, false}},
      {"PawnIO stopped", false, false, nothing, "stopped", {false, false, false, false, false, false}},
      {"PawnIO running", false, false, nothing, "running", {false, false, false, false, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir exe_dir;
    TempDir data_root;
    // A fresh store under its own data root for each case, so registry values cannot leak from one
    // case into the next.
    platform::RegistryStore store(data_root.path() / "Kestrune");
    // Runs after the store is opened and before the sources are built. Because a folder named like
    // the tool counts, smartmon depends only on the path existing.
    c.arrange(exe_dir.path(), store);
    FakeElevationProbe elevation(c.elevated);

    CapabilityProbeSources sources;
    sources.elevation = &elevation;
    // The lambdas capture exe_dir and pawnio_state by reference. Both live until the end of the
    // loop body, after the probe has returned.
    sources.executable_directory = [&] { return exe_dir.path().string(); };
    sources.registry = &store;
    const std::string pawnio_state = c.pawnio_state;
    sources.service_running = [&](const std::string& service) {
      // Only that exact service name in the running state reports true. Stopped and missing both
      // give false.
      return service == "PawnIO" && pawnio_state == "running";
    };
    // A path that does not exist, so a smartctl installed on the test machine cannot set smartmon.
    sources.system_smartctl = exe_dir.path() / "no-such-smartctl";

    // lhm_ready is passed in rather than probed, and the cases expect lhmAvailable to equal it.
    const SystemCapabilities caps = ProbeSystemCapabilities(c.lhm_ready, sources);
    EXPECT_EQ(caps.adminRights, c.expected.admin);
    EXPECT_EQ(caps.lhmAvailable, c.expected.lhm);
    EXPECT_EQ(caps.smartmonAvailable, c.expected.smartmon);
    EXPECT_EQ(caps.cdiAvailable, c.expected.cdi);
    EXPECT_EQ(caps.adv, c.expected.adv);
    EXPECT_EQ(caps.r0, c.expected.r0);
    // No source in the table sets dcm.
    EXPECT_FALSE(caps.dcm);
  }
}

TEST(SystemCapabilitiesTest, DistributionSmartctlAndPlaceholderServiceQuery) {
  TempDir dir;
  WriteFile(dir / "sbin" / "smartctl", "x");
  // Starts from the real sources and overrides only the directory and the smartctl path.
  // Elevation, registry and the service query stay the production ones.
  CapabilityProbeSources sources = SystemCapabilityProbeSources();
  sources.executable_directory = [&] { return (dir.path() / "bin").string(); };
  // The bin directory holds no smartctl, so smartmon can come only from this system path.
  sources.system_smartctl = dir / "sbin" / "smartctl";
  const SystemCapabilities caps = ProbeSystemCapabilities(false, sources);
  EXPECT_TRUE(caps.smartmonAvailable);
  // No service manager answers yet: the sensor driver counts as absent.
  EXPECT_FALSE(caps.r0);
  EXPECT_FALSE(GetExecutableDirectory().empty());
}

TEST(SystemCapabilitiesTest, FieldOrderIsThePrintedOrder) {
  // Seven flags, one byte each, in the document's order.
  static_assert(std::is_standard_layout_v<SystemCapabilities>);
  // Seven one-byte bools with no padding. Adding, removing or reordering a field breaks these
  // asserts.
  static_assert(sizeof(SystemCapabilities) == 7);
  static_assert(offsetof(SystemCapabilities, adminRights) == 0);
  static_assert(offsetof(SystemCapabilities, lhmAvailable) == 1);
  static_assert(offsetof(SystemCapabilities, smartmonAvailable) == 2);
  static_assert(offsetof(SystemCapabilities, cdiAvailable) == 3);
  static_assert(offsetof(SystemCapabilities, adv) == 4);
  static_assert(offsetof(SystemCapabilities, r0) == 5);
  static_assert(offsetof(SystemCapabilities, dcm) == 6);
}

TEST(SystemCapabilitiesTest, AbsentMeansNotFoundOtherErrorsThrow) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  // Two links pointing at each other, so resolving either one fails with ELOOP.
  fs::create_symlink(dir / "loop-a", dir / "loop-b");
  fs::create_symlink(dir / "loop-b", dir / "loop-a");
  const std::string missing = (dir / "missing").string();                  // ENOENT
  const std::string under_file = (dir / "file" / "child").string();        // ENOTDIR
  // One 300-character name component is longer than the usual 255-byte limit.
  const std::string too_long = dir.path().string() + "/" + std::string(300, 'a');  // ENAMETOOLONG
  const std::string loop = (dir / "loop-a").string();                      // ELOOP

  // Not found, a path through a regular file and an over-long name all count as absent instead of
  // throwing.
  EXPECT_FALSE(AnyPathExists({missing, under_file, too_long}));
  // One existing path is enough, even when a missing one comes before it.
  EXPECT_TRUE(AnyPathExists({missing, (dir / "file").string()}));
  // An empty list gives false.
  EXPECT_FALSE(AnyPathExists({}));
  try {
    // A missing path ahead of the loop does not hide the error from the looping link.
    AnyPathExists({missing, loop});
    FAIL() << "a symlink loop must not count as absent";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code().value(), ELOOP);
    // Besides the ELOOP code, the message must contain "exists".
    EXPECT_NE(std::string(e.what()).find("exists"), std::string::npos);
  }
}

}  // namespace
}  // namespace kestrune::service
