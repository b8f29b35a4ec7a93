// Where a browser says a request comes from: a page of another site may
// neither change nor read anything (the JSON routes, the files, the two
// live-event streams), while the server's own page, the user, desktop
// programs and clients that say nothing are served.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/Bridge/browser/http-server/http_server_harness.h"
#include "tests/support/capture_log_sink.h"

namespace kestrune::testing {
namespace {

constexpr char kForbidden[] = "{\"error\":\"Forbidden\"}";

// A request's headers of origin and fetch metadata, and what it may do.
struct Sender {
  std::string name;
  std::string headers;
  bool reads;         // GET and HEAD of routes, files and streams
  bool writes;        // a POST that changes state
  bool resets_disks;  // the disk reset, which must also be told the origin
};

// A request that only reads.
struct Read {
  std::string method;
  std::string target;
  bool stream;  // answers with the event-stream head and stays open
};

class CrossSiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Logger::Instance().AttachSink(&log);
    WriteUiFixture(ui.path());
    harness.server().SetGrpcBridge(&harness.bridge);
    harness.Start(ui.path());
  }
  void TearDown() override { Logger::Instance().DetachSink(&log); }

  // The status of a read, and for a stream whether its opening is the
  // stream head; a refused stream must get the 403 before any of it.
  HttpAnswer SendRead(const Read& read, const std::string& headers) {
    if (!read.stream) return harness.Send(read.method, read.target, "", headers);
    TestConnection connection(harness.port());
    connection.Send(MakeRequest(harness.port(), read.method, read.target, "", headers));
    const std::string head = connection.ReadUntil("\r\n\r\n");
    if (head.starts_with("HTTP/1.1 200 ")) {
      EXPECT_EQ(head, kEventStreamHead);
      return ParseAnswer(head);
    }
    return ParseAnswer(head + connection.ReadAll());
  }

  std::vector<std::string> Refusals() const {
    std::vector<std::string> texts;
    for (const auto& entry : log.Entries()) {
      if (entry.category == LogCategory::http_server && entry.level == LogLevel::WARN &&
          entry.text.starts_with("[HTTP] Refused ")) {
        texts.push_back(entry.text);
      }
    }
    return texts;
  }

  CaptureLogSink log;
  TempDir ui{"kestrune-ui"};
  HttpServerHarness harness;
};

TEST_F(CrossSiteTest, OnlyTheOwnPageTheUserAndDesktopProgramsAreServed) {
  const std::string own = std::to_string(harness.port());
  const std::string other = std::to_string(harness.port() + 1);
  const Sender senders[] = {
      {"says nothing (curl, scripts)", "", true, true, false},
      {"own page",
       "Origin: http://127.0.0.1:" + own + "\r\nSec-Fetch-Site: same-origin\r\n"
       "Sec-Fetch-Mode: cors\r\n",
       true, true, true},
      {"own page by name", "Origin: http://localhost:" + own + "\r\n", true, true, true},
      {"own page without Origin", "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\n", true,
       true, true},
      {"typed into the address bar", "Sec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\n", true,
       true, true},
      {"another site",
       "Origin: https://evil.example\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\n",
       false, false, false},
      {"another port of 127.0.0.1",
       "Origin: http://127.0.0.1:" + other + "\r\nSec-Fetch-Site: same-site\r\n"
       "Sec-Fetch-Mode: cors\r\n",
       false, false, false},
      {"another port of localhost", "Origin: http://localhost:" + other + "\r\n", false, false,
       false},
      {"https on this port", "Origin: https://127.0.0.1:" + own + "\r\n", false, false, false},
      {"opaque origin", "Origin: null\r\nSec-Fetch-Site: cross-site\r\n", false, false, false},
      {"scheme in capitals", "Origin: HTTPS://evil.example\r\n", false, false, false},
      {"origin without a scheme", "Origin: evil.example\r\n", false, false, false},
      {"own and foreign origin",
       "Origin: http://127.0.0.1:" + own + "\r\nOrigin: https://evil.example\r\n", false, false,
       false},
      {"script tag of another site", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\n",
       false, false, false},
      {"same site without Origin", "Sec-Fetch-Site: same-site\r\n", false, false, false},
      {"same-origin and cross-site",
       "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: cross-site\r\n", false, false, false},
      // The other site cannot read the page it opens, but cannot change
      // anything by opening it either.
      {"link from another site", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\n",
       true, false, false},
      {"navigation and another mode",
       "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Mode: cors\r\n", false,
       false, false},
      {"desktop program's web view",
       "Origin: app://kestrune\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\n", true,
       false, false},
  };
  const Read reads[] = {
      {"GET", "/api/processes", false},   {"HEAD", "/api/inventory", false},
      {"GET", "/api/config", false},      {"GET", "/index.html", false},
      {"GET", "/api/stream", true},       {"GET", "/api/update/events", true},
  };

  // The warning of the first refusal, the one that is logged.
  std::string first_refusal;
  const auto refused = [&](const std::string& request, const char* reason) {
    if (first_refusal.empty()) first_refusal = "[HTTP] Refused " + request + ": " + reason;
  };
  for (const Sender& sender : senders) {
    SCOPED_TRACE(sender.name);
    for (const Read& read : reads) {
      SCOPED_TRACE(read.method + " " + read.target);
      const HttpAnswer answer = SendRead(read, sender.headers);
      if (sender.reads) {
        EXPECT_EQ(answer.status, 200);
      } else {
        EXPECT_EQ(answer.status, 403);
        EXPECT_EQ(answer.body, kForbidden);
        refused(read.method + " " + read.target, "request from another site");
      }
    }

    const int views = harness.bridge.CallCount("SetActiveView");
    const HttpAnswer view =
        harness.Send("POST", "/api/set-view", "{\"view\":\"cpu\"}", sender.headers);
    EXPECT_EQ(view.status, sender.writes ? 200 : 403);
    EXPECT_EQ(harness.bridge.CallCount("SetActiveView") - views, sender.writes ? 1 : 0);
    if (!sender.writes) refused("POST /api/set-view", "request from another site");

    const int resets = harness.bridge.CallCount("RefreshDisks");
    const HttpAnswer reset = harness.Send("GET", "/api/refresh-disks", "", sender.headers);
    EXPECT_EQ(reset.status, sender.resets_disks ? 200 : 403);
    EXPECT_EQ(harness.bridge.CallCount("RefreshDisks") - resets, sender.resets_disks ? 1 : 0);
    if (!sender.resets_disks) {
      refused("GET /api/refresh-disks", sender.headers.empty()
                                            ? "request that does not say where it comes from"
                                            : "request from another site");
    }
  }

  // However many were refused, the clock has not moved: one warning.
  const std::vector<std::string> refusals = Refusals();
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0], first_refusal);
}

}  // namespace
}  // namespace kestrune::testing
