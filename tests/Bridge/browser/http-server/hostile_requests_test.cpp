// Malformed, oversized, slow and foreign requests: each is answered or
// dropped without reaching a handler it should not reach, and the server
// keeps serving.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/Bridge/browser/http-server/http_server_harness.h"
#include "tests/Core/service-engine/update/feed_signing_key.h"
#include "tests/support/fake_cloud_server.h"

namespace kestrune::testing {
namespace {

using namespace std::string_literals;
using std::chrono::milliseconds;

// One piece of a hostile exchange.
struct Step {
  std::string bytes;
  // Sleep before this step's bytes go out. The default of zero sends at once, and a longer pause
  // makes the server receive the request in separate reads.
  milliseconds pause_before{0};
  bool byte_by_byte = false;  // with 1 ms between bytes
  bool half_close = false;    // shut the client's write side afterwards
};

// One row of the table: the steps sent over a single connection, the status expected back, and
// whether the set-view handler should have run.
struct HostileCase {
  std::string name;
  std::vector<Step> steps;
  int status;         // 0: closed without an answer
  bool reaches_view;  // whether the set-view handler ran
};

class HostileRequestTest : public ::testing::Test {
 protected:
  // Raises request_timeout from the harness's 600 ms to 1.5 s. The other short limits stay as
  // ShortLimits sets them.
  static kestrune::service::HttpServerLimits Limits() {
    auto limits = ShortLimits();
    limits.request_timeout = milliseconds(1500);
    return limits;
  }

  // Besides the UI fixture, this plants a symlink inside the UI folder that points at a file
  // outside it, which the "link pointing outside" case requests. The bridge is attached before
  // Start so that set-view requests land on the fake bridge and its call count.
  void SetUp() override {
    WriteUiFixture(ui.path());
    WriteFile(outside.path() / "secret.txt", "secret");
    std::filesystem::create_symlink(outside.path() / "secret.txt", ui.path() / "leak.txt");
    harness.server().SetGrpcBridge(&harness.bridge);
    harness.Start(ui.path());
  }

  // Runs the steps on a fresh connection and returns what came back.
  HttpAnswer Run(const std::vector<Step>& steps) {
    // A new connection for each Run keeps one case's leftover bytes or closed state from affecting
    // the next.
    TestConnection connection(harness.port());
    EXPECT_TRUE(connection.connected());
    for (const Step& step : steps) {
      std::this_thread::sleep_for(step.pause_before);
      if (step.byte_by_byte) {
        connection.SendSlowly(step.bytes, milliseconds(1));
      } else {
        connection.Send(step.bytes);
      }
      // Half-closing after a step tells the server no more bytes will come, so the short-body case
      // ends without waiting for the request time-out.
      if (step.half_close) connection.ShutdownWrite();
    }
    // The 5 s read outlasts the 1.5 s request time-out, so a case the server ends on time-out
    // still delivers its answer and close before the read gives up.
    return ParseAnswer(connection.ReadAll(milliseconds(5000)));
  }

