/*
 * Reads the machine identity row, and the newest hardware snapshot of that machine id with its
 * components, into plain records. Each read checks success and the column count, and returns
 * nullopt otherwise. Loading a snapshot first loads the identity to learn the machine id, then the
 * snapshot row, then its components, each as its own query. Numeric columns use the standard
 * conversions, which throw on text that does not begin with a number.
 */
#include "Core/database/identity_loaders.h"

#include <json/reader.h>

#include <memory>

#include "Core/database/db_log.h"

namespace Kestrune::Database {
namespace {

constexpr std::size_t kIdentityColumns = 16;
constexpr std::size_t kSnapshotColumns = 5;
constexpr std::size_t kComponentColumns = 3;

// The standard conversions: leading blanks skipped, trailing text ignored;
// text that does not begin with a number throws to the caller.
std::int64_t ToInt64(const std::string& text) { return text.empty() ? 0 : std::stoll(text); }
double ToDouble(const std::string& text) { return text.empty() ? 0.0 : std::stod(text); }
std::int32_t ToInt32(const std::string& text) { return text.empty() ? 0 : std::stoi(text); }

// The reader's error text is discarded; the caller receives whatever value the parse produced.
Json::Value ParseProperties(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  reader->parse(text.data(), text.data() + text.size(), &value, &errors);
  return value;
}

}  // namespace

HardwareSnapshotRecord::HardwareSnapshotRecord()
    : timestamp(UnixSeconds(kestrune::platform::SystemClock())) {}

std::optional<MachineIdentityRecord> LoadMachineIdentity(DbOperationsHandler& handler) {
  // A closed facade returns nothing without running a query.
  if (!handler.IsInitialized()) return std::nullopt;
  DbOperationsHandler::Rows rows;
  const DbResult result = handler.QueryRows(
      "SELECT machine_id, company_name, user_name, user_full_name, computer_name, hostname, "
      "installation_date, windows_product_id, motherboard_serial, cpu_id, primary_mac_address, "
      "windows_version, last_seen, total_runtime_hours, installer_version, installation_type "
      "FROM machine_identity LIMIT 1",
      rows);
  // Fewer than kIdentityColumns columns is treated like no row. The indexes below follow the
  // SELECT's column order.
  if (!result.success || rows.empty() || rows[0].size() < kIdentityColumns) return std::nullopt;
  const auto& row = rows[0];
  MachineIdentityRecord record;
  record.machine_id = row[0];
  record.company_name = row[1];
  record.user_name = row[2];
  record.user_full_name = row[3];
  record.computer_name = row[4];
  record.hostname = row[5];
  record.installation_date = ToInt64(row[6]);
  record.windows_product_id = row[7];
  record.motherboard_serial = row[8];
  record.cpu_id = row[9];
  record.primary_mac_address = row[10];
  record.windows_version = row[11];
  record.last_seen = ToInt64(row[12]);
  record.total_runtime_hours = ToDouble(row[13]);
  record.installer_version = row[14];
  record.installation_type = row[15];
  return record;
}

std::optional<HardwareSnapshotRecord> LoadLatestHardwareSnapshot(DbOperationsHandler& handler) {
  const auto identity = LoadMachineIdentity(handler);
  // Without an identity row there is no machine id to look up, so there is no snapshot.
  if (!identity) return std::nullopt;

  DbOperationsHandler::Rows rows;
  const DbResult result = handler.QueryRows(
      "SELECT snapshot_id, machine_id, timestamp, snapshot_hash, change_detected FROM "
      "hardware_inventory_snapshots WHERE machine_id = ? ORDER BY timestamp DESC LIMIT 1",
      {identity->machine_id}, rows);
  if (!result.success || rows.empty() || rows[0].size() < kSnapshotColumns) return std::nullopt;

  HardwareSnapshotRecord snapshot;
  snapshot.snapshot_id = rows[0][0];
  snapshot.machine_id = rows[0][1];
  snapshot.timestamp = ToInt64(rows[0][2]);
  snapshot.snapshot_hash = rows[0][3];
  // Any stored text other than "0", empty text included, reads as true.
  snapshot.change_detected = rows[0][4] != "0";

  DbOperationsHandler::Rows components;
  // A failed component query still returns the snapshot, with no components. Rows shorter than
  // kComponentColumns are skipped one by one.
  if (handler
          .QueryRows("SELECT component_type, component_index, properties FROM hardware_components "
                     "WHERE snapshot_id = ?",
                     {snapshot.snapshot_id}, components)
          .success) {
    for (const auto& row : components) {
      if (row.size() < kComponentColumns) continue;
      snapshot.components.push_back({row[0], ToInt32(row[1]), ParseProperties(row[2])});
    }
  }
  return snapshot;
}

}  // namespace Kestrune::Database
