// The four scheduled workers with their real bodies on a manual clock: the
// SMART collector over a real temporary database with a fake SMART reader
// and engine hand-over, the maintenance and daily roll-up calls, the
// software-monitor thread over a fake monitor, and their start and stop.
#include "Core/service-engine/scheduled_workers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "Core/database/db_operations_handler.h"
#include "Core/database/disk_smart_data.h"
#include "Core/platform/trust/dpkg_installed_software_source.h"
#include "Core/platform/storage/volume_table.h"
#include "tests/Core/database/database_test_env.h"
#include "tests/Core/service-engine/host_test_support.h"
#include "tests/fakes/fake_companion_setup.h"
#include "tests/fakes/host_tree_copy.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace kestrune::service {
namespace {

namespace fs = std::filesystem;
using Kestrune::Database::DbResult;
using Kestrune::Database::DiskSmartData;
using kestrune::testing::ClockStepper;
using kestrune::testing::FakeClock;
using kestrune::testing::ServiceMainLog;
using ::testing::ElementsAre;
using std::chrono::hours;
using std::chrono::seconds;

using SmartCall = std::tuple<std::string, int, int, int, int, int, int, int>;

// Builds a record whose seven counters are base+1 through base+7: reallocated, pending,
// uncorrectable, CRC, power-on hours, power cycles, temperature. Base 10 gives 11..17, which the
// SmartCall tuples and stored rows are checked against.
DiskSmartData Disk(const std::string& drive, int base) {
  DiskSmartData disk;
  disk.drive_letter = drive;
  disk.device_model = "Model " + drive;
  disk.serial_number = "S" + drive;
  disk.health_status = "Good";
  disk.health_percentage = 100;
  disk.reallocated_sectors = base + 1;
  disk.pending_sectors = base + 2;
  disk.uncorrectable_errors = base + 3;
  disk.crc_errors = base + 4;
  disk.power_on_hours = base + 5;
  disk.power_cycles = base + 6;
  disk.temperature_celsius = base + 7;
  return disk;
}

// One worker thread on a manual clock over a temporary database.
class WorkerTest : public ::testing::Test {
 protected:
  // ticking_queue goes to the database stack; MaintenanceTest passes false to hold the queue's own
  // clock still.
  explicit WorkerTest(bool ticking_queue = true) : stack_(ticking_queue) {}

  // Wires the services to this fixture. The build hook counts every call and uses build_ when set,
  // or returns no disks. The store hook uses store_ when set, or the real handler. The process
  // hook records each hand-over as a SmartCall.
  void SetUp() override {
    ASSERT_TRUE(stack_.OpenWithSchema());
    services_.clock = &clock_;
    services_.flags = &flags_;
    services_.database = [this]() -> Kestrune::Database::DbOperationsHandler& {
      return stack_.handler;
    };
    services_.build_smart_data = [this] {
      ++builds_;
      if (build_) return build_();
      return std::vector<DiskSmartData>{};
    };
    services_.store_smart_data = [this](const std::vector<DiskSmartData>& disks) {
      if (store_) return store_(disks);
      return stack_.handler.StoreSmartData(disks);
    };
    services_.process_smart_data = [this](const std::string& drive, std::int32_t a,
                                          std::int32_t b, std::int32_t c, std::int32_t d,
                                          std::int32_t e, std::int32_t f, std::int32_t g) {
      smart_calls_.emplace_back(drive, a, b, c, d, e, f, g);
    };
  }

  // A worker still running is stopped and joined before the drain, so the drain does not race its
  // database work.
  void TearDown() override {
    if (worker_.joinable()) StopAndJoin();
    // A queue held in its start delay must move on to shut down.
    if (!stack_.ticker) stack_.StartTicking();
    stack_.Drain();
  }

  // Starts body on worker_ and sets done_ when it returns. Building the ClockStepper then waits
  // until the worker is parked in its first wait, so every test step starts from a parked worker.
  void Run(std::function<void(const HostServices&)> body) {
    worker_ = std::thread([this, body] {
      body(services_);
      done_ = true;
    });
    stepper_.emplace(clock_);
  }

