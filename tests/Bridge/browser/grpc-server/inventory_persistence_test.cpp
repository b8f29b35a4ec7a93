// The hardware inventory in a temporary database: what is written, when,
// and that a failure leaves no partial snapshot.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Bridge/browser/grpc-server/grpc_database_ops.h"
#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/db_schema.h"
#include "Core/database/db_write_queue.h"
#include "tests/Bridge/browser/grpc-server/service_fixture.h"
#include "tests/Bridge/browser/grpc-server/text_pattern.h"
#include "tests/support/temp_dir.h"

namespace kestrune::service {
namespace {

using namespace std::chrono_literals;
using Kestrune::Database::DbOperationsHandler;
using testing::CycleDriver;
using testing::Op;
using testing::ServiceTest;
using Rows = DbOperationsHandler::Rows;

// Each test gets its own temporary folder and database file through the process-wide handler,
// alongside the base fixture's fake facade, fake clock and captured log lines.
class InventoryPersistenceTest : public ServiceTest {
 protected:
  // The handler is a singleton that outlives the test, so it is shut down here while dir_ still
  // exists; WithoutADatabase relies on starting from a handler that is not initialised.
  void TearDown() override {
    if (Db().IsInitialized()) Db().Shutdown();
    ServiceTest::TearDown();
  }

  static DbOperationsHandler& Db() { return DbOperationsHandler::GetInstance(); }

  // A fresh database with the schema and, when asked, one identity row.
  void OpenDatabase(bool with_identity = true) {
    // Opens the database file in this test's own folder; this must succeed before CreateAllTables
    // is called.
    ASSERT_TRUE(Db().Initialize((dir_.path() / "kestrune.db").string()).success);
    ASSERT_TRUE(Kestrune::Database::DatabaseSchema::CreateAllTables());
    if (with_identity) {
      // Stored snapshots take their machine_id from this row, which is why the first test expects
      // "machine-1"; leaving the row out drives the WithoutAMachineIdentity path.
      ASSERT_TRUE(Db().ExecuteSQL("INSERT INTO machine_identity (machine_id, computer_name) "
                                  "VALUES ('machine-1', 'test-pc')")
                      .success);
    }
  }

  // Stores are handed to the write queue and land later, so every check of stored rows first waits
  // for the queue to empty.
  static void Drain() {
    ASSERT_TRUE(Kestrune::Database::DbWriteQueue::GetInstance().WaitForEmpty(10000));
  }

  // A failed query is recorded together with its SQL text, and whatever rows holds is returned, so
  // a following index into an empty result is what then fails.
  static Rows Query(const std::string& sql) {
    Rows rows;
    EXPECT_TRUE(Db().QueryRows(sql, rows).success) << sql;
    return rows;
  }

  // A running collector on the "cpu" view whose every cycle takes 20 s of
  // fake time, parked in its first sleep.
  std::unique_ptr<HardwareMonitorServiceImpl> StartTwentySecondCycles(CycleDriver& cycles) {
    testing::UsePollSettings(1000, 600000);
    // Every sensor cycle moves the fake clock on by 20 s as it starts, so elapsed time grows with
    // the cycle count and the fourth cycle is the first to see 60 s or more.
    Fake().SetHook(Op::StartSensorCycle, [this] { clock_.Advance(20s); });
    auto service = std::make_unique<HardwareMonitorServiceImpl>(clock_);
    service->SetActiveView("cpu");
    EXPECT_TRUE(service->Initialize());
    // The collector is left waiting in its first sleep, so each later Wake and AwaitSleep pair
    // runs exactly one cycle under the test's control.
    cycles.AwaitSleep();
    return service;
  }

  // Model and serial are built from the letter so that each disk row can be told apart: "D:" gives
  // model "Model D:" and serial "SN-D:".
  static hardware::DiskInfo Disk(const std::string& letter, int total_gb) {
    hardware::DiskInfo disk;
    disk.drive_letter = letter;
    disk.total_gb = total_gb;
    disk.model = "Model " + letter;
    disk.serial_number = "SN-" + letter;
    disk.device_type = "NVMe";
    disk.interface_type = "NVMe";
    disk.manufacturer = "Maker";
    return disk;
  }

