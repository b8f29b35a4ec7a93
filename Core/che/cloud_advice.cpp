/*
 * Obtains cloud advice for a proposed event and caches it by situation. Fetch reads the activity
 * label and likely cause process through the engine hooks, digests them with the event into a key,
 * and answers from the cache when an unexpired entry exists. Otherwise it builds a hand-written
 * JSON body, POSTs it through the endpoint, reads the answer, and caches it until its time to live
 * runs out. mutex_ guards the cache and counters only; the request, the database reads and every
 * hook call run outside it. Services are resolved on each call.
 */
#include "Core/che/cloud_advice.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>

#include "Core/che/che_log.h"
#include "Core/che/cloud_advice_answer.h"
#include "Core/che/cloud_endpoint.h"
#include "Core/che/cloud_engine_hooks.h"
#include "Core/che/cloud_exporter.h"
#include "Core/che/cloud_machine_hash.h"
#include "Core/che/cloud_text.h"
#include "Core/platform/base/clock.h"
#include "Core/platform/net/http_client.h"
#include "Core/shared-utils/json_text.h"

namespace Kestrune::CHE {

using kestrune::SixDigitJsonNumber;
namespace {

constexpr std::string_view kAdvicePath = "/functions/v1/advice";
constexpr char kAdviceUserAgent[] = "Kestrune/CHE-Client";
// PostJson gives this limit to every timeout phase of the request, so one exchange can take longer
// than 800 ms in total.
constexpr std::chrono::milliseconds kAdvicePhaseLimit{800};
// The counts are logged only when a Fetch that reached the cloud leaves advice_calls at a multiple
// of 50.
constexpr std::uint32_t kAdviceStatisticsEvery = 50;
constexpr std::size_t kAdviceCacheBuckets = 8;
constexpr std::int64_t kAdviceNanosPerSecond = 1'000'000'000;

// Lookup, expiry and elapsed time all use the steady clock, so a change of wall time never moves
// an expiry.
std::int64_t AdviceSteadyNanos(const kestrune::platform::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.SteadyNow().time_since_epoch())
      .count();
}

// The lookup time plus the answer's time to live; held at the int64 range
// rather than wrapping, so a long time to live never turns into a past one.
std::int64_t AdviceExpiry(std::int64_t lookup_ns, std::int32_t ttl_s) {
  // An int32 of seconds times 1e9 stays far inside int64, so only the addition can overflow. For
  // example, ttl 900 gives 900'000'000'000 ns.
  const std::int64_t ttl_ns = static_cast<std::int64_t>(ttl_s) * kAdviceNanosPerSecond;
  std::int64_t expires_at = 0;
  // An overflowing sum is clamped to the end of the range that matches the sign of the TTL. A
  // negative TTL that underflows gives the minimum, which is already past.
  if (__builtin_add_overflow(lookup_ns, ttl_ns, &expires_at)) {
    return ttl_ns > 0 ? std::numeric_limits<std::int64_t>::max()
                      : std::numeric_limits<std::int64_t>::min();
  }
  return expires_at;
}

// A value rounded down to a tenth, in the default stream format.
std::string AdviceKeyNumber(double value) {
  // floor rounds toward negative infinity, so 87.46 becomes "87.4" and -1.25 becomes "-1.3". {:g}
  // drops trailing zeros, so 50.0 prints "50".
  return fmt::format("{:g}", std::floor(value * 10.0) / 10.0);
}

}  // namespace

// Components are matched exactly and case-sensitively. A "usage" metric of any other component,
// such as "Disk", is returned unchanged.
std::string NormalizeAdviceMetric(std::string_view component, std::string_view metric) {
  if (metric == "utilization" || metric == "utilization_percent" || metric == "usage") {
    if (component == "CPU") return "cpu_usage";
    if (component == "GPU") return "gpu_usage";
    if (component == "Memory") return "memory_usage";
  }
  if (metric == "download_mbps" || metric == "network_mbps") return "nic_throughput";
  if (metric == "read_speed" || metric == "write_speed" || metric == "disk_io_rate") {
    return "disk_io";
  }
  return std::string(metric);
}

