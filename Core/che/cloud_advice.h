#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Core/che/cloud_services.h"
#include "Core/che/proposed_event.h"

namespace Kestrune::CHE {

// One cached advice answer.
struct AdviceCacheEntry {
  std::string recommended_action_en;
  std::string recommended_action_el;
  std::int64_t expires_at = 0;  // steady clock, nanoseconds
  double warn = 0.0;
  double crit = 0.0;
};

// Cached answers by situation key (DigestHex16 of AdviceCacheKeyText).
using AdviceCache = std::unordered_map<std::string, AdviceCacheEntry>;

// The advice exchange's counts since the process started.
struct AdviceCounters {
  std::uint32_t advice_calls = 0;       // requests sent
  std::uint32_t advice_success = 0;     // answers that carried advice
  std::uint32_t advice_timeouts = 0;    // exchanges that failed
  std::uint32_t advice_cache_hits = 0;  // answers taken from the cache
};

// Asks the cloud for a recommended action (English and Greek) and tuned
// thresholds for the situation of a proposed event, and keeps each answer
// for the time the cloud allows, so repeated raises of one situation cost no
// request. A failed exchange, or an answer without texts, is no error: the
// caller then uses its built-in action.
//
// Threading: Fetch and the accessors may be called from any thread.
// mutex_ guards the cache and the counters and is never held during the
// request or while calling the engine hooks, so a slow exchange does not
// hold up other callers' cache hits.
class CloudAdvice {
 public:
  // `services` may leave members empty: each call uses the process-wide one
  // for those, resolved at call time (never while constructing, so the
  // engine's own constructor can build the process-wide instance).
  explicit CloudAdvice(CloudServices services = {});

  CloudAdvice(const CloudAdvice&) = delete;
  CloudAdvice& operator=(const CloudAdvice&) = delete;

  // The process-wide advice client, built on first use and destroyed at
  // process exit.
  static CloudAdvice& Instance();

  // True when advice texts were obtained; the four outputs then hold them
  // and the thresholds (0 for what the answer did not give). An answer
  // without texts still writes its warn and crit; a failure leaves every
  // output as it was.
  bool Fetch(const ProposedEvent& event, std::string& en, std::string& el, double& warn,
             double& crit);

  AdviceCounters Counters() const;
  std::size_t CacheSize() const;

 private:
  // Stores an answer, first dropping every entry that has expired by `now`.
  void StoreAnswer(const std::string& key, AdviceCacheEntry entry, std::int64_t now);

  const CloudServices services_;

  mutable std::mutex mutex_;
  AdviceCache cache_;        // guarded by mutex_
  AdviceCounters counters_;  // guarded by mutex_
};

// The decision manager's advice function: CloudAdvice::Instance().Fetch.
bool TryFetchCloudAdvice(const ProposedEvent& event, std::string& en, std::string& el,
                         double& warn, double& crit);

// The metric as the cloud names it: a CPU, GPU or memory "utilization",
// "utilization_percent" or "usage" becomes "cpu_usage", "gpu_usage" or
// "memory_usage"; network rates become "nic_throughput" and disk rates
// "disk_io". Anything else is kept.
std::string NormalizeAdviceMetric(std::string_view component, std::string_view metric);

// The situation an answer is cached for: component, metric, activity label,
// value and reference rounded down to a tenth, and the top process when
// there is one, joined by "|".
std::string AdviceCacheKeyText(const ProposedEvent& event, std::string_view activity_label,
                               std::string_view top_process);

// The advice request body for `event` seen under `activity_label` with
// `top_process` driving the load. The machine goes out as its salted hash
// ("m_unknown" without an identity row) and the hardware as its bucket key,
// both read from the database for every request.
std::string BuildAdviceRequestJson(const ProposedEvent& event, const std::string& activity_label,
                                   const std::string& top_process);
std::string BuildAdviceRequestJson(const CloudServices& services, const ProposedEvent& event,
                                   const std::string& activity_label,
                                   const std::string& top_process);

// POSTs `body` as JSON to `url`, with the advice client's user agent and
// 800 ms for every phase. True when an answer with a non-empty body
// arrived (any status), which then replaces `response`.
bool PostJsonHttps(const std::string& url, const std::string& body, std::string& response);
bool PostJsonHttps(const CloudEndpoint& endpoint, const std::string& url, const std::string& body,
                   std::string& response);

}  // namespace Kestrune::CHE