  TempDir ui{"kestrune-ui"};
  TempDir outside{"kestrune-outside"};
  HttpServerHarness harness{Limits()};
};

// Runs every case on its own connection against one server, then checks that the server still
// answers and that no handler is left running.
TEST_F(HostileRequestTest, EachRequestGetsItsAnswerAndReachesOnlyWhatItMay) {
  const int port = harness.port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string view_body = "{\"view\":\"cpu\"}";
  const std::string view_head = "POST /api/set-view HTTP/1.1\r\n" + host;
  // The complete head of a 14-byte set-view POST without its body. Cases append the whole body,
  // part of it, or send it in a later step.
  const std::string view_request =
      view_head + "Content-Length: " + std::to_string(view_body.size()) + "\r\n\r\n";
  auto get = [&](const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\n" + host + "\r\n";
  };

  // Expected statuses: 431 for the oversized header, 413 for an announced body over the limit, 411
  // for chunked bodies, and 404 for paths that would leave the UI folder or follow the link. Also
  // 405 for a lower-case method, 403 for a foreign host, origin or cross-site fetch, and 400 for
  // other malformed framing. Only the slow-header case and the pipelined pair reach the handler,
  // and the pipelined pair counts one call, so only the first request on a connection is served.
  const std::vector<HostileCase> cases = {
      {"nothing sent", {}, 0, false},
      {"20 KiB header",
       {{view_head + "X-Pad: " + std::string(20 * 1024, 'a') + "\r\n\r\n"}},
       431,
       false},
      {"binary noise", {{"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\xff\xfe"s}}, 400, false},
      {"length abc", {{view_head + "Content-Length: abc\r\n\r\n" + view_body}}, 400, false},
      {"length -5", {{view_head + "Content-Length: -5\r\n\r\n" + view_body}}, 400, false},
      {"length +5", {{view_head + "Content-Length: +5\r\n\r\n" + view_body}}, 400, false},
      {"two lengths",
       {{view_head + "Content-Length: 14\r\nContent-Length: 15\r\n\r\n" + view_body}},
       400,
       false},
      {"10 MB announced",
       {{view_head + "Content-Length: 10000000\r\n\r\n" + view_body}},
       413,
       false},
      {"chunked",
       {{view_head + "Transfer-Encoding: chunked\r\n\r\ne\r\n" + view_body + "\r\n0\r\n\r\n"}},
       411,
       false},
      {"slow header, late body",
       {{view_request, milliseconds(0), true}, {view_body, milliseconds(300)}},
       200,
       true},
      {"short body, then silence", {{view_request + "{\"vi"}}, 400, false},
      {"short body, then half-close",
       {{view_request + "{\"vi", milliseconds(0), false, true}},
       400,
       false},
      {"NUL in a header", {{"GET /health HTTP/1.1\r\nX-A: a\0b\r\n\r\n"s}}, 400, false},
      {"NUL in the path", {{get("/a%00.png")}}, 404, false},
      {"encoded slashes", {{get("/..%2f..%2fetc/passwd")}}, 404, false},
      {"encoded dots", {{get("/%2e%2e/%2e%2e/etc/passwd")}}, 404, false},
      {"climbing out of assets", {{get("/assets/..%2f..%2fetc%2fpasswd")}}, 404, false},
      {"backslashes", {{get("/a\\..\\b")}}, 404, false},
      {"link pointing outside", {{get("/leak.txt")}}, 404, false},
      {"lower-case method", {{"get /index.html HTTP/1.1\r\n" + host + "\r\n"}}, 405, false},
      {"foreign host",
       {{"GET /health HTTP/1.1\r\nHost: evil.example:" + std::to_string(port) + "\r\n\r\n"}},
       403,
       false},
      {"two hosts", {{"GET /health HTTP/1.1\r\n" + host + host + "\r\n"}}, 400, false},
      {"foreign origin",
       {{view_head + "Origin: http://evil.example\r\nContent-Length: 14\r\n\r\n" + view_body}},
       403,
       false},
      {"cross-site fetch without origin",
       {{view_head + "Sec-Fetch-Site: cross-site\r\nContent-Length: 14\r\n\r\n" + view_body}},
       403,
       false},
      {"two pipelined requests",
       {{view_request + view_body + view_request + view_body}},
       200,
       true},
  };

  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Counting before and after each case isolates that case's calls from those of earlier cases
    // on the shared bridge.
    const int before = harness.bridge.CallCount("SetActiveView");
    const HttpAnswer answer = Run(c.steps);
    // On a mismatch the first 200 raw bytes are printed to show what actually came back.
    EXPECT_EQ(answer.status, c.status) << answer.raw.substr(0, 200);
    if (c.status == 0) {
      EXPECT_FALSE(answer.answered);
    }
    // The difference must be exactly one or zero, so a request handled twice fails just like one
    // that never arrived.
    EXPECT_EQ(harness.bridge.CallCount("SetActiveView") - before, c.reaches_view ? 1 : 0);
    // No answer, whatever its status, may contain the text of the file behind the symlink.
    EXPECT_EQ(answer.body.find("secret"), std::string::npos);
  }
  // A request after all the cases shows the server survived them.
  EXPECT_EQ(harness.Get("/health").status, 200);
  // Every handler has finished (the last one a moment after its answer).
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(2000);
  // Polls every 2 ms for up to 2 s, because a handler may still be finishing after its answer was
  // read.
  while (harness.server().RunningHandlersForTest() != 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(2));
  }
  EXPECT_EQ(harness.server().RunningHandlersForTest(), 0u);
}

