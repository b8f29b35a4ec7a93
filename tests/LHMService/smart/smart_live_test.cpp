// This machine's own drives, with the real smartctl. Each test skips,
// saying why, where the machine does not have what it checks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "Core/hardware-monitoring/disk_performance_counters.h"
#include "Core/platform/storage/linux_drive_query_source.h"
#include "Core/platform/storage/physical_disks.h"
#include "Core/platform/files/sysfs.h"
#include "Core/platform/storage/volume_table.h"
#include "LHMService/smart/physical_drive_probe.h"
#include "LHMService/smart/smart_reader.h"

namespace kestrune::hardware {
namespace {

// The disk behind "/", or a reason to skip.
struct RootDisk {
  platform::Volume volume;
  DriveDisk disk;
};

// Fills root when "C:" is the volume mounted at "/" and resolves to one physical disk with a
// number of 0 or more. Otherwise it sets why to the skip reason and returns false.
bool FindRootDisk(RootDisk& root, std::string& why) {
  const std::optional<platform::Volume> c = platform::SystemVolumeTable().Find("C:");
  if (!c || c->mount_path != "/") {
    why = "\"/\" is not on a block device here";
    return false;
  }
  root.volume = *c;
  // ResolveDriveDisk gives a negative number when the volume is not on exactly one disk.
  root.disk = ResolveDriveDisk("C:", platform::SystemVolumeTable());
  if (root.disk.number < 0) {
    why = "\"/\" is not on exactly one physical disk here";
    return false;
  }
  return true;
}

TEST(SmartLiveTest, RootVolumeMapsToItsDiskWithSysfsIdentity) {
  RootDisk root;
  std::string why;
  if (!FindRootDisk(root, why)) GTEST_SKIP() << why;
  // The drive text is accepted in lowercase and with a trailing backslash, and both give the same
  // disk number.
  EXPECT_EQ(GetDiskNumberForDrive("C:"), root.disk.number);
  EXPECT_EQ(GetDiskNumberForDrive("c:\\"), root.disk.number);

  const platform::HostRoot host;
  // The real query source over the host's sysfs tree, the same one the probe reads in production.
  platform::LinuxDriveQuerySource source(platform::SystemVolumeTable(), host);
  const auto drives = PhysicalDriveProbe(source).EnumeratePhysicalDrives();
  ASSERT_EQ(drives.count("C:"), 1u);
  const PhysicalDriveInfo& c = drives.at("C:");
  EXPECT_EQ(c.model, platform::LinuxDriveModel(root.disk.kernel_name, host));
  EXPECT_EQ(c.serial_number, source.SerialOf(root.disk.kernel_name));
  const std::string name = root.disk.kernel_name;
  const std::string path = platform::ResolveHostPath(host, "/sys/block/" + name).value_or("");
  // Expected bus: a kernel name starting "nvme" means NVMe, a sysfs path through "/usb" means USB,
  // and anything else means SATA.
  const char* bus = name.rfind("nvme", 0) == 0 ? "NVMe" : path.find("/usb") != std::string::npos ? "USB" : "SATA";
  EXPECT_EQ(c.bus_type, bus);
  const auto rotational = platform::ReadIntegerAttribute(host.Path("/sys/block/" + name + "/queue/rotational"));
  // Where the rotational flag cannot be read, is_ssd goes unchecked; a flag of 0 means solid
  // state.
  if (rotational) {
    EXPECT_EQ(c.is_ssd, *rotational == 0);
  }
}

TEST(SmartLiveTest, UnreadableRootDiskGivesADefaultRecordQuickly) {
  RootDisk root;
  std::string why;
  if (!FindRootDisk(root, why)) GTEST_SKIP() << why;
  // Only a virtio disk is taken here as one smartctl cannot read.
  if (root.disk.kernel_name.rfind("vd", 0) != 0) GTEST_SKIP() << "C: is not a virtio disk here";
  std::atomic<int> runs{0};
  SmartReader::Seams seams;
  // The runner seam wraps RunCaptured to count each smartctl start.
  seams.runner = [&runs](const std::filesystem::path& program, const std::vector<std::string>& argv,
                         const std::vector<std::string>& envp, const platform::CapturedRunLimits& limits) {
    ++runs;
    return platform::RunCaptured(program, argv, envp, limits);
  };
  SmartReader reader(seams);
  if (!reader.smartctl_available) GTEST_SKIP() << "smartctl is not installed: " << reader.last_error;
  // Reset after construction, so the start-up scan is left out of the count.
  runs = 0;
  const auto start = std::chrono::steady_clock::now();
  const SmartDriveInfo info = reader.GetSmartData("C:");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(info.device_name, "C:");
  EXPECT_FALSE(info.smart_available);
  EXPECT_TRUE(info.model_name.empty());
  // Seven runs, the whole fallback list, all within 5 s.
  EXPECT_EQ(runs.load(), 7);
}

TEST(SmartLiveTest, TwoSamplesOfTheRootVolumeGiveSaneRates) {
  RootDisk root;
  std::string why;
  if (!FindRootDisk(root, why)) GTEST_SKIP() << why;
  // The reset makes the first sample set the baseline only; the second measures over the
  // one-second sleep.
  ResetDiskPerformanceBaselines();
  DiskInfo first;
  ASSERT_TRUE(SampleVolumePerformance("C:", first));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  DiskInfo second;
  ASSERT_TRUE(SampleVolumePerformance("C:", second));
  EXPECT_GE(second.read_speed_mbps, 0.0);
  EXPECT_GE(second.write_speed_mbps, 0.0);
  EXPECT_GE(second.active_time_percent, 0.0);
  EXPECT_LE(second.active_time_percent, 100.0);
}

}  // namespace
}  // namespace kestrune::hardware