  // Sets the stop flag and gives the worker one second of clock time; it
  // must then end without more.
  void StopAndJoin() {
    flags_.stop = true;
    clock_.Advance(seconds(1));
    // This gives the worker ten real seconds to see the stop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done_ && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(done_.load()) << "the worker did not end within a second of the stop";
    // If the worker missed the stop, a 48-hour advance releases any longer wait so the join cannot
    // hang; the failure is already recorded above.
    if (!done_) clock_.Advance(hours(48));
    worker_.join();
  }

  Kestrune::Database::testing::DatabaseStack stack_;
  FakeClock clock_;
  ServiceFlags flags_;
  HostServices services_;
  ServiceMainLog log_;
  std::function<std::vector<DiskSmartData>()> build_;
  std::function<DbResult(const std::vector<DiskSmartData>&)> store_;
  // This is atomic because the worker thread increments it while the test thread reads it.
  std::atomic<int> builds_{0};
  // This is written on the worker thread. The test reads it only after a step has waited for the
  // worker to park again.
  std::vector<SmartCall> smart_calls_;
  std::thread worker_;
  std::atomic<bool> done_{false};
  std::optional<ClockStepper> stepper_;
};

// The collector waits 300 s before its first run: 299 steps give no build, and the 300th gives
// one. Both disks' counters are handed over in order and stored as rows. The second build comes
// 300 s later, at 600 s.
TEST_F(WorkerTest, SmartCollectsEveryFiveMinutesStoresAndHandsTheCountersOver) {
  build_ = [] { return std::vector<DiskSmartData>{Disk("C:", 10), Disk("Disk1", 20)}; };
  Run(RunSmartCollector);
  EXPECT_EQ(log_.Count("[SMART] Thread started, waiting for first collection..."), 1);
  stepper_->Step(seconds(299));
  EXPECT_EQ(builds_.load(), 0);
  stepper_->Step(seconds(1));
  EXPECT_EQ(builds_.load(), 1);

  EXPECT_THAT(smart_calls_, ElementsAre(SmartCall{"C:", 11, 12, 13, 14, 15, 16, 17},
                                        SmartCall{"Disk1", 21, 22, 23, 24, 25, 26, 27}));
  EXPECT_THAT(log_.Texts(LogLevel::INFO),
              ::testing::IsSupersetOf({"[SMART] Starting SMART data collection...",
                                       "[SMART] Collected data for 2 disks",
                                       "[SMART] Storing to database (safe mode)...",
                                       "[SMART] Successfully stored 2 disk records",
                                       "SMART data collected for 2 disks",
                                       "[SMART] Data sent to CHE for analysis"}));
  // The drain makes sure the queued store has been written before the rows are read.
  ASSERT_TRUE(stack_.Drain());
  Kestrune::Database::testing::ManagerConnection rows(stack_.db);
  EXPECT_EQ(rows.Query("SELECT drive_letter, reallocated_sectors, pending_sectors, "
                       "uncorrectable_errors, crc_errors, power_on_hours, power_cycles, "
                       "temperature_celsius FROM smart_data ORDER BY drive_letter"),
            (Kestrune::Database::testing::Rows{{"C:", "11", "12", "13", "14", "15", "16", "17"},
                                               {"Disk1", "21", "22", "23", "24", "25", "26", "27"}}));

  stepper_->Step(seconds(299));
  EXPECT_EQ(builds_.load(), 1);
  stepper_->Step(seconds(1));
  EXPECT_EQ(builds_.load(), 2);
}

TEST_F(WorkerTest, SmartRowsFromTheRealBuilderOverAFakeSmartctl) {
  // Volumes of the desktop fixture; the fake smartctl reads the disk
  // behind C: (and E:, a volume on the same NVMe disk) as the corpus's
  // healthy hard disk, and nothing else.
  const kestrune::testing::HostTreeCopy host("storage-desktop");
  kestrune::platform::VolumeTable volumes(host.Root());
  const kestrune::testing::TempDir folder("kestrune-smart-worker");
  kestrune::testing::InstallFakeSmartctl(
      folder.path() / "smartctl",
      {{"--scan --json", "file " + kestrune::testing::FixturePath("smartctl/scan.json").string()},
       {"-a -j /dev/nvme0", "file " + kestrune::testing::FixturePath("smartctl/sata_hdd_healthy.json").string()}});
  // Uses the real builder with a SmartReader whose program folder holds the fake smartctl and
  // whose system path does not exist. Drives are resolved through the fixture's volume table.
  build_ = [&] {
    return Kestrune::Database::BuildDiskSmartData(
        [] { return std::make_unique<kestrune::hardware::CdiSmartReader>(); },
        [&] {
          kestrune::hardware::SmartReader::Seams seams;
          seams.program_folder = folder.path();
          seams.system_path = "/nonexistent/kestrune/smartctl";
          // Runs of a sanitized fake on a busy machine; no run here hangs.
          seams.deadline = std::chrono::seconds(60);
          seams.resolve_drive = [&](std::string_view drive) {
            return kestrune::hardware::ResolveDriveDisk(drive, volumes);
          };
          return std::make_unique<kestrune::hardware::SmartReader>(seams);
        },
        true);
  };
  Run(RunSmartCollector);
  stepper_->Step(seconds(300));
  ASSERT_EQ(builds_.load(), 1);

  // C: and E: resolve to the same disk, so both get its counters: 19234 power-on hours, 1187
  // cycles, 33 °C and zero error counts.
  EXPECT_THAT(smart_calls_, ElementsAre(SmartCall{"C:", 0, 0, 0, 0, 19234, 1187, 33},
                                        SmartCall{"E:", 0, 0, 0, 0, 19234, 1187, 33}));
  ASSERT_TRUE(stack_.Drain());
  Kestrune::Database::testing::ManagerConnection rows(stack_.db);
  const auto stored = rows.Query(
      "SELECT drive_letter, device_model, serial_number, health_status, health_percentage, "
      "temperature_celsius, power_on_hours, power_cycles, reallocated_sectors, pending_sectors, "
      "uncorrectable_errors, crc_errors, wear_leveling_count, ssd_life_left, media_wearout, "
      "timestamp > 0 FROM smart_data WHERE drive_letter = 'C:'");
  // The last column is the comparison timestamp > 0, which reads "1" for any positive stored time.
  EXPECT_EQ(stored, (Kestrune::Database::testing::Rows{{"C:", "WDC WD10EZEX-08WN4A0", "WD-TESTSERIAL0001", "Good",
                                                          "100", "33", "19234", "1187", "0", "0", "0", "0", "0",
                                                          "100", "0", "1"}}));
}

// With no disks built, the collector logs a count of 0. It neither stores anything nor hands
// anything over.
TEST_F(WorkerTest, SmartWithoutReadableDrivesStoresNothing) {
  Run(RunSmartCollector);
  stepper_->Step(seconds(300));
  EXPECT_EQ(log_.Count("[SMART] Collected data for 0 disks"), 1);
  EXPECT_EQ(log_.Count("[SMART] Storing to database"), 0);
  EXPECT_TRUE(smart_calls_.empty());
}

TEST_F(WorkerTest, SmartThrowingCollectionIsRetriedAFullPeriodAfterItBegan) {
  // The failing collection takes 50 s of clock time before it throws.
  build_ = [this]() -> std::vector<DiskSmartData> {
    // builds_ is incremented before build_ runs, so 1 marks the first collection.
    if (builds_ == 1) {
      clock_.Advance(seconds(50));
      throw std::runtime_error("smartctl hung");
    }
    return {};
  };
  Run(RunSmartCollector);
  stepper_->Step(seconds(300));
  // One failure gives two ERROR lines, one under the [SMART] tag and one plain.
  EXPECT_THAT(log_.Texts(LogLevel::ERROR),
              ElementsAre("[SMART] ERROR: smartctl hung", "Failed to collect SMART data: smartctl hung"));
  // Now at 350 s; due again at 600 s, not 650 s.
  stepper_->Step(seconds(249));
  EXPECT_EQ(builds_.load(), 1);
  stepper_->Step(seconds(1));
  EXPECT_EQ(builds_.load(), 2);
}

// The store reports failure. The collector logs the store's message, and there is no hand-over to
// the engine and no "sent to CHE" line.
TEST_F(WorkerTest, SmartStoreFailureLogsAndSkipsTheEngine) {
  build_ = [] { return std::vector<DiskSmartData>{Disk("C:", 0)}; };
  store_ = [](const std::vector<DiskSmartData>&) {
    return DbResult{false, "Database not initialized", -101, 0};
  };
  Run(RunSmartCollector);
  stepper_->Step(seconds(300));
  EXPECT_THAT(log_.Texts(LogLevel::ERROR),
              ElementsAre("[SMART] Failed to store: Database not initialized"));
  EXPECT_TRUE(smart_calls_.empty());
  EXPECT_EQ(log_.Count("[SMART] Data sent to CHE"), 0);
}

// The maintenance call checkpoints the write-ahead log; the queue's own
// checkpoints are held off by a queue clock that does not move.
class MaintenanceTest : public WorkerTest {
 protected:
  MaintenanceTest() : WorkerTest(/*ticking_queue=*/false) {}
  // Size of the database's "-wal" file beside it; 0 when the file is missing or cannot be read.
  std::uintmax_t WalSize() const {
    std::error_code ec;
    const auto size = fs::file_size(stack_.DefaultPath().string() + "-wal", ec);
    return ec ? 0 : size;
  }
};

// The CREATE TABLE leaves pages in the write-ahead log. After 59 s it is still there. At 60 s the
// maintenance call has checkpointed it and its size reads 0.
TEST_F(MaintenanceTest, CheckpointsEverySixtySeconds) {
  Run(RunDatabaseMaintenance);
  EXPECT_EQ(log_.Count("[DB_CLEANUP] Thread started, will clean old telemetry data every minute..."),
            1);
  ASSERT_TRUE(stack_.handler.ExecuteSQL("CREATE TABLE wal_probe (x INTEGER)").success);
  ASSERT_GT(WalSize(), 0u);
  stepper_->Seconds(59);
  EXPECT_GT(WalSize(), 0u);
  stepper_->Seconds(1);
  EXPECT_EQ(WalSize(), 0u);
  // Its cadence: ten sleeps of a second between the tests.
  for (const auto& wait : clock_.Waits()) EXPECT_EQ(wait.requested, seconds(1));
}

TEST_F(MaintenanceTest, DailyRollUpOnlyAfterTwentyFourWholeHours) {
  Run(RunDailyAggregation);
  EXPECT_EQ(log_.Count("[AGGREGATION] Data aggregation thread started..."), 1);
  // Parked in the first sleep after the test at 0 s: the jump and nine more
  // seconds bring the next test to 23:59:59.
  stepper_->Step(seconds(86390));
  stepper_->Seconds(9);
  EXPECT_EQ(log_.Count("[DB_HANDLER] Daily aggregation completed"), 0);
  // These ten steps carry the clock past 86400 s, and exactly one roll-up completes, with 0
  // metrics.
  stepper_->Seconds(10);
  EXPECT_EQ(log_.Count("[DB_HANDLER] Daily aggregation completed: 0 metrics aggregated"), 1);
  // Nothing rolled up, so the host adds no line of its own.
  EXPECT_EQ(log_.Count("[AGGREGATION] Daily: "), 0);
  // A hundred more seconds bring no second roll-up, since the next is a day away.
  stepper_->Seconds(100);
  EXPECT_EQ(log_.Count("[DB_HANDLER] Daily aggregation completed"), 1);
}

// A software monitor that counts its calls and fails where told.
struct FakeMonitor {
  // The state is static because the thread builds the monitor itself. The tests read the calls and
  // constructor arguments here, and Reset must clear them at the start of each test.
  static inline std::atomic<int> checks{0};
  static inline std::atomic<int> destroyed{0};
  static inline std::atomic<bool> throw_on_initialize{false};
  static inline std::atomic<bool> throw_on_check{false};
  static inline Kestrune::SystemMonitoring::SystemMonitorThreadSafe* writer = nullptr;
  static inline const kestrune::platform::Clock* clock = nullptr;

