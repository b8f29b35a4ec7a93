#pragma once

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Core/database/db_operations_handler.h"
#include "Core/database/machine_identity_manager.h"

// Read-only loaders of what the database knows about the machine: its
// identity row and its newest hardware-inventory snapshot with components.
// They run synchronous queries on the caller's thread through the facade
// (one query per SafeExecute, not one transaction) and return nothing while
// the facade is closed or a query fails. Values are bound to placeholders.
//
// Threading: callable from any thread; each query takes the facade's lock
// on its own, so the three reads of a snapshot are not one transaction.
namespace Kestrune::Database {

// One `hardware_components` row, reduced to what the engine reads.
struct HardwareComponentRecord {
  std::string component_type;
  std::int32_t component_index = 0;
  Json::Value properties;  // the stored JSON; null when empty or unparsable
};

// One `hardware_inventory_snapshots` row with its components.
struct HardwareSnapshotRecord {
  // A new record holds the current time.
  HardwareSnapshotRecord();

  std::string snapshot_id;
  std::string machine_id;
  std::int64_t timestamp;
  std::string snapshot_hash;
  bool change_detected = false;
  std::vector<HardwareComponentRecord> components;
};

std::optional<MachineIdentityRecord> LoadMachineIdentity(
    DbOperationsHandler& handler = DbOperationsHandler::GetInstance());

// The newest snapshot of this machine's id, with its components.
std::optional<HardwareSnapshotRecord> LoadLatestHardwareSnapshot(
    DbOperationsHandler& handler = DbOperationsHandler::GetInstance());

}  // namespace Kestrune::Database