// The raw metric name goes into the key. Two spellings that NormalizeAdviceMetric maps to one
// cloud name are therefore cached separately. Example: CPU, usage, label Gaming, 87.46 and 50 give
// "CPU|usage|Gaming|87.4|50".
std::string AdviceCacheKeyText(const ProposedEvent& event, std::string_view activity_label,
                               std::string_view top_process) {
  std::string text = fmt::format("{}|{}|{}|{}|{}", event.component, event.metric, activity_label,
                                 AdviceKeyNumber(event.value), AdviceKeyNumber(event.reference));
  // Without a top process the key has no trailing "|" part.
  if (!top_process.empty()) {
    text += '|';
    text.append(top_process);
  }
  return text;
}

std::string BuildAdviceRequestJson(const ProposedEvent& event, const std::string& activity_label,
                                   const std::string& top_process) {
  return BuildAdviceRequestJson(CloudServices{}, event, activity_label, top_process);
}

std::string BuildAdviceRequestJson(const CloudServices& services, const ProposedEvent& event,
                                   const std::string& activity_label,
                                   const std::string& top_process) {
  const CloudServices s = services.Resolved();
  // The timestamp sent to the server comes from the wall clock, unlike the steady times used for
  // caching.
  const std::int64_t timestamp_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                        s.clock->WallNow().time_since_epoch())
                                        .count();
  // The body is assembled by hand. Every string goes through EscapeJsonText and every number
  // through SixDigitJsonNumber, so the output stays valid JSON.
  std::string body = "{\"version\":\"1.0\"";
  const std::string machine_hash = s.machine_hash->ForStoredIdentity(*s.database);
  body += ",\"machine_hash\":\"" + EscapeJsonText(machine_hash) + "\"";
  body += ",\"bucket_key\":\"" + EscapeJsonText(BuildHardwareBucketKey(*s.database)) + "\"";
  body += fmt::format(",\"timestamp_ms\":{}", timestamp_ms);
  body += ",\"state\":\"" + EscapeJsonText(activity_label) + "\"";
  body += ",\"component\":\"" + EscapeJsonText(event.component) + "\"";
  body += ",\"metric\":\"" + EscapeJsonText(NormalizeAdviceMetric(event.component, event.metric)) +
          "\"";
  body += ",\"value\":" + SixDigitJsonNumber(event.value);
  body += ",\"baseline\":" + SixDigitJsonNumber(event.reference);
  body += ",\"persistence_s\":60";
  // When no process is known, the top_processes member is left out entirely rather than sent as an
  // empty array.
  if (!top_process.empty()) {
    body += ",\"top_processes\":[{\"name\":\"" + EscapeJsonText(top_process) + "\"}]";
  }
  body += "}";
  return body;
}

bool PostJsonHttps(const std::string& url, const std::string& body, std::string& response) {
  return PostJsonHttps(CloudEndpoint::Instance(), url, body, response);
}

bool PostJsonHttps(const CloudEndpoint& endpoint, const std::string& url, const std::string& body,
                   std::string& response) {
  kestrune::platform::HttpResult result =
      endpoint.PostJson(url, body, kAdviceUserAgent, kAdvicePhaseLimit);
  // Any HTTP status counts as an answer. Only a request that did not complete, or one with an
  // empty body, fails, and a failure leaves `response` untouched.
  if (!result.completed || result.body.empty()) return false;
  response = std::move(result.body);
  return true;
}

CloudAdvice::CloudAdvice(CloudServices services) : services_(std::move(services)) {
  // rehash sets only the initial bucket count. With a load factor of 1, the map adds buckets once
  // it holds more than eight entries.
  cache_.max_load_factor(1.0f);
  cache_.rehash(kAdviceCacheBuckets);
}

// The function-local static is initialised once, in a thread-safe way, on first call.
CloudAdvice& CloudAdvice::Instance() {
  static CloudAdvice advice;
  return advice;
}

AdviceCounters CloudAdvice::Counters() const {
  // The whole struct is copied under the lock, so the four counts form one consistent snapshot.
  std::lock_guard lock(mutex_);
  return counters_;
}

std::size_t CloudAdvice::CacheSize() const {
  std::lock_guard lock(mutex_);
  return cache_.size();
}

void CloudAdvice::StoreAnswer(const std::string& key, AdviceCacheEntry entry, std::int64_t now) {
  // The key holds the value to a tenth, so situations keep changing; an
  // answer no lookup can use any more would otherwise stay for good.
  std::erase_if(cache_, [now](const auto& item) { return item.second.expires_at <= now; });
  // Replaces any entry for the same key, for example one stored by a concurrent Fetch for the same
  // situation.
  cache_.insert_or_assign(key, std::move(entry));
}

