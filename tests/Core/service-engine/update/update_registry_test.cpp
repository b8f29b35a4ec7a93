/*
 * Tests how installed component versions and an update time are kept in and read from a registry
 * store rooted in a temporary folder. ReadInstalledVersions fills an InstalledVersions from the
 * base key and its components key. WriteInstalledVersion and WriteInstalledVersions write string
 * values under the components key, and WriteUpdatedAtNow stamps the base key from a clock. The
 * fixture captures the logger's output so that each test can check which ERROR lines were or were
 * not written.
 */
#include "Core/service-engine/update/update_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Core/platform/files/registry_store.h"
#include "Core/shared-utils/logger.h"
#include "tests/support/capture_log_sink.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace Kestrune {
namespace {

namespace fs = std::filesystem;
using kestrune::platform::RegistryHive;
using kestrune::update::ComponentName;

// Members start in declaration order, so temp_ exists before store_ is rooted at its path, and the
// sink is attached only after all members are built.
class UpdateRegistryTest : public ::testing::Test {
 protected:
  UpdateRegistryTest() { Logger::Instance().AttachSink(&sink_); }
  // Detaching before the members are destroyed keeps the shared logger from holding the address of
  // a destroyed sink.
  ~UpdateRegistryTest() override { Logger::Instance().DetachSink(&sink_); }

  std::vector<std::string> ErrorLines() const {
    std::vector<std::string> lines;
    for (const auto& entry : sink_.Entries()) {
      if (entry.level == LogLevel::ERROR) lines.push_back(entry.text);
    }
    return lines;
  }

  // Shows whether any call created the LocalMachine hive file, which calls that write nothing must
  // not do.
  bool HiveExists() const { return fs::exists(store_.HivePath(RegistryHive::LocalMachine)); }

