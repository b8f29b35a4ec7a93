// "/api/service/stop" and "/health".
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/Bridge/browser/http-server/http_server_harness.h"
#include "tests/Bridge/browser/http-server/identity_database.h"

namespace kestrune::testing {
namespace {

using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

// Counts the stop requests and remembers when the first arrived. Shared with
// the stop thread, which may outlive the test body by a moment.
struct StopRecorder {
  // Counts every run of the stop action, so a second stop would show as 2.
  std::atomic<int> calls{0};
  // Set only on the first call; setting a promise twice would throw, and the fetch_add check
  // prevents that.
  std::promise<Steady::time_point> first;
};

class ServiceRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto recorder = stops;
    harness.server().SetStopAction([recorder] {
      if (recorder->calls.fetch_add(1) == 0) recorder->first.set_value(Steady::now());
    });
    harness.Start();
  }

  std::shared_ptr<StopRecorder> stops = std::make_shared<StopRecorder>();
  // Starts with a complete identity, so the gate is open unless a test changes the row.
  IdentityDatabase database{"Blue Harbor", "Ops Team"};
  HttpServerHarness harness{ShortLimits(), &database.handler()};
};

// The 202 must arrive before the stop runs. The first stop comes at least 100 ms after sending,
// and 150 ms more must bring no second stop.
TEST_F(ServiceRoutesTest, PostAnswersFirstAndStopsOnceAMomentLater) {
  auto first = stops->first.get_future();
  const auto sent = Steady::now();
  const HttpAnswer answer = harness.Send("POST", "/api/service/stop");
  EXPECT_EQ(answer.status, 202);
  EXPECT_EQ(answer.body, "{\"ok\":true}");
  ASSERT_EQ(first.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_GE(first.get() - sent, milliseconds(100));
  std::this_thread::sleep_for(milliseconds(150));
  EXPECT_EQ(stops->calls.load(), 1);
}

TEST_F(ServiceRoutesTest, OtherMethodsAndGatedRequestsStopNothing) {
  const HttpAnswer get = harness.Get("/api/service/stop");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.Header("Content-Type"), "text/plain");
  EXPECT_EQ(get.body, "Method Not Allowed");

  database.SetIdentity("--", "--");
  EXPECT_EQ(harness.Send("POST", "/api/service/stop").status, 403);
  // /health answers 200 to any method, even with the gate closed.
  for (const std::string method : {"GET", "POST", "PUT"}) {
    const HttpAnswer health = harness.Send(method, "/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok");
  }
  // Waits past any delayed stop before checking that none ran.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(stops->calls.load(), 0);
}

// Refused: any origin other than this server's own http address on its port, and any fetch site
// other than same-origin. A localhost origin on the right port together with same-origin is
// accepted with 202.
TEST_F(ServiceRoutesTest, OnlyThePageOfThisServerMayAskForTheStop) {
  const std::string port = std::to_string(harness.port());
  const std::vector<std::string> refused = {
      "Origin: http://evil.example\r\n", "Origin: null\r\n",
      "Origin: http://127.0.0.1:1\r\n",  "Origin: https://127.0.0.1:" + port + "\r\n",
      "Sec-Fetch-Site: cross-site\r\n",  "Sec-Fetch-Site: same-site\r\n"};
  for (const std::string& origin : refused) {
    EXPECT_EQ(harness.Send("POST", "/api/service/stop", "", origin).status, 403) << origin;
  }
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(stops->calls.load(), 0);

  auto first = stops->first.get_future();
  EXPECT_EQ(harness
                .Send("POST", "/api/service/stop", "",
                      "Origin: http://localhost:" + port + "\r\nSec-Fetch-Site: same-origin\r\n")
                .status,
            202);
  EXPECT_EQ(first.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace
}  // namespace kestrune::testing
