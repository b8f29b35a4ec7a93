/*
 * Stores a hardware inventory snapshot only when it differs from the newest one in the database.
 * On the caller's thread, StoreInventoryToDatabase checks the handler, builds a signature,
 * compares it with the newest snapshot_hash and reads the machine id. It then fills an
 * InventoryRows value with the ids, the time and copies of the hardware records. That value is
 * moved into a closure on the write queue. There, WriteInventory inserts the snapshot row and the
 * component rows through RunStatement in one transaction and logs a summary.
 */
#include "Bridge/browser/grpc-server/grpc_database_ops.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <random>

#include "Bridge/browser/grpc-server/grpc_log.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/sql_statement.h"
#include "Core/database/sqlite_manager.h"
#include "Core/platform/base/clock.h"
#include "Core/platform/firmware/machine_info.h"

namespace kestrune::service {
namespace {

using Kestrune::Database::DbOperationsHandler;
using Kestrune::Database::SqlValue;
using Kestrune::Database::SQLiteManager;

// An empty table yields no rows, which the caller treats as the first snapshot.
constexpr const char* kLatestSignatureQuery =
    "SELECT snapshot_hash FROM hardware_inventory_snapshots ORDER BY timestamp DESC LIMIT 1";
constexpr const char* kMachineIdQuery = "SELECT machine_id FROM machine_identity LIMIT 1";

// Placeholders are bound in the order of the column list; change_detected receives 0 or 1.
constexpr const char* kInsertSnapshot =
    "INSERT INTO hardware_inventory_snapshots "
    "(snapshot_id, machine_id, timestamp, snapshot_hash, change_detected, change_description) "
    "VALUES (?, ?, ?, ?, ?, ?)";
// Type and id are literals, so the CPU, memory, GPU and OS rows have fixed ids, while each disk
// row binds its own id.
constexpr const char* kInsertCpu =
    "INSERT INTO hardware_components "
    "(snapshot_id, component_type, component_id, model, core_count, thread_count) "
    "VALUES (?, 'CPU', 'CPU0', ?, ?, ?)";
constexpr const char* kInsertMemory =
    "INSERT INTO hardware_components "
    "(snapshot_id, component_type, component_id, memory_capacity_gb) "
    "VALUES (?, 'Memory', 'MEMORY', ?)";
constexpr const char* kInsertGpu =
    "INSERT INTO hardware_components "
    "(snapshot_id, component_type, component_id, model, vram_gb) "
    "VALUES (?, 'GPU', 'GPU0', ?, ?)";
constexpr const char* kInsertDisk =
    "INSERT INTO hardware_components "
    "(snapshot_id, component_type, component_id, component_index, manufacturer, model, "
    "serial_number, disk_capacity_gb, disk_type, interface) "
    "VALUES (?, 'Disk', ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kInsertOs =
    "INSERT INTO hardware_components "
    "(snapshot_id, component_type, component_id, os_version, os_build, os_architecture) "
    "VALUES (?, 'OS', 'OS', ?, ?, 'x64')";

// Puts GetCurrentTimestamp's local time in brackets before the text and hands the line to GrpcLog.
void LogStamped(LogLevel level, const std::string& text) {
  std::string line = "[";
  line.append(GrpcDatabaseOps::GetCurrentTimestamp()).append("] ").append(text);
  GrpcLog(level, line);
}

// One prepared statement with its values bound, run once. On failure
// `error` receives SQLite's message.
bool RunStatement(SQLiteManager& db, const char* sql, const std::vector<SqlValue>& values,
                  std::string& error) {
  auto statement = db.CreateStatement(sql);
  // A null statement means preparation failed; ok stays false, so no bind or step is tried and the
  // manager's error is recorded.
  bool ok = statement != nullptr;
  for (std::size_t i = 0; ok && i < values.size(); ++i) {
    // SQLite parameter indices start at 1, so values[0] binds to index 1.
    const int index = static_cast<int>(i) + 1;
    const SqlValue& value = values[i];
    if (const auto* text = std::get_if<std::string>(&value)) {
      ok = statement->BindText(index, *text);
    } else if (const auto* integer = std::get_if<std::int64_t>(&value)) {
      ok = statement->BindInt64(index, *integer);
    } else if (const auto* real = std::get_if<double>(&value)) {
      ok = statement->BindDouble(index, *real);
    } else {
      ok = statement->BindNull(index);
    }
  }
  // A failed bind skips the step through the short-circuit.
  ok = ok && statement->Step();
  if (!ok) error = db.GetLastError();
  return ok;
}

// Everything WriteInventory needs, held by value so the queued closure owns it after the caller
// returns.
struct InventoryRows {
  std::string snapshot_id;
  std::string machine_id;
  std::int64_t timestamp = 0;
  std::string signature;
  bool change = false;
  hardware::CpuInfo cpu;
  hardware::GpuInfo gpu;
  hardware::MemoryInfo memory;
  std::vector<hardware::DiskInfo> disks;
  GrpcDatabaseOps::OsTexts os;
};

// Runs on the write-queue worker: the snapshot and every component row in
// one transaction.
void WriteInventory(const InventoryRows& rows) {
  SQLiteManager& db = SQLiteManager::GetInstance();
  std::string error;
  // Each step returns false on the first failed insert, so later inserts are skipped and
  // ExecuteTransaction sees a failing body.
  const bool committed = db.ExecuteTransaction([&] {
    const std::string& id = rows.snapshot_id;
    // A changed inventory writes 1 and "Hardware change detected"; the first snapshot writes 0 and
    // "Initial snapshot".
    if (!RunStatement(db, kInsertSnapshot,
                      {id, rows.machine_id, rows.timestamp, rows.signature,
                       std::int64_t{rows.change ? 1 : 0},
                       std::string(rows.change ? "Hardware change detected" : "Initial snapshot")},
                      error)) {
      return false;
    }
    if (!RunStatement(db, kInsertCpu,
                      {id, rows.cpu.name, std::int64_t{rows.cpu.cores}, std::int64_t{rows.cpu.threads}},
                      error)) {
      return false;
    }
    if (!RunStatement(db, kInsertMemory,
                      {id, GrpcDatabaseOps::MegabytesToGigabytes(rows.memory.total_mb)}, error)) {
      return false;
    }
    // An empty GPU name is stored as "GPU Not Detected"; 0 MB of VRAM converts to 0.
    if (!RunStatement(db, kInsertGpu,
                      {id, rows.gpu.name.empty() ? std::string("GPU Not Detected") : rows.gpu.name,
                       GrpcDatabaseOps::MegabytesToGigabytes(rows.gpu.vram_total_mb)},
                      error)) {
      return false;
    }
    // Each disk row carries its list position as component_index, 0 for the first, and its drive
    // letter as component_id.
    for (std::size_t i = 0; i < rows.disks.size(); ++i) {
      const auto& disk = rows.disks[i];
      if (!RunStatement(db, kInsertDisk,
                        {id, disk.drive_letter, static_cast<std::int64_t>(i), disk.manufacturer,
                         disk.model, disk.serial_number, std::int64_t{disk.total_gb},
                         disk.device_type, disk.interface_type},
                        error)) {
        return false;
      }
    }
    return RunStatement(db, kInsertOs, {id, rows.os.version, rows.os.build}, error);
  });

  if (!committed) {
    // When no statement failed but the transaction still did, error is empty, so the manager's
    // last error is used.
    if (error.empty()) error = db.GetLastError();
    LogStamped(LogLevel::ERROR, "Failed to store hardware snapshot: " + error);
    return;
  }
  // Total disk size for the log line only: disks of 500 and 1000 GB log 1500GB total.
  std::int64_t total_gb = 0;
  for (const auto& disk : rows.disks) total_gb += disk.total_gb;
  LogStamped(LogLevel::INFO, "Hardware snapshot created: " + rows.snapshot_id);
  LogStamped(LogLevel::INFO,
             fmt::format("Hardware components stored: CPU={}, RAM={}MB, GPU={} ({}MB), "
                         "Disks={} ({}GB total)",
                         rows.cpu.name, rows.memory.total_mb, rows.gpu.name,
                         rows.gpu.vram_total_mb, rows.disks.size(), total_gb));
}

}  // namespace

std::string GrpcDatabaseOps::GetCurrentTimestamp() {
  const auto now = platform::SystemClock().WallNow();
  const auto since_epoch = now.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count();
  const std::tm local = platform::ToLocalTime(static_cast<std::time_t>(seconds.count()));
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
  return fmt::format("{}.{:03}", text, millis);
}

bool GrpcDatabaseOps::IsDatabaseAvailable() {
  try {
    return DbOperationsHandler::GetInstance().IsInitialized();
  } catch (...) {
    return false;
  }
}

std::string GrpcDatabaseOps::BuildInventorySignature(const hardware::CpuInfo& cpu,
                                                     const hardware::GpuInfo& gpu,
                                                     const hardware::MemoryInfo& memory,
                                                     const std::vector<hardware::DiskInfo>& disks) {
  // A change to any name, count or size, or to the number of disks, yields a different signature
  // and so a new snapshot.
  std::string signature = fmt::format("CPU:{}|{}|{}|RAM:{}|GPU:{}|{}|DISKS:{}|", cpu.name, cpu.cores,
                                      cpu.threads, memory.total_mb, gpu.name, gpu.vram_total_mb,
                                      disks.size());
  // Disks appear in the order given, so the same disks listed in another order also count as a
  // change.
  for (const auto& disk : disks) signature += fmt::format("{}:{}|", disk.drive_letter, disk.total_gb);
  return signature;
}

double GrpcDatabaseOps::MegabytesToGigabytes(std::int32_t megabytes) {
  char text[64];
  // Printing and parsing back rounds the quotient to six significant digits: 3000 MB is 2.9296875
  // and becomes 2.92969.
  std::snprintf(text, sizeof(text), "%g", static_cast<double>(megabytes) / 1024.0);
  return std::strtod(text, nullptr);
}

GrpcDatabaseOps::OsTexts GrpcDatabaseOps::OsTextsFromKernelRelease(const std::string& release) {
  if (release.empty()) return {"Linux", ""};
  // Returns the index just past the run of decimal digits starting at from, or from itself when
  // there is none.
  auto digits = [&](std::size_t from) {
    std::size_t end = from;
    while (end < release.size() && release[end] >= '0' && release[end] <= '9') ++end;
    return end;
  };
  const std::size_t major_end = digits(0);
  // Example: for "6.5.0-14-generic", the major number ends at index 1 on '.', the minor ends at 3,
  // and the version is "Linux 6.5".
  if (major_end > 0 && major_end < release.size() && release[major_end] == '.') {
    const std::size_t minor_end = digits(major_end + 1);
    if (minor_end > major_end + 1) return {"Linux " + release.substr(0, minor_end), release};
  }
  // Without a numeric minor, as in "6." or "rolling", the whole release follows "Linux ".
  return {"Linux " + release, release};
}

std::string GrpcDatabaseOps::NewSnapshotId() {
  std::random_device source;
  std::string id;
  id.reserve(32);
  // Four 32-bit draws, each as eight zero-padded hex digits, make the 32-character id.
  for (int i = 0; i < 4; ++i) id += fmt::format("{:08x}", static_cast<std::uint32_t>(source()));
  return id;
}

void GrpcDatabaseOps::StoreInventoryToDatabase(const hardware::CpuInfo& cpu,
                                               const hardware::GpuInfo& gpu,
                                               const hardware::MemoryInfo& memory,
                                               const std::vector<hardware::DiskInfo>& disks) {
  try {
    DbOperationsHandler& handler = DbOperationsHandler::GetInstance();
    if (!handler.IsInitialized()) {
      LogStamped(LogLevel::ERROR, "Database not initialized, skipping inventory storage");
      return;
    }

    InventoryRows rows;
    rows.signature = BuildInventorySignature(cpu, gpu, memory, disks);

    DbOperationsHandler::Rows latest;
    const auto read = handler.QueryRows(kLatestSignatureQuery, latest);
    // A failed read, an empty table and an empty row all count as the first snapshot, so change
    // stays false.
    if (!read.success || latest.empty() || latest.front().empty()) {
      LogStamped(LogLevel::INFO, "First hardware inventory snapshot being created.");
    } else if (latest.front().front() == rows.signature) {
      // The inventory matches the newest stored signature, so nothing is written or logged.
      return;
    } else {
      LogStamped(LogLevel::INFO, "Hardware change detected! Creating new inventory snapshot.");
      rows.change = true;
    }

    DbOperationsHandler::Rows identity;
    const auto identity_read = handler.QueryRows(kMachineIdQuery, identity);
    // A missing or empty machine id ends the call before anything is queued, since the snapshot
    // row needs one.
    if (!identity_read.success || identity.empty() || identity.front().empty() ||
        identity.front().front().empty()) {
      LogStamped(LogLevel::ERROR,
                 "No machine_identity found. It should be created by MachineIdentityManager at "
                 "startup.");
      return;
    }
    rows.machine_id = identity.front().front();
    rows.os = OsTextsFromKernelRelease(platform::SystemMachineInfo().KernelRelease());
    rows.snapshot_id = NewSnapshotId();
    // Whole seconds since 1970 on the wall clock, unlike the millisecond text of the log lines.
    rows.timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                         platform::SystemClock().WallNow().time_since_epoch())
                         .count();
    rows.cpu = cpu;
    rows.gpu = gpu;
    rows.memory = memory;
    rows.disks = disks;

    handler.QueueWriteOperation(
        [rows = std::move(rows)] {
          try {
            WriteInventory(rows);
          } catch (const std::exception& e) {
            // Standard exceptions from the write are logged here on the worker, because the outer
            // try has already returned.
            LogStamped(LogLevel::ERROR, std::string("Failed to store hardware snapshot: ") + e.what());
          }
        },
        "GrpcDatabaseOps::StoreInventoryToDatabase");
  } catch (const std::exception& e) {
    // Standard exceptions from the checks and queries on the caller's thread are logged and go no
    // further.
    LogStamped(LogLevel::ERROR, std::string("Warning: Failed to store inventory: ") + e.what());
  }
}

}  // namespace kestrune::service
