/*
 * Tests HttpRequestReader directly, without sockets. Bytes are handed over with Append in one or
 * more pieces, and the reader's state, failure status, framed text, parsed head and WantedBytes
 * are then checked. Most cases use limits of 64 header bytes and 16 body bytes, so the size checks
 * trigger with short inputs. The cases show that the reader frames a single request, stops at its
 * Content-Length and ignores whatever follows.
 */
#include "Bridge/browser/http-server/http_request_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune::service {
namespace {

using namespace std::string_literals;
using State = HttpRequestReader::State;

HttpServerLimits SmallLimits() {
  HttpServerLimits limits;
  // With 64 header bytes allowed, a 70-byte piece with no terminator fails with 431. A
  // Content-Length of 17, one over the 16-byte body limit, fails with 413.
  limits.max_header_bytes = 64;
  limits.max_body_bytes = 16;
  return limits;
}

// Feeds the pieces one after another and returns the reader.
HttpRequestReader Feed(const std::vector<std::string>& pieces,
                       const HttpServerLimits& limits = SmallLimits()) {
  // The reader is returned after all pieces are appended, so each case is judged only on its final
  // state.
  HttpRequestReader reader(limits);
  for (const auto& piece : pieces) reader.Append(piece);
  return reader;
}

// Each row gives the pieces, the expected state, the status when failed and the request text when
// complete.
TEST(HttpRequestReaderTest, FramesRequestsAndRefusesUnsafeOnes) {
  const struct {
    std::string name;
    std::vector<std::string> pieces;
    State state;
    int status;        // failure status when failed
    std::string text;  // request text when complete
  } cases[] = {
      {"no body", {"GET / HTTP/1.1\r\n\r\n"}, State::kComplete, 0, "GET / HTTP/1.1\r\n\r\n"},
      {"bare line feeds",
       {"GET / HTTP/1.1\nHost: h\n\n"},
       State::kComplete,
       0,
       "GET / HTTP/1.1\nHost: h\n\n"},
      {"split terminator",
       {"GET / HTTP/1.1\r\n\r", "\n"},
       State::kComplete,
       0,
       "GET / HTTP/1.1\r\n\r\n"},
      {"body in a later piece",
       {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", "cde"},
       State::kComplete,
       0,
       "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde"},
      {"bytes after the body are ignored",
       {"POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nabGET /x HTTP/1.1\r\n\r\n"},
       State::kComplete,
       0,
       "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nab"},
      {"body cut at NUL",
       {"POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\na\0bc"s},
       State::kComplete,
       0,
       "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\na"},
      {"equal duplicate lengths",
       {"POST / HTTP/1.1\r\nContent-Length: 1\r\ncontent-length: 01\r\n\r\nx"},
       State::kComplete,
       0,
       "POST / HTTP/1.1\r\nContent-Length: 1\r\ncontent-length: 01\r\n\r\nx"},
      {"incomplete header", {"GET / HTTP/1.1\r\nHost: h\r\n"}, State::kReading, 0, ""},
      {"incomplete body",
       {"POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc"},
       State::kReading,
       0,
       ""},
      {"header too large", {std::string(70, 'a')}, State::kFailed, 431, ""},
      {"NUL in the header", {"GET /\0 HTTP/1.1\r\n\r\n"s}, State::kFailed, 400, ""},
      {"length not digits",
       {"POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n"},
       State::kFailed,
       400,
       ""},
      {"negative length",
       {"POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n"},
       State::kFailed,
       400,
       ""},
      {"signed length", {"POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n"}, State::kFailed, 400, ""},
      {"empty length", {"POST / HTTP/1.1\r\nContent-Length:\r\n\r\n"}, State::kFailed, 400, ""},
      {"conflicting lengths",
       {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n"},
       State::kFailed,
       400,
       ""},
      {"body too large",
       {"POST / HTTP/1.1\r\nContent-Length: 17\r\n\r\n"},
       State::kFailed,
       413,
       ""},
      {"huge length",
       {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n"},
       State::kFailed,
       413,
       ""},
      {"chunked",
       {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"},
       State::kFailed,
       411,
       ""},
  };
  // The status is checked only for failed rows and the text only for complete rows; rows still
  // reading check the state alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpRequestReader reader = Feed(c.pieces);
    EXPECT_EQ(reader.state(), c.state);
    if (c.state == State::kFailed) {
      EXPECT_EQ(reader.failure_status(), c.status);
    }
    if (c.state == State::kComplete) {
      // RequestText holds only the framed request. Its body stops at Content-Length, and in the
      // NUL row the text ends just before the NUL.
      EXPECT_EQ(reader.RequestText(), c.text);
    }
  }
}

TEST(HttpRequestReaderTest, ReadsTheHeadersTheServerChecks) {
  // Uses the default limits so the longer head fits. The head has doubled spaces around the
  // target, lower-case and mixed-case header names, spaces around a value and no space after one
  // colon, and the parser must accept all of these.
  const HttpRequestReader reader = Feed(
      {"POST  /api/x?a=1  HTTP/1.1\r\nhost: 127.0.0.1:8123\r\nORIGIN:  http://localhost:8123 \r\n"
       "Sec-Fetch-Site: same-origin\r\nsec-fetch-mode: navigate\r\nSec-Fetch-Mode:cors\r\n"
       "Expect: 100-Continue\r\nContent-Length: 3\r\n\r\n"},
      HttpServerLimits{});
  ASSERT_TRUE(reader.head_complete());
  const auto& head = reader.head();
  EXPECT_EQ(head.method, "POST");
  EXPECT_EQ(head.target, "/api/x?a=1");
  EXPECT_EQ(head.version, "HTTP/1.1");
  // Repeated headers are kept as lists in arrival order, so the two Sec-Fetch-Mode lines give two
  // entries and the server can see duplicates.
  EXPECT_EQ(head.hosts, std::vector<std::string>{"127.0.0.1:8123"});
  EXPECT_EQ(head.origins, std::vector<std::string>{"http://localhost:8123"});
  EXPECT_EQ(head.sec_fetch_sites, std::vector<std::string>{"same-origin"});
  EXPECT_EQ(head.sec_fetch_modes, (std::vector<std::string>{"navigate", "cors"}));
  EXPECT_EQ(head.content_length, 3u);
  // True even though the Expect value is written 100-Continue with a capital C.
  EXPECT_TRUE(reader.ContinueDue());
}

TEST(HttpRequestReaderTest, AsksForNoMoreThanTheRequestNeeds) {
  HttpRequestReader reader(SmallLimits());
  // Before anything arrives, the reader asks for 65 bytes, one more than the 64-byte header limit.
  EXPECT_EQ(reader.WantedBytes(), 65u);
  reader.Append("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
  // After the head, 3 of the 10 body bytes are in, so 10 - 3 = 7 are wanted. The reader never asks
  // for more than the body still needs.
  EXPECT_EQ(reader.WantedBytes(), 7u);
  EXPECT_TRUE(reader.received_anything());
  reader.Append("defghij");
  EXPECT_EQ(reader.state(), State::kComplete);
  // Once the request is complete, nothing more is wanted, so no bytes past the body are requested.
  EXPECT_EQ(reader.WantedBytes(), 0u);
}

}  // namespace
}  // namespace kestrune::service
