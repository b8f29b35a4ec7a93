// Maintenance operations of the scheduled workers: the daily roll-up of the
// hourly telemetry summaries, the WAL truncation and two no-ops.
#include "Core/database/db_log.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/sql_statement.h"
#include "Core/database/sqlite_manager.h"

namespace Kestrune::Database {
namespace {

// Day boundaries are Unix seconds floored to a multiple of this, so each daily row covers one
// whole UTC day.
constexpr std::int64_t kSecondsPerDay = 86400;

// The day's mean of one component and metric, weighted by sample counts;
// `alias` names the subquery's table.
std::string DayMean(const std::string& alias) {
  // Correlated subquery that recomputes the sample-weighted mean for the outer row's component
  // type, id and metric over the outer query's window; each call adds two placeholders, window
  // start then window end. Example: hours with avg 10 over 1 sample and avg 20 over 3 samples give
  // (10 + 60) / 4 = 17.5.
  return "(SELECT SUM(" + alias + ".avg_value * " + alias + ".sample_count) / SUM(" + alias +
         ".sample_count) FROM telemetry_hourly " + alias + " WHERE " + alias +
         ".hour_timestamp >= ? AND " + alias + ".hour_timestamp < ? AND " + alias +
         ".component_type = telemetry_hourly.component_type AND " + alias +
         ".component_id = telemetry_hourly.component_id AND " + alias +
         ".metric_name = telemetry_hourly.metric_name)";
}

std::string DailyRollupSql() {
  // Placeholders run 1 for date_timestamp, 2-3 for the th2 subquery, 4-5 for th3 and 6-7 for the
  // outer WHERE. std_dev pools the hours: it is the root of the unweighted average of each hour's
  // variance plus that hour's squared distance from the day mean. INSERT OR REPLACE on the daily
  // table's unique key makes a rerun for the same day overwrite its rows. Groups whose sample
  // counts sum to zero are left out.
  return "INSERT OR REPLACE INTO telemetry_daily (date_timestamp, component_type, component_id, "
         "metric_name, min_value, max_value, avg_value, p50_value, p95_value, std_dev, "
         "sample_count) "
         "SELECT ? as date_timestamp, component_type, component_id, metric_name, "
         "MIN(min_value) as min_value, MAX(max_value) as max_value, "
         "SUM(avg_value * sample_count) / SUM(sample_count) as avg_value, "
         "AVG(p50_value) as p50_value, MAX(p95_value) as p95_value, "
         "SQRT(AVG(std_dev * std_dev + (avg_value - " +
         DayMean("th2") + ") * (avg_value - " + DayMean("th3") +
         "))) as std_dev, "
         "SUM(sample_count) as sample_count "
         "FROM telemetry_hourly WHERE hour_timestamp >= ? AND hour_timestamp < ? "
         "GROUP BY component_type, component_id, metric_name HAVING SUM(sample_count) > 0";
}

}  // namespace

DbResult DbOperationsHandler::AggregateMinuteData() {
  // Does no work and reports success with no rows.
  return SafeExecute([]() -> DbResult { return {true, "", 0, 0}; }, "AggregateMinuteData");
}

DbResult DbOperationsHandler::AggregateToDaily() {
  return SafeExecute(
      [this]() -> DbResult {
        // Example: a clock at 100000 gives today 86400 and yesterday 0, so the window [yesterday,
        // today) is the whole previous day.
        const std::int64_t today = UnixSeconds(clock_) / kSecondsPerDay * kSecondsPerDay;
        const std::int64_t yesterday = today - kSecondsPerDay;
        auto s = db_.CreateStatement(DailyRollupSql());
        if (!s) return {false, "Failed to prepare daily aggregation query", 0, 0};
        s->BindInt64(1, yesterday);
        // Binds the three start/end pairs at 2-3, 4-5 and 6-7. All three pairs must match so that
        // the subqueries average the same hours the outer query groups.
        for (int pair = 0; pair < 3; ++pair) {
          s->BindInt64(2 + pair * 2, yesterday);
          s->BindInt64(3 + pair * 2, today);
        }
        const SqlStatement::WriteOutcome outcome = s->StepWrite();
        if (!outcome.ok) return {false, "Failed to aggregate daily data: " + outcome.error, 0, 0};
        // The count of rows the statement wrote becomes rows_affected.
        const int changes = outcome.changes;
        LogDatabase(LogLevel::DEBUG, "[DB_HANDLER] Daily aggregation completed: " +
                                         std::to_string(changes) + " metrics aggregated");
        return {true, "", 0, changes};
      },
      "AggregateToDaily");
}

// The days argument is ignored; the only step is a truncating WAL checkpoint whose result is not
// checked, so the lambda always returns success.
DbResult DbOperationsHandler::CleanOldData(std::int32_t /*days*/) {
  return SafeExecute(
      [this]() -> DbResult {
        db_.ExecuteSQL("PRAGMA wal_checkpoint(TRUNCATE);");
        return {true, "", 0, 0};
      },
      "CleanOldData");
}

DbResult DbOperationsHandler::RecalculateBaselines() {
  return SafeExecute(
      []() -> DbResult {
        // Does no work; the success result carries only this message.
        return {true, "CHE handles baselines automatically", 0, 0};
      },
      "RecalculateBaselines");
}

}  // namespace Kestrune::Database