  // Name, cores and threads feed the start of the signature, "CPU:Test CPU|4|8|".
  hardware::CpuInfo cpu_ = [] {
    hardware::CpuInfo cpu;
    cpu.name = "Test CPU";
    cpu.cores = 4;
    cpu.threads = 8;
    return cpu;
  }();
  // A default GpuInfo shows up as "GPU:|0|" in the signature and as a GPU row with model "GPU Not
  // Detected" and zero VRAM.
  hardware::GpuInfo gpu_;  // no GPU
  hardware::MemoryInfo memory_ = [] {
    hardware::MemoryInfo memory;
    // Stored as a capacity in GB: 16004 / 1024 = 15.62890625, which is read back as 15.6289.
    memory.total_mb = 16004;
    return memory;
  }();
  kestrune::testing::TempDir dir_;
};

TEST_F(InventoryPersistenceTest, FirstStoreSameHardwareAndAChange) {
  OpenDatabase();
  std::vector<hardware::DiskInfo> disks = {Disk("C:", 953), Disk("D:", 1863)};
  // The first store into an empty table is logged as the first snapshot and gets change_detected
  // 0.
  GrpcDatabaseOps::StoreInventoryToDatabase(cpu_, gpu_, memory_, disks);
  Drain();

  Rows snapshots = Query(
      "SELECT snapshot_id, machine_id, snapshot_hash, change_detected, change_description "
      "FROM hardware_inventory_snapshots");
  ASSERT_EQ(snapshots.size(), 1u);
  const std::string id = snapshots[0][0];
  EXPECT_TRUE(testing::MatchesPattern(id, std::string(32, '~'))) << id;
  EXPECT_EQ(snapshots[0][1], "machine-1");
  // The signature lists its sections in a fixed order, and each disk adds its letter, a colon and
  // its size, so "C:" with 953 GB becomes "C::953|".
  EXPECT_EQ(snapshots[0][2], "CPU:Test CPU|4|8|RAM:16004|GPU:|0|DISKS:2|C::953|D::1863|");
  EXPECT_EQ(snapshots[0][3], "0");
  EXPECT_EQ(snapshots[0][4], "Initial snapshot");

  Rows components = Query(
      "SELECT snapshot_id, component_type, component_id, component_index, model, core_count, "
      "thread_count, memory_capacity_gb, vram_gb, disk_capacity_gb, serial_number, os_version, "
      "os_architecture FROM hardware_components ORDER BY id");
  // Six rows in all: CPU, memory, a GPU row even without a GPU, one row per disk and one for the
  // OS, all under the one snapshot id.
  ASSERT_EQ(components.size(), 6u);
  std::vector<std::string> kinds;
  for (const auto& row : components) {
    EXPECT_EQ(row[0], id);
    kinds.push_back(row[1] + "/" + row[2]);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"CPU/CPU0", "Memory/MEMORY", "GPU/GPU0", "Disk/C:",
                                             "Disk/D:", "OS/OS"}));
  EXPECT_EQ(components[0][4], "Test CPU");
  EXPECT_EQ(components[0][5], "4");
  EXPECT_EQ(components[0][6], "8");
  EXPECT_EQ(std::stod(components[1][7]), 15.6289);
  EXPECT_EQ(components[2][4], "GPU Not Detected");
  EXPECT_EQ(std::stod(components[2][8]), 0.0);
  // component_index counts disks from zero, so the second disk, "D:", has index 1.
  EXPECT_EQ(components[4][3], "1");
  EXPECT_EQ(std::stod(components[4][9]), 1863.0);
  EXPECT_EQ(components[4][10], "SN-D:");
  // rfind at position 0 is a prefix test, so the OS version must begin with "Linux ".
  EXPECT_EQ(components[5][11].rfind("Linux ", 0), 0u) << components[5][11];
  EXPECT_EQ(components[5][12], "x64");

  EXPECT_TRUE(logs_.Contains("First hardware inventory snapshot being created."));
  EXPECT_TRUE(logs_.Contains("Hardware snapshot created: " + id));
  // The disk total in this line is the sum of the sizes: 953 + 1863 = 2816 GB.
  EXPECT_TRUE(logs_.Contains(
      "Hardware components stored: CPU=Test CPU, RAM=16004MB, GPU= (0MB), Disks=2 (2816GB total)"));

  // The same hardware again: nothing written, nothing logged after the read.
  logs_.Clear();
  // Identical inputs give an identical signature, so the store ends after reading the latest
  // snapshot, writing no rows and no log line.
  GrpcDatabaseOps::StoreInventoryToDatabase(cpu_, gpu_, memory_, disks);
  Drain();
  EXPECT_EQ(Query("SELECT COUNT(*) FROM hardware_inventory_snapshots")[0][0], "1");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM hardware_components")[0][0], "6");
  EXPECT_TRUE(logs_.Texts().empty());

