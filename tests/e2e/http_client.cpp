/*
 * Drives the service over loopback TCP with just enough HTTP/1.1. Each request opens a fresh
 * connection, sends "Connection: close", reads until the server closes, and then splits out the
 * status, headers and body. Connect bounds a non-blocking connect by a timeout and hands back a
 * blocking socket, which SendAll and ReadUntil use around poll and EINTR. StreamListener keeps a
 * background thread reading an event stream and publishes each growth of its buffer under a mutex
 * and condition variable. Its destructor's shutdown wakes that thread's poll so that join can
 * return.
 */
#include "tests/e2e/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

namespace kestrune::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// A connected socket to 127.0.0.1:<port>, or -1 when the connection is
// refused or not accepted within `timeout` (a listener that never accepts
// must not hold the test).
int Connect(int port, std::chrono::milliseconds timeout) {
  // Non-blocking, so that connect cannot wait longer than `timeout`.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // An immediate success skips poll. Otherwise EINPROGRESS means the connection is pending, and a
  // writable socket with SO_ERROR 0 means it connected.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    if (errno != EINPROGRESS || ::poll(&p, 1, static_cast<int>(timeout.count())) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      ::close(fd);
      return -1;
    }
  }
  // Back to blocking mode; reads stay bounded because ReadUntil polls before each recv.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the test process.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until the peer closes, `done` holds or the deadline passes; false
// on time-out without either.
bool ReadUntil(int fd, std::string& received, Clock::time_point deadline,
               const std::function<bool(const std::string&)>& done) {
  char buffer[16384];
  while (true) {
    // Checked before each wait, so a condition that already holds returns at once.
    if (done && done(received)) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes means the peer closed, which counts as complete; a recv error gives false.
    if (n <= 0) return n == 0;
    received.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::optional<HttpAnswer> HttpRequest(int port, const std::string& method,
                                      const std::string& target, const std::string& body,
                                      const std::map<std::string, std::string>& headers,
                                      std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const int fd = Connect(port, timeout);
  if (fd < 0) return std::nullopt;
  // A sorted map, so headers go out ordered by name; a caller's header with the same name replaces
  // the default.
  std::map<std::string, std::string> all{{"Host", "127.0.0.1:" + std::to_string(port)}};
  for (const auto& [name, value] : headers) all[name] = value;
  std::string request = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : all) request += name + ": " + value + "\r\n";
  // A POST always carries a length, so an empty one sends "Content-Length: 0".
  if (!body.empty() || method == "POST") {
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "Connection: close\r\n\r\n" + body;
  std::string received;
  // With no `done`, reading ends only when the server closes or the deadline passes.
  const bool complete = SendAll(fd, request) && ReadUntil(fd, received, deadline, nullptr);
  ::close(fd);
  if (!complete) return std::nullopt;

  const auto head_end = received.find("\r\n\r\n");
  if (head_end == std::string::npos || received.compare(0, 9, "HTTP/1.1 ") != 0) {
    return std::nullopt;
  }
  HttpAnswer answer;
  // atoi reads the digits after "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives 200.
  answer.status = std::atoi(received.c_str() + 9);
  std::size_t line_start = received.find("\r\n") + 2;
  while (line_start < head_end) {
    const auto line_end = received.find("\r\n", line_start);
    const std::string line = received.substr(line_start, line_end - line_start);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(value.begin());
      // Names are lowercased; a repeated header keeps its last value.
      answer.headers[Lower(line.substr(0, colon))] = value;
    }
    line_start = line_end + 2;
  }
  // Everything after the blank line, taken as sent with no chunked decoding.
  answer.body = received.substr(head_end + 4);
  return answer;
}

HttpAnswer FirstRun(int port) {
  // A failed request becomes an answer with status 0.
  return HttpRequest(port, "POST", "/first-run", "company_name=Blue+Harbor&user_full_name=Ops+Team",
                     {{"Content-Type", "application/x-www-form-urlencoded"}})
      .value_or(HttpAnswer{});
}

std::string ReadStream(int port, const std::function<bool(const std::string&)>& done,
                       std::chrono::milliseconds timeout) {
  const int fd = Connect(port, timeout);
  if (fd < 0) return "";
  std::string received;
  // No "Connection: close" here, since the stream stays open; whatever arrived before `done`, a
  // close or the timeout is returned.
  if (SendAll(fd, "GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nAccept: text/event-stream\r\n\r\n")) {
    ReadUntil(fd, received, Clock::now() + timeout, done);
  }
  ::close(fd);
  return received;
}

StreamListener::StreamListener(int port, const std::string& target) {
  fd_ = Connect(port, std::chrono::seconds(10));
  if (fd_ < 0 || !SendAll(fd_, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                   std::to_string(port) +
                                   "\r\nAccept: text/event-stream\r\n\r\n")) {
    // Marking the stream ended lets WaitFor return at once, judging `done` on empty text.
    ended_ = true;
    return;
  }
  reader_ = std::thread([this] {
    std::string received;
    // No deadline of its own: the destructor's shutdown ends the read.
    ReadUntil(fd_, received, Clock::now() + std::chrono::hours(24),
              [this](const std::string& so_far) {
                std::lock_guard lock(mutex_);
                // The buffer only grows, so a change in size means new bytes. Returning false
                // keeps reading until close or shutdown.
                if (so_far.size() != received_.size()) {
                  received_ = so_far;
                  changed_.notify_all();
                }
                return false;
              });
    std::lock_guard lock(mutex_);
    received_ = received;
    ended_ = true;
    changed_.notify_all();
  });
}

StreamListener::~StreamListener() {
  // Shutdown before join makes the reader's recv return 0 so its thread ends; close comes after
  // join so the thread never uses a closed descriptor.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string StreamListener::Received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

bool StreamListener::WaitFor(const std::function<bool(const std::string&)>& done,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Wakes when `done` holds or the stream ends, then reports true only if `done` holds, so a
  // stream that ended without meeting it gives false.
  return changed_.wait_for(lock, timeout, [&] { return done(received_) || ended_; }) &&
         done(received_);
}

}  // namespace kestrune::e2e
