/*
 * Exercises the storage list builder on copied host trees, with fixed volume sizes, zero counters,
 * identities from the physical-drive probe, companion sensor readings and SMART data from a
 * smartctl runner faked in-process. The fixture wires those seams into StorageState. Build makes a
 * monitor implementation, takes GetDiskInfoFromMonitor's records and keys them by drive letter.
 * Free-standing tests then cover the SMART and companion merge rules, the counter-to-rate
 * arithmetic and the probe's identity reading, including its limit of ten disks.
 */
#include "Core/hardware-monitoring/disk_info_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Core/hardware-monitoring/hardware_monitor_impl.h"
#include "Core/hardware-monitoring/storage_state.h"
#include "Core/platform/storage/block_device.h"
#include "Core/platform/storage/linux_drive_query_source.h"
#include "LHMService/smart/physical_drive_probe.h"
#include "tests/Core/hardware-monitoring/companion_monitor.h"
#include "tests/Core/hardware-monitoring/fake_lhm_wrapper.h"
#include "tests/Core/hardware-monitoring/storage_monitor_options.h"
#include "tests/fakes/host_tree_copy.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace kestrune::hardware::testing {
namespace {

using kestrune::testing::HostTreeCopy;
using std::chrono::seconds;
constexpr std::uint64_t kGib = 1ull << 30;

std::string Corpus(const std::string& name) {
  return kestrune::testing::ReadFile(kestrune::testing::FixturePath("smartctl/" + name));
}

// The storage-desktop tree with exact sizes, counters that never change,
// and a smartctl stand-in (no process) that answers each device from a
// map; every run is counted.
class DiskInfoBuilderTest : public ::testing::Test {
 protected:
  // Only the scan and the first NVMe disk have answers, so every other smartctl run fails; later
  // tests rely on that.
  void SetUp() override {
    clock_.SetAutoAdvance(true);
    answers_["--scan --json"] = Corpus("scan.json");
    answers_["-a -j /dev/nvme0"] = Corpus("nvme_with_message.json");
  }

  StorageState::Seams Seams() {
    StorageState::Seams seams;
    seams.volumes = &volumes_;
    seams.clock = &clock_;
    // Every volume reports the same default counters, so performance figures stay constant between
    // builds.
    seams.counters = [](const platform::Volume&) { return std::optional<DiskPerformance>(DiskPerformance{}); };
    // Read on each call, so a test can switch SMART off after the seams are made.
    seams.enable_smartctl = [this] { return smartctl_enabled_.load(); };
    // Counts each reader the state creates, which shows whether SMART was set up at all.
    seams.smart_reader = [this] {
      ++readers_made_;
      SmartReader::Seams reader;
      reader.program_folder = "/nonexistent";
      reader.system_path = "/usr/bin/env";  // any root-owned file passes the trust check
      reader.clock = &clock_;
      reader.resolve_drive = [this](std::string_view drive) { return ResolveDriveDisk(drive, volumes_); };
      // argv[0] is the program, so the key is the remaining arguments joined by single spaces,
      // such as "-a -j /dev/nvme0". An unknown key gives exit code 1, no output and one more
      // failed run.
      reader.runner = [this](const std::filesystem::path&, const std::vector<std::string>& argv,
                             const std::vector<std::string>&, const platform::CapturedRunLimits&) {
        std::string key;
        for (std::size_t i = 1; i < argv.size(); ++i) key += (i > 1 ? " " : "") + argv[i];
        ++runs_;
        platform::CapturedRunResult result;
        const auto answer = answers_.find(key);
        result.exit_code = answer == answers_.end() ? 1 : 0;
        if (answer == answers_.end()) ++failed_runs_;
        if (answer != answers_.end()) result.output = answer->second;
        return result;
      };
      return std::make_unique<SmartReader>(reader);
    };
    return seams;
  }

