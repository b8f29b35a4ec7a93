// SMART rows: one `smart_data` row per drive and reading, written on the
// write queue.
#include <exception>

#include "Core/database/db_log.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/db_write_queue.h"
#include "Core/database/sql_statement.h"
#include "Core/database/sqlite_manager.h"

namespace Kestrune::Database {
namespace {

// Sixteen placeholders in column order, bound 1 to 16 below; the response-time and total
// read/write columns are left NULL.
constexpr const char* kInsertSmartRow =
    "INSERT INTO smart_data (timestamp, drive_letter, device_model, serial_number, health_status, "
    "health_percentage, temperature_celsius, power_on_hours, power_cycles, reallocated_sectors, "
    "pending_sectors, uncorrectable_errors, crc_errors, wear_leveling_count, ssd_life_left, "
    "media_wearout) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

}  // namespace

DbResult DbOperationsHandler::StoreSmartData(const std::vector<DiskSmartData>& records) {
  // rows_affected is the number of records handed to the queue, reported before any insert runs;
  // later failures are only logged and never reach this result. An empty vector queues nothing.
  DbResult result{true, "", 0, static_cast<std::int32_t>(records.size())};
  if (records.empty()) return result;

  // The closure runs later on the queue's worker and captures db_ and clock_ by reference, so this
  // handler must outlive it; the records are captured by copy.
  SQLiteManager& db = db_;
  const kestrune::platform::Clock& clock = clock_;
  queue_.EnqueueWrite([&db, &clock, records] {
    if (!db.IsInitialized()) {
      LogDatabase(LogLevel::ERROR, "[DB_HANDLER] Database not initialized");
      return;
    }
    try {
      for (const DiskSmartData& record : records) {
        // Each record gets its own prepared statement, and a failed prepare skips that record
        // only.
        auto s = db.CreateStatement(kInsertSmartRow);
        if (!s) {
          LogDatabase(LogLevel::ERROR, "[DB_HANDLER] Failed to prepare SMART data query");
          continue;
        }
        // The timestamp is taken when the worker writes, not when the readings were taken. Because
        // of UNIQUE(timestamp, drive_letter), a second row for the same drive in the same second
        // fails its insert and is logged.
        s->BindInt64(1, UnixSeconds(clock));
        s->BindText(2, record.drive_letter);
        s->BindText(3, record.device_model);
        s->BindText(4, record.serial_number);
        s->BindText(5, record.health_status);
        s->BindInt(6, record.health_percentage);
        s->BindInt(7, record.temperature_celsius);
        s->BindInt(8, record.power_on_hours);
        s->BindInt(9, record.power_cycles);
        s->BindInt(10, record.reallocated_sectors);
        s->BindInt(11, record.pending_sectors);
        s->BindInt(12, record.uncorrectable_errors);
        s->BindInt(13, record.crc_errors);
        s->BindInt(14, record.wear_leveling_count);
        s->BindInt(15, record.ssd_life_left);
        s->BindInt(16, record.media_wearout);
        // A failed insert is logged and the loop goes on to the next record.
        if (!s->Step()) {
          LogDatabase(
              LogLevel::ERROR,
              "[DB_HANDLER] Failed to execute SMART data insert for drive " + record.drive_letter);
        }
      }
    } catch (const std::exception& e) {
      // An exception ends the rest of the batch but is swallowed here, so the queue counts the
      // closure as processed.
      LogDatabase(LogLevel::ERROR,
                  std::string("[DB_HANDLER] Failed to store SMART data: ") + e.what());
    }
  });
  return result;
}

}  // namespace Kestrune::Database