  // A disk was added: a new snapshot with a full set of rows.
  disks.push_back(Disk("E:", 100));
  // Adding "E:" changes the signature (DISKS:3 and "E::100|"), so a second snapshot is written and
  // marked as a change.
  GrpcDatabaseOps::StoreInventoryToDatabase(cpu_, gpu_, memory_, disks);
  Drain();
  EXPECT_TRUE(logs_.Contains("Hardware change detected! Creating new inventory snapshot."));
  snapshots = Query(
      "SELECT snapshot_id FROM hardware_inventory_snapshots WHERE change_detected = 1 AND "
      "change_description = 'Hardware change detected'");
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_NE(snapshots[0][0], id);
  // Seven rows for the new snapshot: CPU, memory, GPU, three disks and OS.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM hardware_components WHERE snapshot_id = '" + snapshots[0][0] + "'")[0][0],
            "7");
}

// Quotes and SQL text inside the names must come back byte for byte, and the later reads also show
// that hardware_components still exists.
TEST_F(InventoryPersistenceTest, HostileTextsAreStoredIntact) {
  OpenDatabase();
  cpu_.name = "Vendor's \"Fast\" CPU";
  hardware::DiskInfo disk = Disk("C:", 953);
  disk.serial_number = "X');DROP TABLE hardware_components;--";
  GrpcDatabaseOps::StoreInventoryToDatabase(cpu_, gpu_, memory_, {disk});
  Drain();
  EXPECT_EQ(Query("SELECT model FROM hardware_components WHERE component_type = 'CPU'")[0][0], cpu_.name);
  EXPECT_EQ(Query("SELECT serial_number FROM hardware_components WHERE component_type = 'Disk'")[0][0],
            disk.serial_number);
  EXPECT_EQ(Query("SELECT snapshot_hash FROM hardware_inventory_snapshots")[0][0],
            "CPU:Vendor's \"Fast\" CPU|4|8|RAM:16004|GPU:|0|DISKS:1|C::953|");
}

TEST_F(InventoryPersistenceTest, NoDisksEndTheSignature) {
  OpenDatabase();
  GrpcDatabaseOps::StoreInventoryToDatabase(cpu_, gpu_, memory_, {});
  Drain();
  const std::string hash = Query("SELECT snapshot_hash FROM hardware_inventory_snapshots")[0][0];
  // With no disks the signature ends with the count and nothing after it, so its last 8 characters
  // are "DISKS:0|".
  EXPECT_EQ(hash.substr(hash.size() - 8), "DISKS:0|");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM hardware_components WHERE component_type = 'Disk'")[0][0], "0");
  EXPECT_TRUE(logs_.Contains("Disks=0 (0GB total)"));
}

TEST_F(InventoryPersistenceTest, WithoutADatabase) {
  // Without an initialised database the service's own store returns quietly: no error line, no
  // success line, and not even a disk read.
  HardwareMonitorServiceImpl service(clock_);
  service.StoreInventoryToDatabase();
  EXPECT_TRUE(logs_.Texts(LogLevel::ERROR).empty());
  EXPECT_FALSE(logs_.Contains("Hardware inventory stored"));
  EXPECT_EQ(Fake().Calls(Op::GetDiskInfo), 0);

  // The static store checks the database itself and logs that it skips.
  GrpcDatabaseOps::StoreInventoryToDatabase(cpu_, gpu_, memory_, {});
  EXPECT_TRUE(logs_.Contains("Database not initialized, skipping inventory storage"));
  EXPECT_FALSE(GrpcDatabaseOps::IsDatabaseAvailable());
}

TEST_F(InventoryPersistenceTest, WithoutAMachineIdentity) {
  OpenDatabase(/*with_identity=*/false);
  // Without an identity row the store logs the fact and writes neither the snapshot nor its
  // components.
  GrpcDatabaseOps::StoreInventoryToDatabase(cpu_, gpu_, memory_, {Disk("C:", 953)});
  Drain();
  EXPECT_TRUE(logs_.Contains(
      "No machine_identity found. It should be created by MachineIdentityManager at startup."));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM hardware_inventory_snapshots")[0][0], "0");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM hardware_components")[0][0], "0");
}