  // With no impl given, a fresh one is built from the fixture's options and destroyed on return.
  // Records are keyed by drive letter, so a repeated letter keeps only its last record.
  std::map<std::string, DiskInfo> Build(StorageState& state, HardwareMonitor::Impl* impl = nullptr) {
    std::unique_ptr<HardwareMonitor::Impl> own;
    if (impl == nullptr) {
      own = std::make_unique<HardwareMonitor::Impl>(Options(state));
      impl = own.get();
    }
    std::map<std::string, DiskInfo> by_letter;
    for (DiskInfo& record : GetDiskInfoFromMonitor(impl)) by_letter[record.drive_letter] = std::move(record);
    return by_letter;
  }

  HardwareMonitorOptions Options(StorageState& state) { return StorageOnlyOptions(host_.Root(), clock_, state); }

  HostTreeCopy host_{"storage-desktop"};
  // Root is 100 GiB with 25.6 GiB free, and /mnt/x is 0.9 GiB, under one whole GiB. Any other
  // mount gets 10 GiB with 5 GiB free.
  std::map<std::string, platform::VolumeSpace> sizes_ = {
      {"/", {100 * kGib, 25 * kGib + 6 * kGib / 10}},
      {"/mnt/x", {9 * kGib / 10, kGib / 2}},
  };
  platform::VolumeTable volumes_{host_.Root(), [this](const std::filesystem::path& mount) {
                                   const auto size = sizes_.find(mount.string());
                                   return size == sizes_.end() ? std::optional<platform::VolumeSpace>(
                                                                     platform::VolumeSpace{10 * kGib, 5 * kGib})
                                                               : std::optional<platform::VolumeSpace>(size->second);
                                 }};
  kestrune::testing::FakeClock clock_;
  std::map<std::string, std::string> answers_;
  std::atomic<int> runs_{0};
  std::atomic<int> failed_runs_{0};
  std::atomic<int> readers_made_{0};
  std::atomic<bool> smartctl_enabled_{true};
};

TEST_F(DiskInfoBuilderTest, ListsVolumesWithSizesIdentityAndClass) {
  // Switched off before StorageState is built, so no SMART reader is ever made.
  smartctl_enabled_ = false;
  StorageState state(Seams());
  const auto disks = Build(state);

  std::vector<std::string> letters;
  for (const auto& [letter, record] : disks) letters.push_back(letter);
  // F: is the optical drive: not listed.
  EXPECT_EQ(letters, (std::vector<std::string>{"C:", "D:", "E:", "G:", "H:", "I:"}));

  const DiskInfo& c = disks.at("C:");
  // Free space is whole GiB rounded down, 25.6 to 25. The expected used figure and percent match
  // the whole figures, 100 − 25 = 75, rather than the 74.4 GiB actually in use.
  EXPECT_EQ(c.total_gb, 100);
  EXPECT_EQ(c.free_gb, 25);
  EXPECT_EQ(c.used_gb, 75);
  EXPECT_DOUBLE_EQ(c.usage_percent, 75.0);
  EXPECT_EQ(c.device_type, "NVMe");
  EXPECT_EQ(c.interface_type, "NVMe");
  EXPECT_EQ(c.model, "Samsung SSD 970 EVO Plus 1TB");
  EXPECT_EQ(c.serial_number, "S4EWNX0N123456");
  EXPECT_EQ(c.firmware_version, "2B2QEXM7");
  EXPECT_TRUE(c.supports_trim);
  EXPECT_EQ(c.temperature_warning_threshold, 70);
  EXPECT_EQ(c.smart_status, "Unknown");  // SMART switched off
  EXPECT_EQ(c.thermal_state, "Normal");

  // E: (LVM on dm-crypt on the NVMe disk) carries the same identity.
  EXPECT_EQ(disks.at("E:").serial_number, c.serial_number);

  const DiskInfo& h = disks.at("H:");  // /mnt/x, 0.9 GiB
  // 0.9 GiB rounds down to a total of 0, and usage stays 0 instead of dividing by that zero.
  EXPECT_EQ(h.total_gb, 0);
  EXPECT_EQ(h.used_gb, 0);
  EXPECT_EQ(h.usage_percent, 0.0);
  EXPECT_EQ(h.device_type, "SSD");
  EXPECT_EQ(h.model, "Samsung SSD 860 EVO 500GB");
  EXPECT_EQ(h.serial_number, "S3Z2NB0K123456A");

  EXPECT_EQ(disks.at("D:").device_type, "HDD");
  EXPECT_EQ(disks.at("D:").serial_number, "Z1E0ABCD");
  EXPECT_EQ(disks.at("G:").device_type, "External");
  EXPECT_EQ(disks.at("G:").interface_type, "USB");
  EXPECT_EQ(disks.at("G:").model, "SanDisk Ultra Fit");
  EXPECT_EQ(disks.at("G:").max_queue_depth, 1u);

  const DiskInfo& i = disks.at("I:");  // md RAID over two disks: no probe entry
  EXPECT_EQ(i.device_type, "HDD");
  EXPECT_EQ(i.model, "Unknown");
  EXPECT_EQ(i.serial_number, "Unknown");
  EXPECT_EQ(i.interface_type, "Unknown");
  // ENABLE_SMARTCTL off: no SMART reader is made at all.
  EXPECT_EQ(readers_made_, 0);
  EXPECT_EQ(runs_, 0);
}

TEST_F(DiskInfoBuilderTest, CompanionReadingsGoToTheFirstVolumeOfTheDrive) {
  smartctl_enabled_ = false;
  StorageState state(Seams());
  FakeLHMState companion;
  const std::string nvme = "Samsung SSD 970 EVO Plus 1TB";
  // Three temperatures on one drive give 45 current, 38 minimum and 45 maximum. 2.5 written
  // becomes 2 data units and 2.5 GiB in bytes, and 321.7 hours becomes 321.
  companion.reply.storage = {{"Temperature", "/nvme/0/t/0", nvme, "Temperature", 41, 0, 0},
                             {"Temperature 2", "/nvme/0/t/1", nvme, "Temperature", 38, 0, 0},
                             {"Temperature 3", "/nvme/0/t/2", nvme, "Temperature", 45, 0, 0},
                             {"Available Spare", "/nvme/0/l/0", nvme, "Level", 99, 0, 0},
                             {"Data Written", "/nvme/0/d/1", nvme, "Data", 2.5, 0, 0},
                             {"Power On Hours", "/nvme/0/ts", nvme, "TimeSpan", 321.7, 0, 0}};
  // The helper waits for the companion client and runs one sensor cycle, so these readings are in
  // place before GetDiskInfo.
  auto monitor = StartMonitorWithCompanion(Options(state), companion);

  std::map<std::string, DiskInfo> disks;
  for (DiskInfo& record : monitor->GetDiskInfo()) disks[record.drive_letter] = std::move(record);
  const DiskInfo& c = disks.at("C:");
  EXPECT_EQ(c.temperature_celsius, 45);
  EXPECT_EQ(c.min_temperature, 38);
  EXPECT_EQ(c.max_temperature, 45);
  EXPECT_EQ(c.available_spare_percent, 99);
  EXPECT_EQ(c.data_units_written, 2u);
  EXPECT_EQ(c.total_bytes_written, 5u * kGib / 2);
  EXPECT_EQ(c.power_on_hours, 321u);
  // data_source 1 marks companion data; the SMART tests below expect 5.
  EXPECT_EQ(c.data_source, 1);
  EXPECT_EQ(disks.at("E:").temperature_celsius, 0);  // same drive, higher letter
  EXPECT_EQ(disks.at("E:").data_source, 0);
}

TEST_F(DiskInfoBuilderTest, SmartRefreshesAtMostOncePerMinute) {
  // smartctl stays enabled here, so the first build runs the scan and the per-drive queries.
  StorageState state(Seams());
  const auto first = Build(state);
  const DiskInfo& c = first.at("C:");
  EXPECT_EQ(c.smart_status, "Good");
  EXPECT_EQ(c.data_source, 5);
  EXPECT_EQ(c.serial_number, "S4EWNX0TESTNVME");  // smartctl's text replaces the probe's
  EXPECT_EQ(c.temperature_celsius, 38);
  EXPECT_EQ(c.percentage_used, 2);
  EXPECT_EQ(first.at("E:").smart_status, "Good");  // asked for both volumes of the drive
  EXPECT_EQ(first.at("D:").smart_status, "Unknown");
  EXPECT_EQ(first.at("D:").data_source, 0);
  const int after_first = runs_;
  EXPECT_GT(after_first, 1);

  // From here fake time moves only through Advance, so the minute boundary is exact: at 30 s the
  // cache answers, and at 60 s SMART refreshes.
  clock_.SetAutoAdvance(false);
  clock_.Advance(seconds(30));
  EXPECT_EQ(Build(state).at("C:").smart_status, "Good");  // from the cache
  EXPECT_EQ(runs_, after_first);
  clock_.Advance(seconds(30));
  Build(state);
  EXPECT_GT(runs_, after_first);
}

TEST_F(DiskInfoBuilderTest, ADriveSmartctlReadsNothingOfIsAskedAgainOnlyOnceTheDrivesChange) {
  StorageState state(Seams());
  Build(state);
  ASSERT_GT(failed_runs_, 0);  // the drives without an answer were tried

  // The next refresh asks the readable drive alone; the figures stay.
  clock_.SetAutoAdvance(false);
  // Sixty seconds on, the next build is a refresh.
  clock_.Advance(seconds(60));
  int runs_before = runs_;
  int failed_before = failed_runs_;
  auto disks = Build(state);
  EXPECT_GT(runs_, runs_before);
  // No new failed runs: drives that answered nothing are skipped while the drive list is
  // unchanged, and both volumes of the readable drive keep Good.
  EXPECT_EQ(failed_runs_, failed_before);
  EXPECT_EQ(disks.at("C:").smart_status, "Good");
  EXPECT_EQ(disks.at("E:").smart_status, "Good");
  EXPECT_EQ(disks.at("D:").smart_status, "Unknown");

  // A drive list that changed (the stick is gone): every drive is asked
  // again at the next refresh.
  std::string mountinfo = kestrune::testing::ReadFile(host_.Root().Path("/proc/self/mountinfo"));
  // Finds the stick's mountinfo line by its mount id 37, parent id 26 and device 8:17.
  const std::size_t stick = mountinfo.find("37 26 8:17");
  ASSERT_NE(stick, std::string::npos);
  // Erases from the line's start through its newline, so the other mounts stay intact.
  mountinfo.erase(stick, mountinfo.find('\n', stick) + 1 - stick);
  host_.Write("/proc/self/mountinfo", mountinfo);
  clock_.Advance(seconds(60));
  failed_before = failed_runs_;
  disks = Build(state);
  // New failed runs show the unreadable drives were asked again once the list changed.
  EXPECT_GT(failed_runs_, failed_before);
  EXPECT_EQ(disks.at("C:").smart_status, "Good");
  EXPECT_EQ(disks.at("D:").smart_status, "Unknown");
}

TEST_F(DiskInfoBuilderTest, AThrowingSmartStepStillReturnsTheList) {
  // A document the mapping throws on, and output that is no JSON at all.
  for (const char* answer : {R"({"smartctl":{"exit_status":0},"model_name":{"not":"text"}})", "{garbage"}) {
    SCOPED_TRACE(answer);
    answers_["-a -j /dev/nvme0"] = answer;
    // A fresh state for each answer, so no SMART cache carries over from the previous one.
    StorageState state(Seams());
    const auto disks = Build(state);
    EXPECT_EQ(disks.size(), 6u);
    EXPECT_EQ(disks.at("C:").smart_status, "Unknown");
    EXPECT_EQ(disks.at("C:").model, "Samsung SSD 970 EVO Plus 1TB");  // the probe's identity stays
  }
}

// Every listed volume's "Kestrune" folder loses its left-over benchmark
// files; a volume whose folder is a link loses nothing.
TEST_F(DiskInfoBuilderTest, CleanupRemovesBenchmarkFilesOnEveryVolumeButThroughNoLink) {
  StorageState state(Seams());
  // C: is the root volume, so its folder is Kestrune at the host root.
  const std::filesystem::path c = host_.Root().Root() / "Kestrune";
  std::filesystem::create_directories(c);
  kestrune::testing::WriteFile(c / "Kestrune_bench_1.tmp", "x");
  kestrune::testing::WriteFile(c / "other.tmp", "x");
  const std::filesystem::path target = host_.Root().Root() / "target";
  std::filesystem::create_directories(target);
  kestrune::testing::WriteFile(target / "Kestrune_bench_2.tmp", "x");
  const std::filesystem::path d = host_.Root().Root() / "srv/data";  // D:
  std::filesystem::create_directories(d);
  // D:'s Kestrune folder is a symlink into target, so the bench file in target must survive.
  std::filesystem::create_symlink(target, d / "Kestrune");

  // Only files named like Kestrune_bench_ go; other.tmp in the same folder stays.
  state.CleanupBenchmarkTempFiles();
  EXPECT_FALSE(std::filesystem::exists(c / "Kestrune_bench_1.tmp"));
  EXPECT_TRUE(std::filesystem::exists(c / "other.tmp"));
  EXPECT_TRUE(std::filesystem::exists(target / "Kestrune_bench_2.tmp"));
}

TEST_F(DiskInfoBuilderTest, BaselineResetDoesNotWaitForABuildHeldBySmartctl) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> held{false};
  StorageState::Seams seams = Seams();
  const auto make_reader = seams.smart_reader;
  // Wraps the fixture's factory so the build blocks inside SMART reader creation until released,
  // setting held once it gets there.
  seams.smart_reader = [&, make_reader] {
    std::unique_ptr<SmartReader> reader = make_reader();
    held = true;
    released.wait();  // as if smartctl hung inside the build
    return reader;
  };
  StorageState state(seams);
  // The build runs on its own thread, and the loop below waits up to 10 s for it to reach the held
  // point.
  auto build = std::async(std::launch::async, [&] { return Build(state); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!held && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto start = std::chrono::steady_clock::now();
  state.ResetBaselines();
  const auto took = std::chrono::steady_clock::now() - start;
  release.set_value();  // before any check, so a failure cannot leave the build held
  EXPECT_TRUE(held);
  // Under 100 ms shows ResetBaselines does not wait on anything the held build holds.
  EXPECT_LT(took, std::chrono::milliseconds(100));
  // After release, the build still finishes with all six volumes.
  EXPECT_EQ(build.get().size(), 6u);
}

TEST(MergeSmartDataTest, HealthAndThermalRules) {
  struct Case {
    const char* name;
    double temperature;
    bool nvme;
    bool passed;
    std::uint8_t critical_warning;
    std::uint8_t used;
    const char* status;
    const char* thermal;
    bool throttling;
    double shown;
  };
  // 150 °C is shown as 130. 60 gives Warning, and 70 and 80 give Throttled and Critical, both with
  // throttling. A failed check or a nonzero critical warning gives Critical, and 95 percent used
  // on a passing NVMe drive gives Warning.
  const Case cases[] = {
      {"hot", 150, false, true, 0, 0, "Good", "Critical", true, 130},
      {"sixty", 60, false, true, 0, 0, "Good", "Warning", false, 60},
      {"seventy", 70, false, true, 0, 0, "Good", "Throttled", true, 70},
      {"eighty", 80, false, true, 0, 0, "Good", "Critical", true, 80},
      {"failed", 40, false, false, 0, 0, "Critical", "Normal", false, 40},
      {"worn nvme", 40, true, true, 0, 95, "Warning", "Normal", false, 40},
      {"worn failed nvme", 40, true, false, 0, 95, "Critical", "Normal", false, 40},
      {"ninety used", 40, true, false, 0, 90, "Critical", "Normal", false, 40},
      {"critical warning", 40, true, true, 2, 0, "Critical", "Normal", false, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmartDriveInfo smart;
    smart.smart_available = true;
    smart.smart_passed = c.passed;
    smart.is_nvme = c.nvme;
    smart.critical_warning = c.critical_warning;
    smart.percentage_used = c.used;
    smart.temperature_current = c.temperature;
    DiskInfo record;
    MergeSmartData(record, smart);
    EXPECT_EQ(record.smart_status, c.status);
    EXPECT_EQ(record.thermal_state, c.thermal);
    EXPECT_EQ(record.thermal_throttling_active, c.throttling);
    EXPECT_EQ(record.temperature_celsius, c.shown);
    // Every merge here marks the record as SMART-sourced, whatever the health result.
    EXPECT_EQ(record.data_source, 5);
  }
}

TEST(MergeSmartDataTest, CompanionTemperaturesStayWithoutASmartOne) {
  DiskInfo record;
  // After three companion readings the record's current and maximum are 45 and its minimum is 38.
  for (double t : {41.0, 38.0, 45.0}) {
    MergeCompanionStorageSensor(record, {"Temperature", "", "Drive", "Temperature", t, 0, 0});
  }
  record.power_on_hours = 500;
  SmartDriveInfo cold;
  MergeSmartData(record, cold);  // temperature 0: the companion figures stay
  EXPECT_EQ(record.temperature_celsius, 45);
  EXPECT_EQ(record.min_temperature, 38);
  EXPECT_EQ(record.power_on_hours, 0u);  // replaced, zero included
  // A default SmartDriveInfo leaves the status Unknown.
  EXPECT_EQ(record.smart_status, "Unknown");

  SmartDriveInfo warm;
  warm.temperature_current = 44;
  warm.temperature_lifetime_min = 20;
  warm.temperature_lifetime_max = 61;
  // A nonzero SMART temperature replaces current, minimum and maximum, the last two with the
  // lifetime values.
  MergeSmartData(record, warm);
  EXPECT_EQ(record.temperature_celsius, 44);
  EXPECT_EQ(record.min_temperature, 20);
  EXPECT_EQ(record.max_temperature, 61);
  EXPECT_EQ(record.thermal_state, "Normal");
}

TEST(DiskPerformanceTest, RatesBetweenTwoSamples) {
  VolumePerformanceSample previous;
  previous.valid = true;
  DiskPerformance now;
  now.bytes_read = 104857600;
  now.read_count = 300;
  now.read_time = 3000000;
  now.idle_time = 15000000;
  now.queue_depth = 2;
  DiskInfo record;
  // 100 MiB, 300 reads, 0.3 s of read time and 1.5 s idle, in 100 ns units, over a 2000 ms window
  // give 50 MB/s, 150 IOPS, 1 ms per read and 25% active.
  ApplyPerformanceDelta(previous, now, previous.sampled_at + std::chrono::milliseconds(2000), record);
  EXPECT_DOUBLE_EQ(record.read_speed_mbps, 50.0);
  EXPECT_EQ(record.read_iops, 150u);
  EXPECT_DOUBLE_EQ(record.active_time_percent, 25.0);
  EXPECT_DOUBLE_EQ(record.read_latency_ms, 1.0);
  EXPECT_EQ(record.queue_length, 2u);
  EXPECT_EQ(record.write_iops, 0u);
  EXPECT_EQ(record.write_latency_ms, 0.0);

  now.idle_time = 30000000;  // more idle than the window
  ApplyPerformanceDelta(previous, now, previous.sampled_at + std::chrono::milliseconds(2000), record);
  // Active time is clamped at 0 rather than going negative.
  EXPECT_EQ(record.active_time_percent, 0.0);

  DiskInfo same_millisecond;
  // A window under one millisecond yields no rates.
  ApplyPerformanceDelta(previous, now, previous.sampled_at + std::chrono::microseconds(400), same_millisecond);
  EXPECT_EQ(same_millisecond.read_speed_mbps, 0.0);

  platform::BlockStat stat;
  stat.read_sectors = 10;
  stat.write_sectors = 4;
  // Read I/Os past 32 bits wrap: 2^32 + 3 becomes 3.
  stat.read_ios = (1ull << 32) + 3;
  stat.read_ticks_ms = 7;
  stat.in_flight = 5;
  stat.io_ticks_ms = 400;
  // The second argument is elapsed milliseconds. Sectors × 512 give bytes and ms × 10000 give 100
  // ns units, so idle = (1000 − 400 busy ms) × 10000 = 6000000.
  const DiskPerformance counters = DiskPerformanceFromStat(stat, 1000);
  EXPECT_EQ(counters.bytes_read, 5120);
  EXPECT_EQ(counters.bytes_written, 2048);
  EXPECT_EQ(counters.read_count, 3u);
  EXPECT_EQ(counters.read_time, 70000);
  EXPECT_EQ(counters.queue_depth, 5u);
  EXPECT_EQ(counters.idle_time, 6000000);
}

// The stat line captured from a virtual machine's disk, read as the
// sampler reads it.
TEST(DiskPerformanceTest, CapturedStatGivesTheCounterFields) {
  HostTreeCopy host("ci-vm");
  // Reads vda's stat line from the copied ci-vm tree; an absent device such as sdz gives no value.
  const auto stat = platform::BlockDeviceReader(host.Root()).ReadDeviceStat("vda");
  ASSERT_TRUE(stat);
  const DiskPerformance counters = DiskPerformanceFromStat(*stat, 1000000);
  EXPECT_EQ(counters.bytes_read, 41104306ll * 512);
  EXPECT_EQ(counters.bytes_written, 803115152ll * 512);
  EXPECT_EQ(counters.read_time, 795759ll * 10000);
  EXPECT_EQ(counters.write_time, 2952785ll * 10000);
  EXPECT_EQ(counters.read_count, 742174u);
  EXPECT_EQ(counters.write_count, 542235u);
  EXPECT_EQ(counters.queue_depth, 0u);
  EXPECT_EQ(counters.idle_time, (1000000ll - 619260) * 10000);
  EXPECT_FALSE(platform::BlockDeviceReader(host.Root()).ReadDeviceStat("sdz"));
}

TEST(PhysicalDriveProbeTest, IdentityMatchesTheCompanionsModelOnEveryDisk) {
  // Three trees, of which eleven-disks shows the probe stopping at ten identities.
  for (const char* tree : {"storage-desktop", "ci-vm", "eleven-disks"}) {
    SCOPED_TRACE(tree);
    HostTreeCopy host(tree);
    platform::VolumeTable volumes(host.Root());
    platform::LinuxDriveQuerySource source(volumes, host.Root());
    const platform::PhysicalDisks disks(host.Root());
    PhysicalDriveProbe probe(source);
    const std::vector<DriveIdentity> identities = probe.ReadDriveIdentity();
    ASSERT_EQ(identities.size(), std::min<std::size_t>(disks.disks().size(), 10));  // disk 10 is never probed
    for (const DriveIdentity& identity : identities) {
      // The probe's model must equal what the platform layer reads for the same disk name.
      EXPECT_EQ(identity.model, platform::LinuxDriveModel(disks.NameOf(identity.disk_number), host.Root()));
    }
  }
  // The vendor field keeps its padding, and one space joins it to the model.
  EXPECT_EQ(ComposeDescriptorModel(std::string("VEND    "), std::string("Model 970")), "VEND     Model 970");
}

// A CI virtual machine: the virtio disk has no model, its serial is its
// own `serial` file, its bus reads as SATA and it rotates.
TEST(PhysicalDriveProbeTest, VirtioDiskOfAVirtualMachine) {
  HostTreeCopy host("ci-vm");
  platform::VolumeTable volumes(host.Root());
  platform::LinuxDriveQuerySource source(volumes, host.Root());
  PhysicalDriveProbe probe(source);
  const auto drives = probe.EnumeratePhysicalDrives();
  ASSERT_EQ(drives.size(), 1u);
  const PhysicalDriveInfo& c = drives.at("C:");
  EXPECT_EQ(c.model, "");
  EXPECT_EQ(c.serial_number, "CIVDA0000TEST01");
  EXPECT_EQ(c.bus_type, "SATA");
  EXPECT_FALSE(c.is_nvme);
  EXPECT_FALSE(c.is_ssd);
}

// Eleven disks: the eleventh (sdg, disk 10, behind M:) is never probed, so
// M: has a disk number but no drive; the others keep their identities.
TEST(PhysicalDriveProbeTest, DiskTenIsNotProbed) {
  HostTreeCopy host("eleven-disks");
  platform::VolumeTable volumes(host.Root());
  platform::LinuxDriveQuerySource source(volumes, host.Root());
  PhysicalDriveProbe probe(source);
  // The volume table still maps M: to disk 10, though that disk gets no drive entry.
  EXPECT_EQ(probe.MapDriveLettersToDisks().at("M:"), 10);
  const auto drives = probe.EnumeratePhysicalDrives();
  EXPECT_EQ(drives.size(), 10u);
  EXPECT_EQ(drives.count("M:"), 0u);
  const PhysicalDriveInfo& e = drives.at("E:");  // nvme10n1, disk 3
  EXPECT_EQ(e.serial_number, "S5GXNF0TEST010");
  EXPECT_EQ(e.bus_type, "NVMe");
  EXPECT_TRUE(e.is_ssd);
  const PhysicalDriveInfo& i = drives.at("I:");  // sdc
  EXPECT_EQ(i.model, "Samsung SSD 870");
  EXPECT_EQ(i.serial_number, "WD-TESTSERIAL02");
  EXPECT_EQ(i.firmware, "0A02");
  EXPECT_EQ(i.bus_type, "SATA");
  EXPECT_TRUE(i.is_ssd);
  EXPECT_FALSE(drives.at("L:").is_ssd);  // sdf rotates

  // The storage list still has M:, with the unknown drive's texts.
  kestrune::testing::FakeClock clock;
  // Every volume reports 4 GiB total and 1 GiB free, so M: shows 4 GB.
  platform::VolumeTable sized(host.Root(), [](const std::filesystem::path&) {
    return std::optional<platform::VolumeSpace>(platform::VolumeSpace{4 * kGib, kGib});
  });
  StorageState::Seams seams;
  seams.volumes = &sized;
  seams.clock = &clock;
  seams.enable_smartctl = [] { return false; };
  StorageState state(seams);
  // Records are taken straight from the impl, without Build's letter map, so their order is kept
  // and M: comes last.
  const HardwareMonitor::Impl impl(StorageOnlyOptions(host.Root(), clock, state));
  const std::vector<DiskInfo> records = GetDiskInfoFromMonitor(&impl);
  // All eleven volumes are listed, one more than the probed drives.
  ASSERT_EQ(records.size(), 11u);
  EXPECT_EQ(records.back().drive_letter, "M:");
  EXPECT_EQ(records.back().model, "Unknown");
  EXPECT_EQ(records.back().device_type, "HDD");
  EXPECT_EQ(records.back().total_gb, 4);
}

}  // namespace
}  // namespace kestrune::hardware::testing
