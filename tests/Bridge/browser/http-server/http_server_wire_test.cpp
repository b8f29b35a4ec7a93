// The exact bytes the server writes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/Bridge/browser/http-server/http_server_harness.h"

namespace kestrune::testing {
namespace {

// Rebuilds the fixed header block of an ordinary answer around a status line, content type and
// body, taking Content-Length from the body size, so each expectation compares the whole raw
// bytes.
std::string Answer(std::string_view status_line, std::string_view type, std::string_view body) {
  return std::string(status_line) + "\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nAccess-Control-Allow-Origin: *\r\n"
         "Cache-Control: no-store, no-cache, must-revalidate, max-age=0\r\n"
         "Pragma: no-cache\r\nExpires: 0\r\nConnection: close\r\n\r\n" +
         std::string(body);
}

class HttpServerWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteUiFixture(ui.path());
    harness.Start(ui.path());
  }
  TempDir ui{"kestrune-ui"};
  HttpServerHarness harness;
};

TEST_F(HttpServerWireTest, OrdinaryAnswersCarryTheFixedHeaderLines) {
  // Spelled out once in full, byte for byte, which pins down the layout that Answer assumes.
  EXPECT_EQ(harness.Get("/health").raw,
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: text/plain\r\n"
            "Content-Length: 2\r\n"
            "Access-Control-Allow-Origin: *\r\n"
            "Cache-Control: no-store, no-cache, must-revalidate, max-age=0\r\n"
            "Pragma: no-cache\r\n"
            "Expires: 0\r\n"
            "Connection: close\r\n"
            "\r\n"
            "ok");
  EXPECT_EQ(harness.Get("/missing.png").raw,
            Answer("HTTP/1.1 404 Not Found", "text/plain", "Not Found"));
  // A POST to an unknown path is answered 405, not 404.
  EXPECT_EQ(harness.Send("POST", "/unknown", "x").raw,
            Answer("HTTP/1.1 405 Method Not Allowed", "text/plain", "Method Not Allowed"));
  // Statuses without a known reason phrase, 202 and 503 here, go out with the word Unknown.
  EXPECT_EQ(harness.Send("POST", "/api/service/stop").raw,
            Answer("HTTP/1.1 202 Unknown", "application/json", "{\"ok\":true}"));
  // This fixture attaches no bridge, so API data routes answer 503.
  EXPECT_EQ(harness.Get("/api/sensors").raw, Answer("HTTP/1.1 503 Unknown", "application/json",
                                                    "{\"error\":\"Service not available\"}"));
}

// The preflight answer carries no Cache-Control or Connection lines, and it is the same for any
// path, existing or not.
TEST_F(HttpServerWireTest, OptionsGetsThePreflightAnswerOnAnyPath) {
  const std::string preflight =
      "HTTP/1.1 204 No Content\r\n"
      "Access-Control-Allow-Origin: *\r\n"
      "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
      "Access-Control-Allow-Headers: Content-Type\r\n"
      "Access-Control-Max-Age: 86400\r\n"
      "Content-Length: 0\r\n"
      "\r\n";
  EXPECT_EQ(harness.Send("OPTIONS", "/api/service/stop").raw, preflight);
  EXPECT_EQ(harness.Send("OPTIONS", "/no/such/thing").raw, preflight);
}

TEST_F(HttpServerWireTest, AZeroByteFileIsAnEmptyOkAnswer) {
  // A file with no bytes still gets a full 200 answer with Content-Length 0, and this .txt file is
  // typed application/octet-stream.
  EXPECT_EQ(harness.Get("/empty.txt").raw,
            Answer("HTTP/1.1 200 OK", "application/octet-stream", ""));
}

TEST_F(HttpServerWireTest, ALargeFileReadSlowlyArrivesWhole) {
  std::string content(8 * 1024 * 1024, '\0');
  // Each byte is i * 31 mod 251, so a lost or shifted block changes the body. For example, byte 9
  // is 279 mod 251 = 28.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
  WriteFile(ui.path() / "assets" / "big.js", content);

  TestConnection connection(harness.port());
  // A 16 KiB receive buffer keeps the server's socket full, so its writes must wait for the
  // reader.
  connection.SetReceiveBuffer(16 * 1024);
  ASSERT_TRUE(connection.Send(MakeRequest(harness.port(), "GET", "/assets/big.js")));
  std::string received;
  // Read 256 KiB every 10 ms: about a third of a second for the whole file,
  // with the server's writes blocking on a full buffer throughout.
  while (received.size() < content.size() + 400) {
    // Each pass reads up to 256 KiB within 5 s. The loop runs until the body plus about 400 bytes
    // of head has arrived, or a read comes back empty.
    const std::string piece = connection.ReadExactly(256 * 1024, std::chrono::seconds(5));
    if (piece.empty()) break;
    received += piece;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const HttpAnswer answer = ParseAnswer(received);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.Header("Content-Type"), "application/javascript");
  EXPECT_EQ(answer.Header("Content-Length"), std::to_string(content.size()));
  // Using EXPECT_TRUE on == avoids printing 8 MiB on a mismatch; the streamed message gives only
  // the received length.
  EXPECT_TRUE(answer.body == content) << "received " << answer.body.size() << " bytes";
}

}  // namespace
}  // namespace kestrune::testing