bool CloudAdvice::Fetch(const ProposedEvent& event, std::string& en, std::string& el,
                        double& warn, double& crit) {
  try {
    const CloudServices s = services_.Resolved();
    CloudEngineHooks& hooks = *s.hooks;
    // An exception from the label call reaches the outer catch and fails the Fetch. One from the
    // cause process is swallowed, and the key is then built without a process.
    const std::string label = hooks.GetCurrentActivityLabel();
    std::string top_process;
    try {
      top_process = hooks.GetLikelyCauseProcess();
    } catch (...) {
      top_process.clear();
    }

    const std::string key = DigestHex16(AdviceCacheKeyText(event, label, top_process));
    // The expiry is counted from this lookup time, so time spent waiting on the request is part of
    // the TTL.
    const std::int64_t lookup_ns = AdviceSteadyNanos(*s.clock);
    {
      std::unique_lock lock(mutex_);
      const auto it = cache_.find(key);
      // The comparison is strict, so an entry expires exactly at expires_at, matching the <= test
      // in StoreAnswer.
      if (it != cache_.end() && lookup_ns < it->second.expires_at) {
        en = it->second.recommended_action_en;
        el = it->second.recommended_action_el;
        warn = it->second.warn;
        crit = it->second.crit;
        ++counters_.advice_cache_hits;
        // The lock is released before the hook call, so the engine's locks are never taken while
        // mutex_ is held.
        lock.unlock();
        hooks.RecordAdviceResult(true, 0, true, "");
        return true;
      }
    }

    const std::string body = BuildAdviceRequestJson(s, event, label, top_process);
    {
      std::lock_guard lock(mutex_);
      // A call is counted before sending, so a failed exchange counts both as a call and as a
      // timeout.
      ++counters_.advice_calls;
    }
    const std::int64_t start_ns = AdviceSteadyNanos(*s.clock);
    std::string response;
    if (!PostJsonHttps(*s.endpoint, s.endpoint->Url(kAdvicePath), body, response)) {
      {
        std::lock_guard lock(mutex_);
        ++counters_.advice_timeouts;
      }
      hooks.RecordAdviceResult(false, 0, false, "");
      return false;
    }

    // The body may be an error page of any status. ReadAdviceAnswer handles any text.
    const AdviceAnswer answer = ReadAdviceAnswer(response);
    // Only answers that carry text are cached and counted as successes. An answer without text is
    // asked for again on the next Fetch.
    if (answer.HasAdvice()) {
      const std::int64_t now_ns = AdviceSteadyNanos(*s.clock);
      // Elapsed milliseconds are clamped to the int32 range before being reported.
      const auto elapsed_ms = static_cast<std::int32_t>(
          std::min<std::int64_t>((now_ns - start_ns) / 1'000'000,
                                 std::numeric_limits<std::int32_t>::max()));
      {
        std::lock_guard lock(mutex_);
        ++counters_.advice_success;
        // A TTL of 0 or less gives an expiry at or before the lookup time. Such an entry never
        // serves a hit and is swept at the next store.
        StoreAnswer(key,
                    AdviceCacheEntry{answer.recommended_action_en, answer.recommended_action_el,
                                     AdviceExpiry(lookup_ns, answer.ttl_s), answer.warn,
                                     answer.crit},
                    now_ns);
      }
      hooks.RecordAdviceResult(true, elapsed_ms, false, "");
    }

    const AdviceCounters counts = Counters();
    // Counters() takes the lock again, so this snapshot may already include other threads' calls.
    if (counts.advice_calls % kAdviceStatisticsEvery == 0) {
      LogChe(LogLevel::DEBUG,
             fmt::format("[CHE Advice] calls={}, success={}, timeouts={}, cache_hits={}",
                         counts.advice_calls, counts.advice_success, counts.advice_timeouts,
                         counts.advice_cache_hits));
    }

    warn = answer.warn;
    crit = answer.crit;
    if (!answer.HasAdvice()) return false;
    en = answer.recommended_action_en;
    el = answer.recommended_action_el;
    return true;
  } catch (const std::exception& e) {
    LogChe(LogLevel::WARN, std::string("CHE cloud advice error: ") + e.what());
    return false;
  } catch (...) {
    LogChe(LogLevel::WARN, "CHE cloud advice error: unknown exception");
    return false;
  }
}

bool TryFetchCloudAdvice(const ProposedEvent& event, std::string& en, std::string& el,
                         double& warn, double& crit) {
  return CloudAdvice::Instance().Fetch(event, en, el, warn, crit);
}

}  // namespace Kestrune::CHE
