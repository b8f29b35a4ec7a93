#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune::testing {

// One parsed HTTP answer as the test client received it.
struct HttpAnswer {
  bool answered = false;  // false: the server closed without a byte
  int status = 0;
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw;  // every byte received

  // The value of the first header of that name (any letter case), or "".
  std::string Header(std::string_view name) const;
};

// Splits received bytes into status line, headers and body.
HttpAnswer ParseAnswer(std::string raw);

// A plain TCP client of 127.0.0.1 for the server tests, so each test can
// send exactly the bytes it means (hostile ones included) and read exactly
// what comes back.
//
// Threading: one thread per connection.
class TestConnection {
 public:
  explicit TestConnection(int port);
  ~TestConnection();
  TestConnection(TestConnection&& other) noexcept;
  TestConnection(const TestConnection&) = delete;
  TestConnection& operator=(const TestConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Sends every byte; false when the connection refused them.
  bool Send(std::string_view bytes);
  // Sends one byte at a time with a pause between them.
  bool SendSlowly(std::string_view bytes, std::chrono::milliseconds pause);
  void ShutdownWrite();
  // Makes the next close a reset (SO_LINGER 0) and closes.
  void Reset();
  void Close();
  // Shrinks the receive buffer so a client that does not read fills up fast.
  void SetReceiveBuffer(int bytes);

  // Reads until the server closes or the time runs out.
  std::string ReadAll(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads until `bytes` have arrived in total (or EOF / time-out); returns
  // what arrived.
  std::string ReadExactly(std::size_t bytes,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads until the received text contains `marker`; returns everything
  // read by this call.
  std::string ReadUntil(std::string_view marker,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when the server closed its end (EOF or reset) within the time.
  bool WaitForClose(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  // Reads while `more` holds for what arrived, up to `limit` bytes in all,
  // until the end of the stream (then *closed) or the time-out.
  std::string ReadWhile(const std::function<bool(const std::string&)>& more, std::size_t limit,
                        std::chrono::milliseconds timeout, bool* closed);

  int fd_ = -1;
  std::string pending_;  // bytes read past what ReadUntil returned
};

// A request with a Host header naming the server, a Content-Length when a
// body is given, and `extra` header lines (each ending in "\r\n").
std::string MakeRequest(int port, std::string_view method, std::string_view target,
                        std::string_view body = {}, std::string_view extra = {});

// Connects, sends `raw`, reads the whole answer.
HttpAnswer Exchange(int port, std::string_view raw,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
HttpAnswer Get(int port, std::string_view target);
HttpAnswer Post(int port, std::string_view target, std::string_view body,
                std::string_view extra = {});

}  // namespace kestrune::testing