  static void Reset() {
    checks = 0;
    destroyed = 0;
    throw_on_initialize = false;
    throw_on_check = false;
    writer = nullptr;
    clock = nullptr;
  }

  // Records the writer and clock the thread passed, for the checks after Run.
  FakeMonitor(Kestrune::SystemMonitoring::SystemMonitorThreadSafe* w,
              const kestrune::platform::Clock& c) {
    writer = w;
    clock = &c;
  }
  ~FakeMonitor() { ++destroyed; }
  void Initialize() {
    if (throw_on_initialize) throw std::runtime_error("registry unreadable");
  }
  void StartMonitoring() {}
  // Returns two changes on the second call only, which the thread logs as "Detected 2 software
  // changes".
  std::vector<int> CheckForChanges() {
    ++checks;
    if (throw_on_check) throw std::runtime_error("scan failed");
    return checks == 2 ? std::vector<int>{1, 2} : std::vector<int>{};
  }
  void StopMonitoring() {}
};

TEST_F(WorkerTest, SoftwareMonitorIsPolledEveryThirtySeconds) {
  FakeMonitor::Reset();
  Kestrune::SystemMonitoring::SystemMonitorThreadSafe writer(&stack_.handler);
  Run([&writer](const HostServices& s) { RunSoftwareMonitorThread<FakeMonitor>(s, &writer); });
  EXPECT_EQ(FakeMonitor::writer, &writer);
  EXPECT_EQ(FakeMonitor::clock, services_.clock);
  // The first check happens before the thread's first wait, so it has run by the time Run returns;
  // later checks follow every 30 s.
  EXPECT_EQ(FakeMonitor::checks.load(), 1);
  stepper_->Seconds(29);
  EXPECT_EQ(FakeMonitor::checks.load(), 1);
  stepper_->Seconds(1);
  EXPECT_EQ(FakeMonitor::checks.load(), 2);
  EXPECT_EQ(log_.Count("[SOFTWARE_MONITOR] Detected 2 software changes"), 1);
  StopAndJoin();
  EXPECT_THAT(log_.Texts(LogLevel::INFO),
              ElementsAre("[SOFTWARE_MONITOR] Thread started",
                          "[SOFTWARE_MONITOR] Monitor object created",
                          "[SOFTWARE_MONITOR] Monitor initialized",
                          "[SOFTWARE_MONITOR] Monitoring started",
                          "[SOFTWARE_MONITOR] Detected 2 software changes",
                          "[SOFTWARE_MONITOR] Monitoring stopped cleanly"));
  // After the stop, the monitor is destroyed exactly once.
  EXPECT_EQ(FakeMonitor::destroyed.load(), 1);
}

TEST_F(WorkerTest, SoftwareMonitorThatCannotInitializeEndsTheThreadOnly) {
  FakeMonitor::Reset();
  FakeMonitor::throw_on_initialize = true;
  // This runs on the test thread with no clock wait. Initialize throws, the thread function logs
  // and returns instead of throwing, the monitor is still destroyed, and no check is made.
  RunSoftwareMonitorThread<FakeMonitor>(services_, nullptr);
  EXPECT_THAT(log_.Texts(LogLevel::ERROR),
              ElementsAre("[SOFTWARE_MONITOR] CRITICAL: Failed to initialize: registry unreadable"));
  EXPECT_EQ(FakeMonitor::destroyed.load(), 1);
  EXPECT_EQ(FakeMonitor::checks.load(), 0);
}

TEST_F(WorkerTest, SoftwareMonitorCycleErrorIsLoggedAndPollingGoesOn) {
  FakeMonitor::Reset();
  FakeMonitor::throw_on_check = true;
  Run([](const HostServices& s) { RunSoftwareMonitorThread<FakeMonitor>(s, nullptr); });
  // The checks at the start and at 30 s both throw. Each is logged, and polling goes on.
  stepper_->Seconds(30);
  EXPECT_EQ(FakeMonitor::checks.load(), 2);
  EXPECT_EQ(log_.Count("[SOFTWARE_MONITOR] ERROR: scan failed"), 2);
}

// The real monitor over the dpkg fixture tree, a settable memory load and a
// recording proposal function, built by the thread's factory.
TEST_F(WorkerTest, SoftwareMonitorThreadDetectsPackageChangesAndTheirImpact) {
  using Kestrune::SystemMonitoring::SoftwareMonitor;
  kestrune::testing::HostTreeCopy tree("dpkg-software");
  Kestrune::SystemMonitoring::SystemMonitorThreadSafe writer(&stack_.handler);
  std::atomic<double> load{40.0};
  std::mutex proposals_mutex;
  std::vector<Kestrune::CHE::ProposedEvent> proposals;
  // The factory builds the real SoftwareMonitor over the dpkg fixture with the test's clock, a
  // settable memory load, and a proposal hook that records every event under a lock.
  const SoftwareMonitorFactory<SoftwareMonitor> factory =
      [&](Kestrune::SystemMonitoring::SystemMonitorThreadSafe* w) {
        Kestrune::SystemMonitoring::SoftwareMonitorServices fakes;
        fakes.clock = &clock_;
        fakes.source =
            std::make_shared<kestrune::platform::DpkgInstalledSoftwareSource>(tree.Root());
        fakes.memory_load = [&load] { return std::optional<double>(load.load()); };
        fakes.propose = [&](const Kestrune::CHE::ProposedEvent& event) {
          std::lock_guard lock(proposals_mutex);
          proposals.push_back(event);
        };
        return std::make_unique<SoftwareMonitor>(w, std::move(fakes));
      };
  // Drains the queue before counting, so rows still queued are included.
  const auto count = [this](const std::string& table) {
    EXPECT_TRUE(stack_.Drain());
    return Kestrune::Database::testing::ManagerConnection(stack_.db)
        .Int("SELECT COUNT(*) FROM " + table);
  };

  Run([&](const HostServices& s) {
    RunSoftwareMonitorThread<SoftwareMonitor>(s, &writer, factory);
  });
  // The initial scan of the fixture has already stored rows; later counts are compared against
  // this baseline.
  const std::int64_t baseline_rows = count("software_changes");
  EXPECT_GT(baseline_rows, 0);

  // One package added, one version changed, one removed, replaced by rename
  // as dpkg does.
  const fs::path status = tree.Root().Path("/var/lib/dpkg/status");
  std::string text = kestrune::testing::ReadFile(status);
  // Twelve characters are exactly "Version: 2.2".
  text.replace(text.find("Version: 2.2"), 12, "Version: 2.3");  // the last line, unended
  // The erase removes the trigpend paragraph up to where the leaving paragraph begins.
  const std::size_t removed = text.find("Package: trigpend");
  text.erase(removed, text.find("Package: leaving") - removed);
  text += "\n\nPackage: newpkg\nStatus: install ok installed\nMaintainer: New <n@example.org>\n"
          "Architecture: all\nVersion: 1.0\n";
  // The new text is written beside the status file and moved over it with rename, so no scan can
  // read a half-written file.
  tree.Write("/var/lib/dpkg/status.new", text);
  tree.Write("/var/lib/dpkg/info/newpkg.list", "/usr/share/doc/newpkg\n");
  fs::rename(tree.Root().Path("/var/lib/dpkg/status.new"), status);

  // After nine 30-s steps the count is unchanged; the tenth brings three new rows: the added,
  // changed and removed packages.
  for (int step = 0; step < 9; ++step) stepper_->Seconds(30);
  EXPECT_EQ(count("software_changes"), baseline_rows);  // 270 s after Initialize
  stepper_->Seconds(30);
  EXPECT_EQ(count("software_changes"), baseline_rows + 3);
  EXPECT_EQ(log_.Count("[SOFTWARE_MONITOR] Detected 3 software changes"), 1);
  // The impact check waits on a thread of its own: its 600-s wait must be
  // parked before the clock moves on, or a slow start would push its
  // deadline past the steps below.
  ASSERT_TRUE(Kestrune::Database::testing::WaitFor([this] {
    for (const FakeClock::WaitRecord& wait : clock_.Waits()) {
      if (wait.requested >= seconds(600) && !wait.finished) return true;
    }
    return false;
  }));

  // Load rises from 40 to 55. The stored rows show a memory impact of 15 and an overall score of
  // 85, and each proposal carries 15 with severity 1.
  load = 55.0;
  // 19 × 30 + 29 = 599 s with no degradation row yet; the next second reaches 600 s.
  for (int step = 0; step < 19; ++step) stepper_->Seconds(30);
  stepper_->Seconds(29);
  EXPECT_EQ(count("performance_degradation_events"), 0);  // 599 s after the detection
  stepper_->Seconds(1);
  // Proposals come from the impact check's own thread, so the test waits in real time for all
  // three.
  ASSERT_TRUE(Kestrune::Database::testing::WaitFor([&] {
    std::lock_guard lock(proposals_mutex);
    return proposals.size() == 3;
  }));
  EXPECT_EQ(count("performance_degradation_events"), 3);  // drains the queue first
  EXPECT_EQ(Kestrune::Database::testing::ManagerConnection(stack_.db)
                .Query("SELECT DISTINCT cpu_impact, memory_impact, disk_impact, overall_score "
                       "FROM performance_degradation_events"),
            (Kestrune::Database::testing::Rows{{"0.0", "15.0", "0.0", "85.0"}}));
  for (const auto& event : proposals) {
    EXPECT_DOUBLE_EQ(event.value, 15.0);
    EXPECT_EQ(event.severity, 1);
  }

  StopAndJoin();
  EXPECT_EQ(log_.Count("[SOFTWARE_MONITOR] Monitoring stopped cleanly"), 1);
}

// The four workers each park in a wait. One stop and a one-second advance must end all of them
// within ten real seconds. None has built SMART data or rolled up a day by then.
TEST_F(WorkerTest, EveryWorkerEndsWithinASecondOfTheStop) {
  std::vector<std::thread> threads;
  std::atomic<int> ended{0};
  for (auto body : {RunSmartCollector, RunDatabaseMaintenance, RunDailyAggregation}) {
    threads.emplace_back([this, body, &ended] {
      body(services_);
      ++ended;
    });
  }
  threads.emplace_back([this, &ended] {
    RunSoftwareMonitorThread<Kestrune::SystemMonitoring::SoftwareMonitor>(services_, nullptr);
    ++ended;
  });
  // This waits until all four threads are sleeping on the clock, so the stop reaches each one
  // while it waits.
  ASSERT_TRUE(clock_.WaitForSleepers(4));
  flags_.stop = true;
  clock_.Advance(seconds(1));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ended < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(ended.load(), 4);
  // If a worker missed the stop, the long advance frees it so the joins below cannot hang.
  if (ended < 4) clock_.Advance(hours(48));
  for (auto& thread : threads) thread.join();
  // None of them acted in its first five minutes.
  EXPECT_EQ(builds_.load(), 0);
  EXPECT_EQ(log_.Count("[DB_HANDLER] Daily aggregation completed"), 0);
}

TEST_F(WorkerTest, ThreadThatCannotStartStopsAndJoinsTheOthers) {
  // The workers that start must be able to run until the stop.
  clock_.SetAutoAdvance(true);
  int started = 0;
  // The start function throws on its third call. Start must then set stop, join the two threads
  // already running and rethrow. The clock advances by itself so those two can run through their
  // waits until they see the stop.
  ScheduledWorkers workers(services_, [&](std::function<void()> body) {
    if (++started == 3) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::thread(std::move(body));
  });
  EXPECT_THROW(workers.Start(), std::system_error);
  EXPECT_TRUE(flags_.stop.load());
  // Both workers started before the failure have run and ended.
  EXPECT_EQ(log_.Count("[SMART] Thread started"), 1);
  EXPECT_EQ(log_.Count("[DB_CLEANUP] Thread started"), 1);
  // The third worker never began, so no aggregation line is logged.
  EXPECT_EQ(log_.Count("[AGGREGATION]"), 0);
}

}  // namespace
}  // namespace kestrune::service
