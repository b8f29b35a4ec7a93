/*
 * Keeps process-wide counters of cloud advice, cloud and connectivity results and rollup flushes,
 * and renders them as one JSON object. Each Record method bumps atomics in the shared
 * CloudExchangeCounters and stamps a wall-clock time in milliseconds. The advice and rollup
 * increments are also mirrored into the database when a handler is set. GetCloudStatsJson reads
 * the counters back and adds a seasonal temperature section from a locked snapshot, then the
 * exporter's opportunistic send figures. A failing database, snapshot or exporter is swallowed, so
 * it does not abort recording or reporting.
 */
#include <cmath>
#include <exception>

#include "Core/che/che_engine.h"
#include "Core/che/cloud_exchange_counters.h"
#include "Core/che/cloud_exporter.h"
#include "Core/che/sample_helpers.h"
#include "Core/database/db_operations_handler.h"
#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/json_text.h"

namespace Kestrune::CHE {

using kestrune::SixDigitJsonNumber;

namespace {

// Wall ticks are 100 ns units, so dividing by 10,000 yields milliseconds; every timestamp in the
// counters uses this scale.
std::int64_t WallMillis(const kestrune::platform::Clock& clock) {
  return kestrune::platform::ToWallTicks(clock.WallNow()) / 10'000LL;
}

// Load band 0..5 of a load in percent (20 % per band).
int LoadBand(double load) {
  if (!std::isfinite(load)) return 0;
  const double band = std::trunc(load / 20);
  if (band < 0) return 0;
  return band > 5 ? 5 : static_cast<int>(band);
}

std::int32_t FreshMinutes() {
  try {
    // A setting below 1, or any exception while reading settings, falls back to 5 minutes.
    const std::int32_t minutes = ConfigManager::Instance().GetSettings().cloudConnectivityFreshMinutes;
    return minutes < 1 ? 5 : minutes;
  } catch (...) {
    return 5;
  }
}

}  // namespace

void CHEEngine::RecordAdviceResult(bool success, std::int32_t elapsed_ms, bool cache_hit,
                                   const std::string& /*text*/) {
  CloudExchangeCounters& counters = GetCloudExchangeCounters();
  // Counters are bumped before the database write, so the in-memory figures stay current even when
  // no handler is set or the upsert throws.
  ++(success ? counters.advice_success : counters.advice_failure);
  if (cache_hit) ++counters.advice_cache_hits;
  // Only positive durations add to the total, yet every call counts as a report in the average's
  // divisor.
  if (elapsed_ms > 0) counters.advice_total_ms += elapsed_ms;
  (success ? counters.last_success_ms : counters.last_failure_ms).store(WallMillis(clock_));
  Database::DbOperationsHandler* db = db_handler_.load();
  if (db == nullptr) return;
  try {
    // Database errors are dropped; the atomics already hold the increment.
    db->UpsertCheCloudStatsIncrement(success, elapsed_ms, cache_hit);
  } catch (...) {
  }
}

void CHEEngine::RecordCloudResult(bool success) {
  CloudExchangeCounters& counters = GetCloudExchangeCounters();
  (success ? counters.last_success_ms : counters.last_failure_ms).store(WallMillis(clock_));
}

void CHEEngine::RecordCloudConnectivity(bool success) {
  CloudExchangeCounters& counters = GetCloudExchangeCounters();
  (success ? counters.conn_last_ok_ms : counters.conn_last_err_ms).store(WallMillis(clock_));
}

void CHEEngine::RecordRollupFlush(std::int32_t states, std::int32_t samples) {
  CloudExchangeCounters& counters = GetCloudExchangeCounters();
  ++counters.rollup_flushes;
  if (states > 0) counters.rollup_states_total += states;
  if (samples > 0) counters.rollup_samples_total += samples;
  Database::DbOperationsHandler* db = db_handler_.load();
  if (db == nullptr) return;
  try {
    db->UpsertCheRollupIncrement(states, samples);
  } catch (...) {
  }
}

std::string CHEEngine::GetCloudStatsJson() const {
  const CloudExchangeCounters& counters = GetCloudExchangeCounters();
  const std::int32_t success = counters.advice_success.load();
  const std::int32_t failure = counters.advice_failure.load();
  // Summed in 64 bits so two large 32-bit counts cannot overflow.
  const std::int64_t reports = static_cast<std::int64_t>(success) + failure;
  // No reports yields 0 instead of a division by zero; e.g. 3 successes, 1 failure and 1,000 ms
  // total give 250.
  const double average =
      reports < 1 ? 0.0
                  : static_cast<double>(counters.advice_total_ms.load()) / static_cast<double>(reports);
  const std::int64_t now_ms = WallMillis(clock_);
  const std::int64_t conn_ok = counters.conn_last_ok_ms.load();
  // Connectivity counts as current only when a success was stamped and lies within FreshMinutes of
  // now; with 5 minutes the allowed gap is 300,000 ms, and a stamp of 0 always gives false.
  const bool cloud_ok =
      conn_ok > 0 && now_ms - conn_ok <= static_cast<std::int64_t>(FreshMinutes()) * 60000;

  // The object is left open here; the later sections append their keys and the final append closes
  // it.
  std::string json = "{\"advice_success\":" + std::to_string(success) +
                     ",\"advice_failure\":" + std::to_string(failure) +
                     ",\"advice_cache_hits\":" + std::to_string(counters.advice_cache_hits.load()) +
                     ",\"advice_avg_ms\":" + SixDigitJsonNumber(average) +
                     ",\"cloud_ok\":" + (cloud_ok ? "true" : "false") +
                     ",\"last_success_ms\":" + std::to_string(counters.last_success_ms.load()) +
                     ",\"last_failure_ms\":" + std::to_string(counters.last_failure_ms.load()) +
                     ",\"conn_last_ok_ms\":" + std::to_string(conn_ok) +
                     ",\"conn_last_err_ms\":" + std::to_string(counters.conn_last_err_ms.load()) +
                     ",\"rollup_flushes\":" + std::to_string(counters.rollup_flushes.load()) +
                     ",\"rollup_states_total\":" +
                     std::to_string(counters.rollup_states_total.load()) +
                     ",\"rollup_samples_total\":" +
                     std::to_string(counters.rollup_samples_total.load());

  // Seasonal section, from a copy taken under the metrics lock.
  try {
    const SeasonalSnapshot seasonal = GetSeasonalSnapshot();
    const int hour = kestrune::platform::ToLocalTime(
                         std::chrono::system_clock::to_time_t(clock_.WallNow()))
                         .tm_hour;
    // The output's "load_band" reports only the CPU band; the GPU band is used just for its
    // baseline lookup. A missing load counts as 0 and lands in band 0.
    const int cpu_band = LoadBand(seasonal.last_cpu_load.value_or(0.0));
    const int gpu_band = LoadBand(seasonal.last_gpu_load.value_or(0.0));
    // Looks up the bucket for the component name, the current local hour and the given band; an
    // absent bucket reports 0.
    const auto baseline = [&](const std::string& name, int band) {
      const auto it = seasonal.buckets.find(MakeSeasonalKey(name, hour, band));
      return it == seasonal.buckets.end() ? 0.0 : it->second.mean_temp;
    };
    std::string section =
        ",\"hour_of_day\":" + std::to_string(hour) + ",\"load_band\":" + std::to_string(cpu_band) +
        ",\"baseline_cpu_c\":" + SixDigitJsonNumber(baseline("CPU", cpu_band)) +
        ",\"current_cpu_c\":" + SixDigitJsonNumber(seasonal.last_cpu_temp.value_or(0.0)) +
        ",\"baseline_gpu_c\":" + SixDigitJsonNumber(baseline("GPU", gpu_band)) +
        ",\"current_gpu_c\":" + SixDigitJsonNumber(seasonal.last_gpu_temp.value_or(0.0));
    // The section is built completely before appending, so an exception part-way through leaves no
    // partial keys in the JSON.
    json += section;
  } catch (const std::exception&) {
  }

  // Both opportunistic keys are always written; they stay 0 if the exporter throws.
  std::int64_t opp_last = 0;
  std::int32_t opp_today = 0;
  try {
    const OpportunisticStats stats = GetCloudExporter().GetOpportunisticStats();
    opp_last = stats.last_ms;
    opp_today = stats.sent_today;
  } catch (...) {
  }
  json += ",\"opp_last_ms\":" + std::to_string(opp_last) +
          ",\"opp_sent_today\":" + std::to_string(opp_today) + "}";
  return json;
}

}  // namespace Kestrune::CHE
