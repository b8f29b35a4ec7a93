// The SMART worker of the running service: its first collection, five
// minutes after the start, stores one row per volume C: to F: from a
// smartctl in the program folder (a fake answering with a failing drive).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Core/platform/storage/volume_table.h"
#include "tests/e2e/bin_folder_copy.h"
#include "tests/e2e/host_probes.h"
#include "tests/e2e/service_runner.h"
#include "tests/fakes/fake_companion_setup.h"

namespace kestrune::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Waits for the SMART worker's first collection and checks its stored rows against the volumes
// this machine's volume table lists from C: to F:.
TEST(StorageSlowE2eTest, FirstSmartCollectionStoresARowPerVolume) {
  if (RootDiskName().empty()) GTEST_SKIP() << "\"/\" is not on a block device here";
  std::vector<std::string> letters;
  for (const auto& volume : kestrune::platform::VolumeTable().AllVolumes()) {
    // Volumes of drive type 5 are left out of the expected letters.
    if (volume.letter >= 'C' && volume.letter <= 'F' && volume.drive_type != 5) {
      letters.push_back(volume.DriveText());
    }
  }

  const BinFolderCopy folder;
  // The fake answers the scan with the scan fixture and every other call with the failing drive's
  // record and exit status 24, so every volume gets that one record.
  kestrune::testing::InstallFakeSmartctl(
      folder.Bin() / "smartctl",
      {{"--scan --json", "file " + kestrune::testing::FixturePath("smartctl/scan.json").string()},
       {"*", "file " + kestrune::testing::FixturePath("smartctl/sata_hdd_failing.json").string() + " exit 24"}});
  ServiceRunnerOptions options;
  options.bin_dir = folder.Bin();
  ServiceRunner runner(options);
  const pid_t pid = runner.StartForeground();
  // The expected count is the number of letters, e.g. C:, D: and E: give "Successfully stored 3
  // disk records"; 420 s leaves two minutes past the five-minute start.
  const std::string stored = "[SMART] Successfully stored " + std::to_string(letters.size()) + " disk records";
  ASSERT_TRUE(runner.WaitForLog("service_main", stored, seconds(420))) << runner.ReadLog("service_main");

  const fs::path db = runner.Product() / "database" / "kestrune.db";
  // The queue writes the rows a moment after the worker hands them over.
  std::vector<std::vector<std::string>> rows;
  const auto deadline = std::chrono::steady_clock::now() + seconds(30);
  // Polls every 200 ms until there are at least as many rows as letters; after 30 s the last rows
  // are compared anyway.
  do {
    rows = QueryDatabase(db, "SELECT drive_letter FROM smart_data ORDER BY drive_letter");
    if (rows.size() >= letters.size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (std::chrono::steady_clock::now() < deadline);
  std::vector<std::string> stored_letters;
  for (const auto& row : rows) stored_letters.push_back(row.at(0));
  // The rows come sorted by drive letter, while the expected letters keep the volume table's
  // order.
  EXPECT_EQ(stored_letters, letters);

  const auto c = QueryDatabase(db,
                               "SELECT device_model, serial_number, health_status, health_percentage, "
                               "temperature_celsius, power_on_hours, power_cycles, reallocated_sectors, "
                               "pending_sectors FROM smart_data WHERE drive_letter = 'C:'");
  ASSERT_EQ(c.size(), 1u);
  // The C: row carries the failing fixture's figures, stored as health "Bad" at 0 percent.
  EXPECT_EQ(c[0], (std::vector<std::string>{"ST2000DM001-1CH164", "Z1E0TESTFAIL", "Bad", "0", "41", "48417",
                                            "2210", "3912", "1848"}));

  EXPECT_EQ(runner.Sc({"stop", ServiceRunner::kServiceName}).exit_code, 0);
  EXPECT_EQ(ServiceRunner::WaitForExit(pid, seconds(30)), 0);
}

}  // namespace
}  // namespace kestrune::e2e
