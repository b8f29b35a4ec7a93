/*
 * Checks HttpGetJson and SendOptionsProbe against a local fake cloud server that a CloudEndpoint
 * reaches over https. Each case builds a fresh rig and scripts the server's answer. It then calls
 * the function under test and inspects the single recorded request: its method, target, TLS server
 * name, header names in order, and body. The timing tests script a held answer so the server never
 * replies, measure how long the call takes to give up, and then release the held exchange.
 */
#include "Core/che/cloud_http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "Core/che/cloud_endpoint.h"
#include "tests/support/fake_cloud_rig.h"
#include "tests/support/fake_cloud_server.h"

namespace Kestrune::CHE {
namespace {

using kestrune::testing::FakeCloudRig;
using kestrune::testing::RecordedHttpRequest;
using kestrune::testing::ScriptedHttpAnswer;
using std::chrono::milliseconds;
using HttpTestClock = std::chrono::steady_clock;

// Path the probe cases target; the probe sends only the path, so it is also the expected request
// target.
constexpr char kRollupPath[] = "/functions/v1/ingest-rollup";
// Full GET target with its query; the server is scripted on the bare path, so the query does not
// stop the scripted answer from matching.
constexpr char kPriorsTarget[] =
    "/functions/v1/priors?bucket_key=cpu_unk_gpu_unk_unk&days=7&top=20";

// Keeps header names in the order the server recorded them, so comparing against a vector checks
// both which headers were sent and their order.
std::vector<std::string> HeaderNames(const RecordedHttpRequest& request) {
  std::vector<std::string> names;
  for (const auto& header : request.headers) names.push_back(header.first);
  return names;
}

// The fake cloud host and an endpoint that reaches it over https. The
// one-letter host "a" is mapped to the fake as well, so that a URL too short
// for the probe would be seen arriving if it were sent.
struct CloudHttpRig {
  static kestrune::platform::HttpClientOptions WithShortHost(FakeCloudRig& rig) {
    kestrune::platform::HttpClientOptions options = rig.ClientOptions();
    options.connect_to.push_back("a:443:127.0.0.1:" + std::to_string(rig.Server().Port()));
    return options;
  }

  FakeCloudRig rig;
  // Declared after rig, so the rig is fully constructed before WithShortHost reads its options and
  // server port.
  CloudEndpoint endpoint{FakeCloudRig::kBaseUrl, WithShortHost(rig)};
};

// The output string starts as "before". It is overwritten only when the answer carries a body,
// whatever the status: a 500 with "error" counts as success, while 204 and 404 without a body
// return false and leave "before" in place.
TEST(CloudHttpTest, GetJsonSendsItsHeadersAndTakesAnyAnswerWithABody) {
  const struct {
    const char* name;
    ScriptedHttpAnswer answer;
    bool expected;
    std::string expected_body;  // what the output holds afterwards
  } cases[] = {
      {"object", ScriptedHttpAnswer(200, "{\"ttl_s\":60}"), true, "{\"ttl_s\":60}"},
      {"an error page is still a body", ScriptedHttpAnswer(500, "error"), true, "error"},
      {"no body keeps the output", ScriptedHttpAnswer(204), false, "before"},
      {"not found, no body", ScriptedHttpAnswer(404), false, "before"},
  };
  // A fresh rig per case keeps each case's recorded requests separate, so exactly one request is
  // expected.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudHttpRig t;
    t.rig.Server().Answer("GET", "/functions/v1/priors", c.answer);
    std::string body = "before";
    EXPECT_EQ(HttpGetJson(t.endpoint, t.endpoint.Url(kPriorsTarget), body), c.expected);
    EXPECT_EQ(body, c.expected_body);

    const auto requests = t.rig.Server().Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, kPriorsTarget);
    // The connection is redirected to loopback, yet TLS must still name the cloud host.
    EXPECT_EQ(requests[0].tls_server_name, FakeCloudRig::kHost);
    // Exactly these three headers, in this order; any extra header fails the comparison.
    EXPECT_EQ(HeaderNames(requests[0]), (std::vector<std::string>{"Host", "User-Agent", "Accept"}));
    EXPECT_EQ(requests[0].Header("User-Agent"), "Kestrune/PriorsFetcher");
    EXPECT_EQ(requests[0].Header("Accept"), "application/json");
    EXPECT_EQ(requests[0].body, "");
  }
}

