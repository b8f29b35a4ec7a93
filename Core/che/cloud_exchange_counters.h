#pragma once

#include <atomic>
#include <cstdint>

namespace Kestrune::CHE {

// The process's bookkeeping of cloud exchanges: counters of advice
// requests and rollup flushes (the seven persisted in che_cloud_stats) and
// the wall-clock milliseconds of the last exchanges and probes (memory
// only, 0 = none). Zero at process start; engine initialisation restores
// the persisted seven.
//
// Threading: every field is atomic; reporters and readers on any thread.
// A document reads each field once, so its members may reflect different
// moments.
struct CloudExchangeCounters {
  std::atomic<std::int32_t> advice_success{0};
  std::atomic<std::int32_t> advice_failure{0};
  std::atomic<std::int32_t> advice_cache_hits{0};
  std::atomic<std::int64_t> advice_total_ms{0};
  std::atomic<std::int64_t> last_success_ms{0};
  std::atomic<std::int64_t> last_failure_ms{0};
  std::atomic<std::int64_t> conn_last_ok_ms{0};
  std::atomic<std::int64_t> conn_last_err_ms{0};
  std::atomic<std::int32_t> rollup_flushes{0};
  std::atomic<std::int64_t> rollup_states_total{0};
  std::atomic<std::int64_t> rollup_samples_total{0};
};

// The process-wide counters, built on first use and never destroyed
// before the engine.
//
// Threading: safe from any thread.
CloudExchangeCounters& GetCloudExchangeCounters();

}  // namespace Kestrune::CHE