TEST_F(HostileRequestTest, ExpectContinueGetsTheInterimAnswerBeforeTheBody) {
  TestConnection connection(harness.port());
  const std::string body = "{\"view\":\"gpu\"}";
  // Sends only the head, carrying Expect: 100-continue; the body follows after the interim answer.
  ASSERT_TRUE(connection.Send(
      "POST /api/set-view HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(harness.port()) +
      "\r\nExpect: 100-continue\r\nContent-Length: 14\r\n\r\n"));
  // ReadUntil keeps any bytes after the blank line for the next read, so the interim answer is
  // compared on its own.
  EXPECT_EQ(connection.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(connection.Send(body));
  const HttpAnswer answer = ParseAnswer(connection.ReadAll());
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "{\"from\":\"SetActiveView\"}");
  // The fake bridge records the view name taken from the body sent after the interim answer.
  EXPECT_EQ(harness.bridge.Calls().back(), "SetActiveView(gpu)");
}

TEST_F(HostileRequestTest, AnIncompleteConfigurationPostChangesNoFile) {
  const std::string before = ReadFile(harness.ConfigFile());
  TestConnection connection(harness.port());
  // Announces 40 body bytes but sends fewer, then half-closes, so the body can never be complete.
  connection.Send("POST /api/config HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(harness.port()) +
                  "\r\nContent-Length: 40\r\n\r\n{\"LANGUAGE\":\"el\"");
  connection.ShutdownWrite();
  EXPECT_EQ(ParseAnswer(connection.ReadAll()).status, 400);
  // The configuration file must be byte-for-byte what it was before the request.
  EXPECT_EQ(ReadFile(harness.ConfigFile()), before);
}

TEST_F(HostileRequestTest, UpdatePostsFromAnotherSiteStartNothing) {
  FakeCloudServer feed;
  WriteFile(outside.path() / "manifest.pb", "");
  // An empty manifest signed with the test key gives the update manager a feed it can read.
  // Installing the matching key in the harness's data folder lets the signature check pass,
  // because the harness sets an empty built-in key.
  WriteFile(outside.path() / "manifest.pb.sig", FeedSigningKey::Feed().Sign(""));
  FeedSigningKey::Feed().InstallIn(harness.updates.DataDir());
  feed.ServeFolder(outside.path());
  // Points the update manager at the fake feed, so any request it made would show up in
  // RequestCount.
  harness.environment.Set("KESTRUNE_FEED_ROOT",
                          "http://127.0.0.1:" + std::to_string(feed.Port()) + "/");
  // Both update routes must refuse a foreign Origin with 403 and the fixed Forbidden body.
  for (const char* target : {"/api/update/check", "/api/update/apply"}) {
    SCOPED_TRACE(target);
    const HttpAnswer answer = harness.Post(target, "{}", "Origin: http://evil.example\r\n");
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(answer.body, "{\"error\":\"Forbidden\"}");
  }
  // No update thread started and the feed saw no request, so the refusal comes before any update
  // work.
  EXPECT_EQ(harness.server().UpdateThreadsForTest(), 0u);
  EXPECT_EQ(feed.RequestCount(), 0u);
  // The same request from the server's own page does reach the feed.
  EXPECT_EQ(harness.Post("/api/update/check", "{}").status, 200);
  EXPECT_EQ(feed.RequestCount(), 2u);  // the manifest and its signature
}

TEST_F(HostileRequestTest, AResetDuringALargeFileLeavesTheServerServing) {
  // The test process keeps SIGPIPE at its default: a write to the reset
  // connection that raised it would end the process here.
  WriteFile(ui.path() / "assets" / "huge.js", std::string(32 * 1024 * 1024, 'x'));
  for (int i = 0; i < 3; ++i) {
    TestConnection connection(harness.port());
    // A 4 KiB receive buffer keeps the server's writes blocked mid-file, so the reset arrives
    // while it is still sending.
    connection.SetReceiveBuffer(4096);
    connection.Send(MakeRequest(harness.port(), "GET", "/assets/huge.js"));
    // Only 64 KiB of the 32 MiB file is read before Reset, so the reset is sent with unread data
    // still pending.
    connection.ReadExactly(64 * 1024);
    connection.Reset();
  }
  // After three resets the server must still answer a fresh request.
  EXPECT_EQ(harness.Get("/health").status, 200);
}

}  // namespace
}  // namespace kestrune::testing
