#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kestrune::testing {

// One request as the fake server received it.
struct RecordedHttpRequest {
  std::string method;
  std::string target;  // path with query
  // Header lines in arrival order, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string tls_server_name;  // SNI; "" over plain HTTP or without SNI
  // When the request had been read in full.
  std::chrono::steady_clock::time_point received_at;

  // The value of the first header of that name (any case); "" when absent.
  std::string Header(std::string_view name) const;
};

// How the server answers one method and path.
struct ScriptedHttpAnswer {
  ScriptedHttpAnswer() = default;
  ScriptedHttpAnswer(int answer_status, std::string answer_body = "")
      : status(answer_status), body(std::move(answer_body)) {}

  int status = 200;
  std::string body;
  // Waits this long after reading the request before answering.
  std::chrono::milliseconds delay{0};
  // Closes the connection after reading the request, answering nothing.
  bool close_without_answer = false;
  // Sends the body one byte per interval (after the headers).
  std::chrono::milliseconds trickle_interval{0};
  // Keeps the connection open without answering until ReleaseHeld() or the
  // server's destruction, then closes it.
  bool hold = false;
  // Extra header lines of the answer (for instance a redirect's Location).
  std::vector<std::pair<std::string, std::string>> headers;

  // How the body is delimited.
  enum class Form {
    kWithLength,     // a Content-Length of the whole body
    kWithoutLength,  // no Content-Length: the body ends when the connection closes
    kHalfThenClose,  // the whole body's Content-Length, then half of it and the close
  };
  Form form = Form::kWithLength;
};

// A small HTTP/1.1 server on 127.0.0.1:0 for the cloud clients' and the
// update feed's tests, plain or TLS: one request per connection, each
// connection on a thread of its own. Answers come from a script keyed by
// method and path (the target without its query); then, once a folder is
// served, a GET for a path naming a regular file in it gets 200 with the
// file's bytes as they are at that moment; any other request gets the
// answer for others (404 with an empty body unless set). Every request is
// recorded with its method, target and headers (User-Agent among them).
//
// Threading: every member may be called from any thread while the server
// runs; the destructor stops the server, releases held connections and
// joins every thread.
class FakeCloudServer {
 public:
  struct TlsIdentity {
    std::string certificate_chain_pem;  // the leaf first
    std::string private_key_pem;
  };

  FakeCloudServer();                           // plain HTTP
  explicit FakeCloudServer(TlsIdentity tls);   // HTTPS
  ~FakeCloudServer();

  FakeCloudServer(const FakeCloudServer&) = delete;
  FakeCloudServer& operator=(const FakeCloudServer&) = delete;

  int Port() const;

  // Sets the answer for `method` on `path` (query ignored), replacing an
  // earlier one.
  void Answer(const std::string& method, const std::string& path, ScriptedHttpAnswer answer);
  // The answer for requests no script matches.
  void AnswerOthers(ScriptedHttpAnswer answer);
  // Serves the files below `folder` by path ("/a/b.zip" is folder/a/b.zip),
  // query ignored; a path with a ".." segment is never served from it.
  void ServeFolder(std::filesystem::path folder);

  // Ends every held connection.
  void ReleaseHeld();

  // Requests fully read, in arrival order.
  std::vector<RecordedHttpRequest> Requests() const;
  std::size_t RequestCount() const;
  // TCP connections accepted (also those whose handshake failed).
  std::size_t ConnectionCount() const;
  // Waits until at least `count` requests were read; false after `timeout`.
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A loopback port nothing listens on: bound, never listening, then closed
// (1 when no port could be bound), for "connection refused" cases.
int ClosedLoopbackPort();

}  // namespace kestrune::testing
