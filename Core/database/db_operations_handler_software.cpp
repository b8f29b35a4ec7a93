// Software change and performance degradation rows of the system change
// monitor.
#include "Core/database/db_log.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/sql_statement.h"
#include "Core/database/sqlite_manager.h"

namespace Kestrune::Database {
namespace {

// size_mb is size_bytes divided by this; for example, 5242880 bytes becomes 5.0.
constexpr double kBytesInMiB = 1048576.0;

}  // namespace

DbResult DbOperationsHandler::SaveSoftwareChange(
    const std::string& change_id, std::int64_t timestamp, const std::string& change_type,
    const std::string& software_name, const std::string& version_before,
    const std::string& version_after, const std::string& publisher, std::int64_t size_bytes,
    const std::string& install_location) {
  return SafeExecute(
      [&, this]() -> DbResult {
        // change_id is the primary key, so saving the same id again replaces the whole row, and
        // the impact and score columns not listed here come back as NULL.
        auto s = db_.CreateStatement(
            "INSERT OR REPLACE INTO software_changes (change_id, timestamp, change_type, "
            "software_name, version_before, version_after, publisher, size_mb, "
            "install_location) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
        if (!s) return {false, "Failed to prepare software change query", 0, 0};
        s->BindText(1, change_id);
        s->BindInt64(2, timestamp);
        s->BindText(3, change_type);
        s->BindText(4, software_name);
        s->BindText(5, version_before);
        s->BindText(6, version_after);
        s->BindText(7, publisher);
        s->BindDouble(8, static_cast<double>(size_bytes) / kBytesInMiB);
        s->BindText(9, install_location);
        if (s->Step()) return {true, "", 0, 0};
        // Only this failure path adds the manager's last error to the message.
        return {false, "Failed to save software change: " + db_.GetLastError(), 0, 0};
      },
      "SaveSoftwareChange");
}

DbResult DbOperationsHandler::SavePerformanceDegradation(const std::string& change_id,
                                                         double cpu_impact, double memory_impact,
                                                         double disk_impact, double overall_score) {
  return SafeExecute(
      [&, this]() -> DbResult {
        // The detection time comes from the handler's clock, not from the caller.
        const std::int64_t now = UnixSeconds(clock_);
        // SQLite draws a fresh random 32-hex-digit degradation_id on each call, so repeated calls
        // for one change_id add separate rows. network_impact, confidence_level and resolved are
        // fixed at 0.0, 0.85 and 0.
        auto s = db_.CreateStatement(
            "INSERT OR REPLACE INTO performance_degradation_events (degradation_id, change_id, "
            "detection_timestamp, cpu_impact, memory_impact, disk_impact, network_impact, "
            "overall_score, confidence_level, resolved) VALUES ((lower(hex(randomblob(16)))), ?, "
            "?, ?, ?, ?, 0.0, ?, 0.85, 0)");
        if (!s) return {false, "Failed to prepare performance degradation query", 0, 0};
        s->BindText(1, change_id);
        s->BindInt64(2, now);
        s->BindDouble(3, cpu_impact);
        s->BindDouble(4, memory_impact);
        s->BindDouble(5, disk_impact);
        s->BindDouble(6, overall_score);
        if (s->Step()) return {true, "", 0, 0};
        // Unlike SaveSoftwareChange, this message carries no database error.
        return {false, "Failed to save performance degradation", 0, 0};
      },
      "SavePerformanceDegradation");
}

}  // namespace Kestrune::Database
