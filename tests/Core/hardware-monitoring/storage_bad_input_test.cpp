// Bad input from the host, through the real storage builder: a smartctl
// that misbehaves, a broken mount table line and an unreadable block stat
// each cost only what they touch.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/hardware-monitoring/disk_info_builder.h"
#include "Core/hardware-monitoring/hardware_monitor_impl.h"
#include "Core/hardware-monitoring/storage_state.h"
#include "tests/Core/hardware-monitoring/storage_monitor_options.h"
#include "tests/fakes/fake_companion_setup.h"
#include "tests/fakes/host_tree_copy.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace kestrune::hardware {
namespace {

namespace fs = std::filesystem;
using kestrune::testing::HostTreeCopy;
using std::chrono::milliseconds;
using std::chrono::seconds;
constexpr std::uint64_t kGib = 1ull << 30;

// The storage-desktop tree (C: nvme0n1p2, D: sdc2, E: LVM on the NVMe
// disk, G: a USB stick, H: sda1, I: md RAID) with fixed sizes, built
// through HardwareMonitor::Impl as the service does.
class StorageBadInputTest : public ::testing::Test {
 protected:
  void SetUp() override { clock_.SetAutoAdvance(true); }

  std::map<std::string, DiskInfo> Build(StorageState& state) {
    const HardwareMonitor::Impl impl(testing::StorageOnlyOptions(host_.Root(), clock_, state));
    std::map<std::string, DiskInfo> by_letter;
    for (DiskInfo& record : GetDiskInfoFromMonitor(&impl)) by_letter[record.drive_letter] = std::move(record);
    return by_letter;
  }

  StorageState::Seams Seams(bool smartctl) {
    StorageState::Seams seams;
    seams.volumes = &volumes_;
    seams.clock = &clock_;
    seams.enable_smartctl = [smartctl] { return smartctl; };
    return seams;
  }

