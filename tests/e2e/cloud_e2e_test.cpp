// The cloud exchange in the running service with the default build and the
// outbound gate closed: the first rollup flush fails at once, the cloud
// statistics say so, nothing reaches even a proxy the environment names,
// and the stop is not held up.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/e2e/e2e_support.h"
#include "tests/e2e/http_client.h"
#include "tests/e2e/service_runner.h"
#include "tests/support/fake_cloud_server.h"

namespace kestrune::e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

Json::Value CloudStats(int port) {
  const auto answer = HttpRequest(port, "GET", "/api/che/cloud-stats");
  if (!answer || answer->status != 200) return Json::Value();
  return ParseJson(answer->body).value_or(Json::Value());
}

TEST(CloudE2eTest, AClosedGateFailsTheFirstFlushAtOnceAndReachesNoProxy) {
  // Stands in for a proxy the environment names: a request that went out
  // through it would show up as a connection here.
  testing::FakeCloudServer proxy;
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.Port());

  ServiceRunnerOptions options;
  options.extra_environment = {{"https_proxy", proxy_url},
                               {"http_proxy", proxy_url},
                               {"HTTPS_PROXY", proxy_url},
                               {"HTTP_PROXY", proxy_url}};
  ServiceRunner runner(options);
  const pid_t pid = runner.StartForeground();
  const int port = runner.WaitForHttp(seconds(30));
  ASSERT_GT(port, 0) << runner.ReadLog("service_main");
  ASSERT_EQ(FirstRun(port).status, 200);

  // The engine's first flush check comes with its tenth batch.
  ASSERT_TRUE(runner.WaitForLog("che_engine", "[CHE Exporter] Failed to POST rollup for state=",
                                seconds(120)))
      << runner.ReadLog("che_engine");
  const std::string log = runner.ReadLog("che_engine");
  const auto at = log.find("[CHE Exporter] Failed to POST rollup for state=");
  const std::size_t label_at = at + std::string("[CHE Exporter] Failed to POST rollup for state=").size();
  const std::string label = log.substr(label_at, log.find('\n', label_at) - label_at);
  EXPECT_TRUE(label == "Idle" || label == "Working" || label == "Gaming" ||
              label == "Conferencing")
      << label;

  // The probe and the POST ran before the line was written; the statistics
  // are the engine's own and are read straight after.
  Json::Value stats;
  const auto deadline = std::chrono::steady_clock::now() + seconds(20);
  do {
    stats = CloudStats(port);
    if (stats["conn_last_err_ms"].asInt64() > 0 && stats["last_failure_ms"].asInt64() > 0) break;
    std::this_thread::sleep_for(milliseconds(100));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_FALSE(stats["cloud_ok"].asBool()) << stats;
  EXPECT_EQ(stats["conn_last_ok_ms"].asInt64(), 0) << stats;
  EXPECT_GT(stats["conn_last_err_ms"].asInt64(), 0) << stats;
  EXPECT_GT(stats["last_failure_ms"].asInt64(), 0) << stats;
  EXPECT_EQ(stats["rollup_flushes"].asInt64(), 0) << stats;

  EXPECT_EQ(proxy.ConnectionCount(), 0u);

  EXPECT_EQ(runner.Sc({"stop", ServiceRunner::kServiceName}).exit_code, 0);
  EXPECT_EQ(ServiceRunner::WaitForExit(pid, seconds(60)), 0);
  const std::string service_log = runner.ReadLog("service_main");
  for (const char* line : {"StopServices requested; beginning shutdown sequence...",
                           "CHE stopped and models saved successfully.",
                           "StopServices completed."}) {
    EXPECT_NE(service_log.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(proxy.ConnectionCount(), 0u);
}

}  // namespace
}  // namespace kestrune::e2e