  kestrune::testing::TempDir temp_;
  kestrune::testing::CaptureLogSink sink_;
  kestrune::platform::RegistryStore store_{temp_.path()};
};

TEST_F(UpdateRegistryTest, ReadsWhatIsRecordedAndSkipsWhatCannotBeAVersion) {
  InstalledVersions read;
  // A leftover value that the read must clear; the following Empty() check only passes if it did.
  read.updated_at = "stale";
  EXPECT_TRUE(ReadInstalledVersions(store_, read));  // nothing recorded yet
  EXPECT_TRUE(read.Empty());

  ASSERT_TRUE(store_.WriteString(RegistryHive::LocalMachine, kUpdateBaseKey, "UpdatedAt",
                                 "2024-03-05T07:08:09.045Z"));
  ASSERT_TRUE(store_.WriteString(RegistryHive::LocalMachine, kUpdateBaseKey, "Other", "kept"));
  // A base key that holds other values but no components key still reads as success, with no
  // versions.
  EXPECT_TRUE(ReadInstalledVersions(store_, read));  // base key without "Components"
  EXPECT_EQ(read.updated_at, "2024-03-05T07:08:09.045Z");
  EXPECT_TRUE(read.versions.empty());

  // A version made of UTF-8 multi-byte characters must come back byte for byte.
  const std::string umlauts = "1.0-\xC3\xA4\xC3\xB6\xC3\xBC";
  EXPECT_TRUE(WriteInstalledVersion(store_, kestrune::update::UI, umlauts));
  EXPECT_TRUE(WriteInstalledVersion(store_, kestrune::update::DESKTOP, ""));
  EXPECT_TRUE(WriteInstalledVersion(store_, kestrune::update::SERVICE, std::string(511, '9')));
  EXPECT_TRUE(WriteInstalledVersion(store_, kestrune::update::LHM, std::string(512, '9')));
  // A number stored where a version string is expected is skipped rather than read.
  ASSERT_TRUE(store_.WriteDword(RegistryHive::LocalMachine, kUpdateComponentsKey, "DLLS", 7));
  EXPECT_TRUE(ReadInstalledVersions(store_, read));
  EXPECT_EQ(read.versions.at(kestrune::update::UI), umlauts);
  EXPECT_EQ(read.versions.at(kestrune::update::DESKTOP), "");
  EXPECT_EQ(read.versions.at(kestrune::update::SERVICE).size(), 511u);
  EXPECT_FALSE(read.versions.contains(kestrune::update::LHM));   // over 511 units
  EXPECT_FALSE(read.versions.contains(kestrune::update::DLLS));  // a number
  EXPECT_EQ(read.versions.size(), 3u);

  // "UpdatedAt" of 128 units counts as absent.
  ASSERT_TRUE(store_.WriteString(RegistryHive::LocalMachine, kUpdateBaseKey, "UpdatedAt",
                                 std::string(128, 'x')));
  EXPECT_TRUE(ReadInstalledVersions(store_, read));
  EXPECT_EQ(read.updated_at, "");
  // Skipped or oversized values are passed over silently, with no error logged.
  EXPECT_TRUE(ErrorLines().empty());
}

TEST_F(UpdateRegistryTest, WritesNothingForNothingAndStampsTheClocksTime) {
  EXPECT_TRUE(WriteInstalledVersions(store_, {}));
  // An unspecified component name is refused, and neither call creates the hive or logs anything.
  EXPECT_FALSE(WriteInstalledVersion(store_, kestrune::update::COMPONENT_NAME_UNSPECIFIED, "1"));
  EXPECT_FALSE(HiveExists());
  EXPECT_TRUE(sink_.Entries().empty());

  // The unknown component 42 is skipped without failing the batch, so only two values are written,
  // as the last check confirms.
  EXPECT_TRUE(WriteInstalledVersions(store_, {{kestrune::update::UI, "1.1.0"},
                                              {static_cast<ComponentName>(42), "9"},
                                              {kestrune::update::UPDATER, "2.0.0"}}));
  kestrune::testing::FakeClock clock;
  // The test expects this instant to read back as "2024-03-05T07:08:09.045Z", with the
  // milliseconds kept.
  clock.SetWall(std::chrono::system_clock::time_point(std::chrono::milliseconds(1709622489045)));
  EXPECT_TRUE(WriteUpdatedAtNow(store_, clock));

  InstalledVersions read;
  EXPECT_TRUE(ReadInstalledVersions(store_, read));
  EXPECT_EQ(read.updated_at, "2024-03-05T07:08:09.045Z");
  EXPECT_EQ(read.versions.size(), 2u);
  EXPECT_EQ(read.versions.at(kestrune::update::UPDATER), "2.0.0");
  EXPECT_EQ(store_.ReadKeyValues(RegistryHive::LocalMachine, kUpdateComponentsKey).values.size(),
            2u);
}

TEST_F(UpdateRegistryTest, AFolderWhereTheHiveFileShouldBeFailsEveryCallWithItsLine) {
  // A folder standing where the hive file should be makes every open fail.
  fs::create_directories(store_.HivePath(RegistryHive::LocalMachine));
  kestrune::testing::FakeClock clock;
  InstalledVersions read;
  EXPECT_FALSE(ReadInstalledVersions(store_, read));
  EXPECT_FALSE(WriteInstalledVersion(store_, kestrune::update::UI, "1"));
  EXPECT_FALSE(WriteInstalledVersions(store_, {{kestrune::update::UI, "1"}}));
  EXPECT_FALSE(WriteUpdatedAtNow(store_, clock));
  // The read logs a failure to open the registry, while each of the three writes logs a failure to
  // open the key.
  EXPECT_EQ(ErrorLines(), (std::vector<std::string>{
                              "Failed to open Kestrune registry: 21",
                              "Failed to open Kestrune registry key: 21",
                              "Failed to open Kestrune registry key: 21",
                              "Failed to open Kestrune registry key: 21",
                          }));
}

TEST_F(UpdateRegistryTest, AFailedValueWriteIsLoggedWithItsName) {
  ASSERT_TRUE(WriteInstalledVersion(store_, kestrune::update::UI, "1.0.0"));
  // The hive still reads, but no writer can take its lock.
  const fs::path hive = store_.HivePath(RegistryHive::LocalMachine);
  // The lock sits beside the hive, with ".lock" added to its name.
  const fs::path lock = hive.string() + ".lock";
  fs::remove(lock);
  // With a folder in place of the lock file, reads still work but no write can take the lock.
  fs::create_directories(lock);
  EXPECT_FALSE(WriteInstalledVersion(store_, kestrune::update::UI, "1.1.0"));
  EXPECT_FALSE(WriteInstalledVersions(store_, {{kestrune::update::UI, "1.1.0"},
                                               {kestrune::update::DESKTOP, "1.1.0"}}));
  // The map's order is unspecified; each entry is tried once.
  std::vector<std::string> lines = ErrorLines();
  // Sorting makes the check independent of map order: one UI line comes from the single write, and
  // the batch logs both of its entries, so it does not stop at its first failure.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Failed to write registry value 'Desktop' (21).",
                       "Failed to write registry value 'UI' (21).",
                       "Failed to write registry value 'UI' (21).",
                   }));
}

}  // namespace
}  // namespace Kestrune