// The held answer never arrives, so the call can end only by its receive limit, expected near 2 s.
TEST(CloudHttpTest, GetJsonGivesUpAfterItsReceiveLimit) {
  CloudHttpRig t;
  ScriptedHttpAnswer held;
  held.hold = true;
  t.rig.Server().Answer("GET", "/functions/v1/priors", held);
  std::string body;
  const auto start = HttpTestClock::now();
  EXPECT_FALSE(HttpGetJson(t.endpoint, t.endpoint.Url(kPriorsTarget), body));
  const auto elapsed = HttpTestClock::now() - start;
  // The 2 s receive limit, with room for a busy sanitizer run.
  EXPECT_GE(elapsed, milliseconds(1900));
  EXPECT_LT(elapsed, milliseconds(3500));
  // Releases the held exchange so the fake server is not left waiting on it.
  t.rig.Server().ReleaseHeld();
}

TEST(CloudHttpTest, ProbeAsksOnlyWellFormedHttpsUrlsAndAlwaysPort443) {
  const std::string base = FakeCloudRig::kBaseUrl;
  const struct {
    const char* name;
    std::string url;
    int status;
    bool expected;
    const char* expected_target;  // nullptr: nothing may reach the server
  } cases[] = {
      {"the rollup URL", base + kRollupPath, 204, true, kRollupPath},
      {"405 counts as reachable", base + kRollupPath, 405, true, kRollupPath},
      {"500 counts as reachable", base + kRollupPath, 500, true, kRollupPath},
      {"a port in the URL is not honoured", base + ":8443" + kRollupPath, 204, true, kRollupPath},
      {"http is refused without traffic",
       std::string("http://") + FakeCloudRig::kHost + kRollupPath, 204, false, nullptr},
      {"shorter than 12 characters", "https://a/b", 204, false, nullptr},
      {"no path after the host", base, 204, false, nullptr},
      {"upper-case scheme", "HTTPS://" + std::string(FakeCloudRig::kHost) + kRollupPath, 204, false,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudHttpRig t;
    // AnswerOthers answers every request not matched by a specific script, whatever target the
    // probe sends.
    t.rig.Server().AnswerOthers(ScriptedHttpAnswer(c.status, "ignored"));
    EXPECT_EQ(SendOptionsProbe(t.endpoint, c.url, 1000), c.expected);
    const auto requests = t.rig.Server().Requests();
    // Refused cases check the connection count rather than the request list, so a connection that
    // never completed a request would also be caught.
    if (c.expected_target == nullptr) {
      EXPECT_EQ(t.rig.Server().ConnectionCount(), 0u);
      continue;
    }
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "OPTIONS");
    EXPECT_EQ(requests[0].target, c.expected_target);
    // The probe sends only Host and User-Agent: no Accept header and no body.
    EXPECT_EQ(HeaderNames(requests[0]), (std::vector<std::string>{"Host", "User-Agent"}));
    EXPECT_EQ(requests[0].Header("User-Agent"), "Kestrune/1.0");
    EXPECT_EQ(requests[0].body, "");
  }
}

// With a held answer, the probe waits for its own timeout. 300 ms should end between 280 and 1500
// ms, and 0 is treated as 2000 ms, ending between 1.9 and 3.5 s.
TEST(CloudHttpTest, ProbeWaitsItsTimeoutOnEveryPhase) {
  const struct {
    const char* name;
    int timeout_ms;
    milliseconds at_least;
    milliseconds below;
  } cases[] = {
      {"the given limit", 300, milliseconds(280), milliseconds(1500)},
      {"below 1 counts as 2000", 0, milliseconds(1900), milliseconds(3500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudHttpRig t;
    ScriptedHttpAnswer held;
    held.hold = true;
    t.rig.Server().AnswerOthers(held);
    const auto start = HttpTestClock::now();
    EXPECT_FALSE(SendOptionsProbe(t.endpoint, t.endpoint.Url(kRollupPath), c.timeout_ms));
    const auto elapsed = HttpTestClock::now() - start;
    EXPECT_GE(elapsed, c.at_least);
    EXPECT_LT(elapsed, c.below);
    // One recorded request shows the wait happened after the request was sent, not while
    // connecting.
    EXPECT_EQ(t.rig.Server().RequestCount(), 1u);
    t.rig.Server().ReleaseHeld();
  }
}

}  // namespace
}  // namespace Kestrune::CHE
