#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "Bridge/browser/http-server/http_server_limits.h"

namespace kestrune::service {

// Frames one HTTP/1.1 request out of the bytes a connection delivers, in
// whatever pieces they arrive: the header block up to the first blank line
// ("\r\n\r\n", or "\n\n"), then exactly Content-Length bytes of body. It
// decides only what the framing needs and what is unsafe to pass on:
//   - no blank line within max_header_bytes: 431;
//   - a NUL byte in the request line or a header: 400;
//   - any Transfer-Encoding: 411 (bodies must carry a length);
//   - Content-Length that is not plain digits, or two different values: 400;
//   - Content-Length above max_body_bytes: 413, and the body is not read.
// Bytes after the body (a pipelined second request) are ignored.
//
// The request text handed to handlers is the header block as received plus
// the body, cut at the first NUL of the body.
//
// Threading: one owner; not synchronised.
class HttpRequestReader {
 public:
  enum class State { kReading, kComplete, kFailed };

  // The few header values the server itself looks at.
  struct Head {
    std::string method;
    std::string target;
    std::string version;
    std::vector<std::string> hosts;            // every Host header's value
    std::vector<std::string> origins;          // every Origin header's value
    std::vector<std::string> sec_fetch_sites;  // every Sec-Fetch-Site value
    std::vector<std::string> sec_fetch_modes;  // every Sec-Fetch-Mode value
    std::size_t content_length = 0;
    bool expect_continue = false;
  };

  explicit HttpRequestReader(const HttpServerLimits& limits);

  // Takes the next received bytes and returns the new state. Once the state
  // is complete or failed further bytes are ignored.
  State Append(std::string_view bytes);

  State state() const { return state_; }
  // 400, 411, 413 or 431 once failed.
  int failure_status() const { return failure_status_; }
  bool received_anything() const { return received_any_; }
  // Whether the header block has been read (the head is then valid).
  bool head_complete() const { return head_complete_; }
  const Head& head() const { return head_; }

  // How many more bytes the reader can take before it decides; callers read
  // at most this much so a body never over-reads into the next request.
  std::size_t WantedBytes() const;

  // True once the header asked for "100-continue", a body is due and the
  // interim answer has not been sent yet.
  bool ContinueDue() const;
  void MarkContinueSent() { continue_sent_ = true; }

  // The request text for the handlers; valid once complete.
  std::string RequestText() const;

 private:
  State Fail(int status);
  bool ParseHead(std::string_view block);

  const HttpServerLimits limits_;
  State state_ = State::kReading;
  int failure_status_ = 0;
  bool received_any_ = false;
  bool head_complete_ = false;
  bool continue_sent_ = false;
  std::string buffer_;          // the header block, then the body as it arrives
  std::size_t header_end_ = 0;  // length of the header block, terminator included
  Head head_;
};

}  // namespace kestrune::service