TEST_F(InventoryPersistenceTest, FailedComponentWriteRollsTheSnapshotBack) {
  OpenDatabase();
  // Removing the components table makes the component writes fail; the snapshot row must not
  // remain either, so both have to be written as one unit.
  ASSERT_TRUE(Db().ExecuteSQL("DROP TABLE hardware_components").success);
  GrpcDatabaseOps::StoreInventoryToDatabase(cpu_, gpu_, memory_, {Disk("C:", 953)});
  Drain();
  EXPECT_EQ(Query("SELECT COUNT(*) FROM hardware_inventory_snapshots")[0][0], "0");
  EXPECT_TRUE(logs_.Contains("Failed to store hardware snapshot: "));
  EXPECT_FALSE(logs_.Contains("Hardware snapshot created"));
}

TEST_F(InventoryPersistenceTest, ServiceHandOffReadsAFreshDiskList) {
  OpenDatabase();
  HardwareMonitorServiceImpl service(clock_);
  // The service reads the inventory from the fixture's fake facade, not from cpu_ or memory_, and
  // fetches the disk list itself once per store.
  service.StoreInventoryToDatabase();
  Drain();
  EXPECT_EQ(Fake().Calls(Op::GetDiskInfo), 1);
  EXPECT_TRUE(logs_.Contains("Hardware inventory stored to database (RAM: 16384MB, GPU VRAM: 8192MB, Disks: 1)"));
  EXPECT_EQ(Query("SELECT model FROM hardware_components WHERE component_type = 'GPU'")[0][0], "Test GPU");

  // A failing read is logged as a warning line and the caller carries on.
  Fake().SetHook(Op::GetCpuInfo, [] { throw std::runtime_error("no cpu"); });
  service.StoreInventoryToDatabase();
  EXPECT_TRUE(logs_.Contains("Warning: Failed to store hardware inventory: no cpu"));
}

// The collector stores the inventory once per service: at the first check
// 60 s or more after it began that sees GPU data, or at the third check
// without it.
void RunCollectorUntilStored(testing::CycleDriver& cycles, testing::GrpcLogCapture& logs, int max_cycles) {
  // Each pass wakes the parked collector and waits for its next sleep, so one pass is one full
  // cycle; the loop stops at the first store line or after max_cycles passes.
  for (int i = 0; i < max_cycles && !logs.Contains("Hardware inventory stored "); ++i) {
    cycles.Wake();
    cycles.AwaitSleep();
  }
}

TEST_F(InventoryPersistenceTest, CollectorStoresAtTheFirstCheckWithGpuData) {
  OpenDatabase();
  CycleDriver cycles(clock_);
  auto service = StartTwentySecondCycles(cycles);
  RunCollectorUntilStored(cycles, logs_, 10);
  // A count of 1 means the store happened once, at the check that first saw GPU data.
  EXPECT_EQ(logs_.Count("Hardware inventory stored with GPU data"), 1);
  // Cycles began at 0, 20.1, 40.2 and 60.3 s: the fourth made the first check.
  EXPECT_EQ(Fake().Calls(Op::StartSensorCycle), 4);
  // The check number and the elapsed seconds appear in a debug line, which the capture records
  // because it takes every level.
  EXPECT_TRUE(logs_.Contains("[DEBUG] DB Write Check #4: elapsed=60s"));
  Drain();
  EXPECT_EQ(Query("SELECT COUNT(*) FROM hardware_inventory_snapshots")[0][0], "1");
}

TEST_F(InventoryPersistenceTest, CollectorStoresAtTheThirdCheckWithoutGpuData) {
  OpenDatabase();
  // Clearing the GPU record leaves the published GPU with no memory in use, which the collector
  // treats as no GPU data.
  Fake().Update([](auto& s) { s.gpu = {}; });  // published as "GPU0" with no memory in use
  CycleDriver cycles(clock_);
  auto service = StartTwentySecondCycles(cycles);
  RunCollectorUntilStored(cycles, logs_, 15);
  EXPECT_EQ(logs_.Count("Hardware inventory stored after timeout"), 1);
  // Checks at cycles 4, 7 and 10 (60 s or more apart).
  EXPECT_EQ(Fake().Calls(Op::StartSensorCycle), 10);
  Drain();
  // The GPU row falls back to "GPU Not Detected" because the facade's GPU has no name.
  EXPECT_EQ(Query("SELECT model FROM hardware_components WHERE component_type = 'GPU'")[0][0],
            "GPU Not Detected");
}

}  // namespace
}  // namespace kestrune::service
