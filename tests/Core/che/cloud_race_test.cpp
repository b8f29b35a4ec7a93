// The cloud clients' threads: the advice client under concurrent callers
// and the endpoint's abort from another thread while a request is in
// flight.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "Core/che/cloud_advice.h"
#include "Core/che/cloud_endpoint.h"
#include "Core/platform/net/http_client.h"
#include "tests/Core/che/advice_test_rig.h"
#include "tests/Core/che/recording_cloud_hooks.h"

namespace Kestrune::CHE {
namespace {

using testing::AdviceOutputs;
using testing::AdviceTestRig;
using testing::Ask;
using testing::CpuUtilizationEvent;
using testing::RecordingCloudHooks;

// An answer the fake server holds back until ReleaseHeld.
kestrune::testing::ScriptedHttpAnswer HeldAnswer() {
  kestrune::testing::ScriptedHttpAnswer answer;
  answer.hold = true;
  return answer;
}

// Six threads each ask 20 times over four CPU values. Every answer must come from the one cache or
// one request, and per-situation misses are bounded.
TEST(CloudRaceTest, ConcurrentAdviceCallersShareOneCache) {
  AdviceTestRig rig;
  rig.Answer(R"({"recommended_action_en":"a","recommended_action_el":"b","cache_ttl_s":600})");
  CloudAdvice advice(rig.Services());

  constexpr int kCallers = 6;
  constexpr int kRaises = 20;
  constexpr int kSituations = 4;
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kRaises; ++i) {
        // (t + i) % 4 picks among 10, 20, 30 and 40; for example t = 2 and i = 3 gives 5 % 4 = 1,
        // so 20.0.
        const double value = 10.0 * ((t + i) % kSituations + 1);
        const AdviceOutputs outputs =
            Ask(advice, CpuUtilizationEvent(value), AdviceOutputs{false, "", "", -1, -1});
        if (outputs != AdviceOutputs{true, "a", "b", 0, 0}) ++wrong;
      }
    });
  }
  for (auto& caller : callers) caller.join();

  EXPECT_EQ(wrong.load(), 0);
  const AdviceCounters counters = advice.Counters();
  EXPECT_EQ(counters.advice_calls + counters.advice_cache_hits,
            static_cast<std::uint32_t>(kCallers * kRaises));
  // Each counted call must match one request the server saw.
  EXPECT_EQ(counters.advice_calls, rig.Server().RequestCount());
  EXPECT_EQ(counters.advice_success, counters.advice_calls);
  EXPECT_EQ(counters.advice_timeouts, 0u);
  // Every situation is asked for, and no caller asks for one it has seen.
  EXPECT_GE(counters.advice_calls, static_cast<std::uint32_t>(kSituations));
  // Each caller can miss a given situation at most once, so there are at most 6 × 4 = 24 calls.
  EXPECT_LE(counters.advice_calls, static_cast<std::uint32_t>(kCallers * kSituations));
  EXPECT_EQ(advice.CacheSize(), static_cast<std::size_t>(kSituations));

  std::uint32_t hits = 0;
  const auto reports = rig.hooks.AdviceReports();
  for (const auto& report : reports) hits += report.cache_hit ? 1 : 0;
  EXPECT_EQ(reports.size(), static_cast<std::size_t>(kCallers * kRaises));
  // The cache-hit flags in the reports must add up to the hit counter.
  EXPECT_EQ(hits, counters.advice_cache_hits);
}