  HostTreeCopy host_{"storage-desktop"};
  platform::VolumeTable volumes_{host_.Root(), [](const fs::path&) {
                                   return std::optional<platform::VolumeSpace>(
                                       platform::VolumeSpace{100 * kGib, 40 * kGib});
                                 }};
  kestrune::testing::FakeClock clock_;
};

// The real runner over the fake smartctl in the program folder: C:'s disk
// (nvme0) answers garbage or hangs, H:'s (sda) answers the corpus's SSD.
TEST_F(StorageBadInputTest, AMisbehavingSmartctlCostsOnlyItsOwnDrive) {
  for (const char* behaviour : {"text {garbage", "hang"}) {
    SCOPED_TRACE(behaviour);
    const bool hang = std::string(behaviour) == "hang";
    // Every run, not only the hung one, must start and answer within the
    // deadline, which a busy machine can make a sanitized fake miss: the
    // garbage case needs none, the hung one one that stays well short of
    // the other runs' worst case.
    const milliseconds deadline = hang ? milliseconds(8000) : milliseconds(60000);
    const kestrune::testing::TempDir folder("kestrune-storage-smartctl");
    const fs::path program = folder.path() / "smartctl";
    kestrune::testing::InstallFakeSmartctl(
        program, {{"--scan --json", "file " + kestrune::testing::FixturePath("smartctl/scan.json").string()},
                  {"-a -j /dev/sda",
                   "file " + kestrune::testing::FixturePath("smartctl/sata_ssd_device_statistics.json").string()},
                  {"-a -j /dev/nvme0", behaviour}});
    StorageState::Seams seams = Seams(true);
    seams.smart_reader = [&] {
      SmartReader::Seams reader;
      reader.program_folder = folder.path();
      reader.system_path = "/nonexistent/kestrune/smartctl";
      reader.deadline = deadline;
      reader.clock = &clock_;
      reader.resolve_drive = [this](std::string_view drive) { return ResolveDriveDisk(drive, volumes_); };
      return std::make_unique<SmartReader>(reader);
    };
    StorageState state(seams);

    const auto start = std::chrono::steady_clock::now();
    auto build = std::async(std::launch::async, [&] { return Build(state); });
    if (hang) {
      // While the build waits in the hung run, a baseline reset (what
      // ResetDiskPerformanceBaselines does on the process-wide state) does
      // not wait for it.
      const bool in_hang = kestrune::testing::Eventually(
          [&] {
            for (const auto& run : kestrune::testing::ReadFakeSmartctlRuns(program)) {
              if (run.args == std::vector<std::string>{"-a", "-j", "/dev/nvme0"}) return true;
            }
            return false;
          },
          seconds(60));
      const auto reset_start = std::chrono::steady_clock::now();
      state.ResetBaselines();
      const auto reset_took = std::chrono::steady_clock::now() - reset_start;
      EXPECT_TRUE(in_hang);
      EXPECT_LT(reset_took, milliseconds(100));
    }
    const auto disks = build.get();
    const auto took = std::chrono::steady_clock::now() - start;

    std::vector<std::string> letters;
    for (const auto& [letter, record] : disks) letters.push_back(letter);
    EXPECT_EQ(letters, (std::vector<std::string>{"C:", "D:", "E:", "G:", "H:", "I:"}));
    for (const char* letter : {"C:", "E:"}) {  // both on the NVMe disk
      const DiskInfo& record = disks.at(letter);
      EXPECT_EQ(record.smart_status, "Unknown") << letter;
      EXPECT_NE(record.data_source, 5) << letter;
      EXPECT_EQ(record.temperature_celsius, 0) << letter;
      EXPECT_TRUE(record.smart_attributes.empty()) << letter;
      EXPECT_EQ(record.model, "Samsung SSD 970 EVO Plus 1TB") << letter;  // the probe's identity stays
      EXPECT_EQ(record.total_gb, 100) << letter;
    }
    EXPECT_EQ(disks.at("H:").smart_status, "Good");
    EXPECT_EQ(disks.at("H:").data_source, 5);

    // The hung runs were killed at their deadline and reaped: one per
    // letter on the NVMe disk, since a hung node is not asked again within
    // a call.
    EXPECT_TRUE(kestrune::testing::ProcessesRunning(program).empty());
    EXPECT_TRUE(kestrune::testing::UnreapedChildren().empty());
    int nvme_runs = 0;
    for (const auto& run : kestrune::testing::ReadFakeSmartctlRuns(program)) {
      nvme_runs += run.args == std::vector<std::string>{"-a", "-j", "/dev/nvme0"} ? 1 : 0;
    }
    EXPECT_EQ(nvme_runs, 2);
    if (hang) {
      EXPECT_GE(took, 2 * deadline);
      // Two deadlines plus some forty short runs of a sanitized program on
      // a busy machine; far less than a run left to hang.
      EXPECT_LT(took, 2 * deadline + seconds(40));
    }
  }
}

TEST_F(StorageBadInputTest, AMalformedMountinfoLineLeavesTheOtherVolumesListed) {
  const std::string mountinfo = kestrune::testing::ReadFile(host_.Root().Path("/proc/self/mountinfo"));
  host_.Write("/proc/self/mountinfo",
              "41 26 8:33 / /x rw shared:20\n"                           // no " - "
              "42 26 ../../class/block/sdc1 / /z rw - ext4 none rw\n"       // not M:m
              "43 26 8:33 / relative rw - ext4 /dev/sdc1 rw\n" + mountinfo);
  StorageState state(Seams(false));
  const auto disks = Build(state);
  std::map<std::string, std::string> devices;
  for (const auto& [letter, record] : disks) devices[letter] = record.model;
  EXPECT_EQ(devices, (std::map<std::string, std::string>{{"C:", "Samsung SSD 970 EVO Plus 1TB"},
                                                          {"D:", disks.at("D:").model},
                                                          {"E:", "Samsung SSD 970 EVO Plus 1TB"},
                                                          {"G:", "SanDisk Ultra Fit"},
                                                          {"H:", "Samsung SSD 860 EVO 500GB"},
                                                          {"I:", "Unknown"}}));
  EXPECT_EQ(disks.at("D:").serial_number, "Z1E0ABCD");
}

// The block counters come from each device's stat file: H:'s (sda1) is a
// folder, so H: keeps zero rates while the others show theirs.
TEST_F(StorageBadInputTest, AnUnreadableStatFileLeavesOnlyThatVolumeAtZero) {
  const std::vector<std::string> devices = {"nvme0n1p2", "sdc2", "dm-1", "sdb1", "md0"};
  const auto write_stats = [&](int written_sectors) {
    for (const std::string& device : devices) {
      host_.Write("/sys/class/block/" + device + "/stat",
                  "1 0 8 0 2 0 " + std::to_string(written_sectors) + " 0 0 4 4 0 0 0 0 0 0\n");
    }
  };
  clock_.SetAutoAdvance(false);  // every sample of a build at one instant
  host_.Remove("/sys/class/block/sda1/stat");
  fs::create_directory(host_.Root().Path("/sys/class/block/sda1/stat"));
  write_stats(16);
  StorageState state(Seams(false));
  Build(state);  // the baselines

  clock_.Advance(seconds(1));
  write_stats(16 + 2 * 2048);  // 2 MiB written in a second
  const auto disks = Build(state);
  ASSERT_EQ(disks.size(), 6u);
  for (const auto& [letter, record] : disks) {
    if (letter == "H:") {
      EXPECT_EQ(record.write_speed_mbps, 0.0);
      EXPECT_EQ(record.read_speed_mbps, 0.0);
      EXPECT_EQ(record.write_iops, 0u);
    } else {
      EXPECT_DOUBLE_EQ(record.write_speed_mbps, 2.0) << letter;
    }
  }
}

}  // namespace
}  // namespace kestrune::hardware
