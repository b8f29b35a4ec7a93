// Engine statistics rows: the cloud-exchange counters and the seasonal
// temperature baselines of the analysis engine.
#include "Core/database/db_operations_handler.h"
#include "Core/database/sql_statement.h"
#include "Core/database/sqlite_manager.h"

namespace Kestrune::Database {
namespace {

// Shared by the initializing insert and both increment upserts. All counters live in the single
// row with id 1, and each statement names this column list so its VALUES line up with it.
constexpr const char* kColumns =
    "(id, advice_success, advice_failure, advice_cache_hits, advice_total_ms, rollup_flushes, "
    "rollup_states, rollup_samples, updated_at)";

// Clamps the increments so counters never shrink: -5 and 0 both give 0, and 7 stays 7.
std::int32_t NonNegative(std::int32_t value) { return value > 0 ? value : 0; }

}  // namespace

DbResult DbOperationsHandler::LoadCheCloudStats(CheCloudStatsRow& row) {
  return SafeExecute(
      [this, &row]() -> DbResult {
        // A NULL updated_at reads back as the current time.
        if (auto s = db_.CreateStatement(
                "SELECT advice_success, advice_failure, advice_cache_hits, advice_total_ms, "
                "rollup_flushes, rollup_states, rollup_samples, "
                "COALESCE(updated_at, strftime('%s','now')) FROM che_cloud_stats WHERE id=1");
            s && s->StepRow()) {
          // The brace order must match the SELECT column order, with updated_at last.
          row = {s->ColumnInt64(0), s->ColumnInt64(1), s->ColumnInt64(2), s->ColumnInt64(3),
                 s->ColumnInt64(4), s->ColumnInt64(5), s->ColumnInt64(6), s->ColumnInt64(7)};
          return {true, "loaded", 0, 0};
        }
        // This path runs when row 1 is missing or the select cannot be prepared. OR IGNORE leaves
        // an existing row untouched, the Step result is not checked, and the caller gets zeroed
        // counters with a success result.
        if (auto s =
                db_.CreateStatement(std::string("INSERT OR IGNORE INTO che_cloud_stats ") +
                                    kColumns + " VALUES (1,0,0,0,0,0,0,0,strftime('%s','now'))")) {
          s->Step();
        }
        row = CheCloudStatsRow{};
        return {true, "initialized", 0, 0};
      },
      "LoadCheCloudStats");
}

DbResult DbOperationsHandler::UpsertCheCloudStatsIncrement(bool success, std::int32_t elapsed_ms,
                                                           bool cache_hit) {
  return SafeExecute(
      [=, this]() -> DbResult {
        // The first call creates row 1 with this call's values; later calls add them to the stored
        // totals. For success=false, elapsed_ms=-3 and cache_hit=true, advice_failure and
        // advice_cache_hits each rise by 1 and advice_total_ms by 0.
        if (auto s = db_.CreateStatement(
                std::string("INSERT INTO che_cloud_stats ") + kColumns +
                " VALUES (1, ?, ?, ?, ?, 0, 0, 0, strftime('%s','now')) ON CONFLICT(id) DO "
                "UPDATE SET  advice_success = advice_success + excluded.advice_success, "
                "advice_failure = advice_failure + excluded.advice_failure, "
                "advice_cache_hits = advice_cache_hits + excluded.advice_cache_hits, "
                "advice_total_ms = advice_total_ms + excluded.advice_total_ms, "
                "updated_at = strftime('%s','now')")) {
          s->BindInt(1, success ? 1 : 0);
          s->BindInt(2, success ? 0 : 1);
          s->BindInt(3, cache_hit ? 1 : 0);
          s->BindInt(4, NonNegative(elapsed_ms));
          s->Step();
        }
        // Reports "ok" even when the prepare or the Step failed.
        return {true, "ok", 0, 0};
      },
      "UpsertCheCloudStatsIncrement");
}

DbResult DbOperationsHandler::UpsertCheRollupIncrement(std::int32_t states, std::int32_t samples) {
  return SafeExecute(
      [=, this]() -> DbResult {
        // Each call counts one flush and touches only the rollup columns, leaving the advice
        // counters as they are.
        if (auto s = db_.CreateStatement(
                std::string("INSERT INTO che_cloud_stats ") + kColumns +
                " VALUES (1, 0, 0, 0, 0, 1, ?, ?, strftime('%s','now')) ON CONFLICT(id) DO "
                "UPDATE SET  rollup_flushes = rollup_flushes + excluded.rollup_flushes, "
                "rollup_states = rollup_states + excluded.rollup_states, "
                "rollup_samples = rollup_samples + excluded.rollup_samples, "
                "updated_at = strftime('%s','now')")) {
          s->BindInt(1, NonNegative(states));
          s->BindInt(2, NonNegative(samples));
          s->Step();
        }
        return {true, "ok", 0, 0};
      },
      "UpsertCheRollupIncrement");
}

DbResult DbOperationsHandler::LoadSeasonalBaselines(std::vector<SeasonalBaselineRow>& rows) {
  return SafeExecute(
      [this, &rows]() -> DbResult {
        // The vector is cleared before the prepare, so a failed prepare returns an empty list.
        rows.clear();
        auto s = db_.CreateStatement(
            "SELECT component_type, hour_of_day, load_band, mean_temp, sample_count, "
            "last_updated FROM che_seasonal_temp_baselines");
        if (!s) return {false, "prepare failed", 0, 0};
        while (s->StepRow()) {
          rows.push_back({s->ColumnText(0), s->ColumnInt(1), s->ColumnInt(2), s->ColumnDouble(3),
                          s->ColumnInt(4), s->ColumnInt64(5)});
        }
        return {true, "", 0, static_cast<std::int32_t>(rows.size())};
      },
      "LoadSeasonalBaselines");
}

DbResult DbOperationsHandler::UpsertSeasonalBaseline(const SeasonalBaselineRow& row) {
  return SafeExecute(
      [this, &row]() -> DbResult {
        // Rows are keyed by (component_type, hour_of_day, load_band). On conflict, mean_temp and
        // sample_count are replaced rather than added, and last_updated is set by the database's
        // clock.
        auto s = db_.CreateStatement(
            "INSERT INTO che_seasonal_temp_baselines (component_type, hour_of_day, load_band, "
            "mean_temp, sample_count, last_updated) VALUES (?, ?, ?, ?, ?, "
            "strftime('%s','now')) ON CONFLICT(component_type, hour_of_day, load_band) DO UPDATE "
            "SET mean_temp = excluded.mean_temp, sample_count = excluded.sample_count, "
            "last_updated = excluded.last_updated");
        if (!s) return {false, "prepare failed", 0, 0};
        s->BindText(1, row.component_type);
        s->BindInt(2, row.hour_of_day);
        s->BindInt(3, row.load_band);
        s->BindDouble(4, row.mean_temp);
        s->BindInt(5, row.sample_count);
        if (s->Step()) return {true, "", 0, 1};
        return {false, "execute failed", 0, 0};
      },
      "UpsertSeasonalBaseline");
}

}  // namespace Kestrune::Database