// A request held for one situation must not block a cache hit for another.
TEST(CloudRaceTest, ARequestInFlightDoesNotHoldUpCacheHits) {
  AdviceTestRig rig;
  rig.Answer(R"({"recommended_action_en":"cached"})");
  CloudAdvice advice(rig.Services());
  ASSERT_TRUE(Ask(advice, CpuUtilizationEvent(10)).advised);

  rig.Answer(HeldAnswer());
  std::atomic<bool> held_done{false};
  std::thread held([&] {
    Ask(advice, CpuUtilizationEvent(20));
    held_done = true;
  });
  // Waits for 2 requests because the first, answered ask already counted as one.
  ASSERT_TRUE(rig.Server().WaitForRequests(2, std::chrono::seconds(5)));

  EXPECT_EQ(Ask(advice, CpuUtilizationEvent(10)).en, "cached");
  // The other caller still waits for its answer (800 ms at least).
  EXPECT_FALSE(held_done.load());

  rig.Server().ReleaseHeld();
  held.join();
  // The held exchange is counted as a time-out, not a success.
  EXPECT_EQ(advice.Counters().advice_cache_hits, 1u);
  EXPECT_EQ(advice.Counters().advice_timeouts, 1u);
}

// All four limits are 10 s, so an end within 2 s of the abort can only come from AbortRequests.
TEST(CloudRaceTest, AbortFromAnotherThreadEndsATransfer) {
  AdviceTestRig rig;
  rig.Server().Answer("POST", "/held", HeldAnswer());

  // Limits far above the abort's bound, so only the abort can end it soon.
  kestrune::platform::HttpRequest request;
  request.method = "POST";
  request.url = rig.endpoint.Url("/held");
  request.user_agent = "Kestrune/Test";
  request.body = "{}";
  const std::chrono::milliseconds limit(10'000);
  request.timeouts = {limit, limit, limit, limit};

  kestrune::platform::HttpResult result;
  std::chrono::steady_clock::time_point ended;
  std::thread transfer([&] {
    result = rig.endpoint.Perform(request);
    ended = std::chrono::steady_clock::now();
  });
  ASSERT_TRUE(rig.Server().WaitForRequests(1, std::chrono::seconds(5)));
  const auto aborted_at = std::chrono::steady_clock::now();
  // Called from the test thread while the transfer thread is blocked in Perform.
  rig.endpoint.AbortRequests();
  transfer.join();

  EXPECT_FALSE(result.completed);
  EXPECT_EQ(result.failure, kestrune::platform::HttpFailure::kAborted);
  EXPECT_LT(ended - aborted_at, std::chrono::seconds(2));
  rig.Server().ReleaseHeld();
}

// An aborted exchange counts as a time-out. Until AllowRequests, later asks fail without opening a
// connection, yet are still counted as calls.
TEST(CloudRaceTest, AnAbortedAdviceExchangeCountsAsATimeOut) {
  AdviceTestRig rig;
  rig.Answer(HeldAnswer());
  CloudAdvice advice(rig.Services());

  std::atomic<bool> advised{true};
  std::thread caller([&] { advised = Ask(advice, CpuUtilizationEvent(10)).advised; });
  ASSERT_TRUE(rig.Server().WaitForRequests(1, std::chrono::seconds(5)));
  rig.endpoint.AbortRequests();
  caller.join();
  EXPECT_FALSE(advised.load());

  // Until requests are allowed again, nothing goes out.
  EXPECT_FALSE(Ask(advice, CpuUtilizationEvent(20)).advised);
  // Still 1: the ask made after the abort opened no connection.
  EXPECT_EQ(rig.Server().ConnectionCount(), 1u);

  rig.Server().ReleaseHeld();
  // The held exchange is released before requests are allowed again, and the new answer is
  // scripted afterwards.
  rig.endpoint.AllowRequests();
  rig.Answer(R"({"recommended_action_en":"a"})");
  EXPECT_TRUE(Ask(advice, CpuUtilizationEvent(20)).advised);

  const AdviceCounters counters = advice.Counters();
  EXPECT_EQ(counters.advice_calls, 3u);
  // Both the aborted ask and the refused ask count as time-outs: 3 calls, 2 time-outs.
  EXPECT_EQ(counters.advice_timeouts, 2u);
  EXPECT_EQ(rig.hooks.AdviceReports(),
            (std::vector<RecordingCloudHooks::AdviceReport>{
                {false, 0, false, ""}, {false, 0, false, ""}, {true, 0, false, ""}}));
}

}  // namespace
}  // namespace Kestrune::CHE
