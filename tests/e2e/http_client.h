#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kestrune::e2e {

// One answer of the service's HTTP server.
struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Sends one request to 127.0.0.1:<port> and reads the answer until the
// server closes the connection (it serves one request per connection).
// `headers` are added after Host (when they name Host, they replace it).
// Nothing when the server cannot be reached or does not answer in time.
std::optional<HttpAnswer> HttpRequest(int port, const std::string& method,
                                      const std::string& target, const std::string& body = "",
                                      const std::map<std::string, std::string>& headers = {},
                                      std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Sends the first-run form (a company and a user name), which opens the
// routes below the first-run gate. Nothing when the server cannot be
// reached, an answer with status 0.
HttpAnswer FirstRun(int port);

// Opens the live-event stream "/api/stream" and reads it until `done`
// (given everything received so far) says so or the time runs out; returns
// what was received.
std::string ReadStream(int port, const std::function<bool(const std::string&)>& done,
                       std::chrono::milliseconds timeout);

// Listens on the event stream `target` (for instance "/api/stream") on a
// thread of its own from construction until destruction, keeping every
// byte received, so a test can act while the stream runs and then look at
// what arrived. The destructor ends the connection and joins the thread.
//
// Threading: Received and WaitFor may be called from any thread.
class StreamListener {
 public:
  StreamListener(int port, const std::string& target);
  ~StreamListener();

  StreamListener(const StreamListener&) = delete;
  StreamListener& operator=(const StreamListener&) = delete;

  std::string Received() const;
  // Waits until `done` holds for everything received so far; false when
  // the time runs out or the stream ends first.
  bool WaitFor(const std::function<bool(const std::string&)>& done,
               std::chrono::milliseconds timeout) const;

 private:
  int fd_ = -1;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string received_;  // guarded by mutex_
  bool ended_ = false;    // guarded by mutex_
  std::thread reader_;
};

}  // namespace kestrune::e2e
