#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Core/hardware-monitoring/cpu_info.h"
#include "Core/hardware-monitoring/disk_info.h"
#include "Core/hardware-monitoring/gpu_info.h"
#include "Core/hardware-monitoring/memory_info.h"

namespace kestrune::service {

// Records the machine's hardware inventory in the database: one row in
// hardware_inventory_snapshots and one row per component in
// hardware_components, for the first inventory ever stored and whenever
// the inventory's signature differs from the one stored last.
//
// The snapshot row and all its component rows are written by one closure on
// the database's write queue, as one transaction of prepared statements
// with bound values: a failure rolls the whole snapshot back, and hardware
// texts never become SQL. Snapshot ids are 128 random bits as 32 lower-case
// hex digits, so they cannot collide with ids of earlier boots.
//
// Threading: stateless; the procedure runs on its caller's thread (the
// collector) up to the hand-off, and the writes run on the write-queue
// worker. Log lines go to the grpc_server category.
class GrpcDatabaseOps {
 public:
  // Operating-system texts of the OS component.
  struct OsTexts {
    std::string version;  // "Linux <major>.<minor>"
    std::string build;    // the full kernel release
  };

  // The procedure: checks, signature comparison, machine id, then the queued
  // transaction. Standard exceptions are caught and logged.
  static void StoreInventoryToDatabase(const hardware::CpuInfo& cpu, const hardware::GpuInfo& gpu,
                                       const hardware::MemoryInfo& memory,
                                       const std::vector<hardware::DiskInfo>& disks);

  // The database handler's initialised flag; false when reaching it throws.
  static bool IsDatabaseAvailable();

  // Local time now as "YYYY-mm-dd HH:MM:SS.mmm".
  static std::string GetCurrentTimestamp();

  // "CPU:<name>|<cores>|<threads>|RAM:<MB>|GPU:<name>|<VRAM MB>|DISKS:<n>|"
  // followed by "<drive>:<GB>|" per disk.
  static std::string BuildInventorySignature(const hardware::CpuInfo& cpu,
                                             const hardware::GpuInfo& gpu,
                                             const hardware::MemoryInfo& memory,
                                             const std::vector<hardware::DiskInfo>& disks);

  // `megabytes` / 1024 rounded to six significant digits ("%g"), as the
  // number that text stands for: 512 gives 0.5, 16004 gives 15.6289.
  static double MegabytesToGigabytes(std::int32_t megabytes);

  // "Linux <major>.<minor>" and the release itself; "Linux" and "" when the
  // release is empty; the whole release after "Linux " when it has no
  // "<major>.<minor>" prefix.
  static OsTexts OsTextsFromKernelRelease(const std::string& release);

  // 32 lower-case hex digits of fresh randomness.
  static std::string NewSnapshotId();
};

}  // namespace kestrune::service
