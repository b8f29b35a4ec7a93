/*
 * Implements the tests' HTTP client over plain POSIX sockets to 127.0.0.1. TestConnection owns one
 * socket and reads through ReadWhile, which waits with poll against a single deadline. ReadUntil
 * hands bytes read past its marker back through pending_ to the next read. MakeRequest builds the
 * raw request text, Exchange sends it on a fresh connection and reads until the server closes, and
 * ParseAnswer splits what came back into status, headers and body.
 */
#include "tests/Bridge/browser/http-server/http_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <thread>

namespace kestrune::testing {
namespace {

// ASCII-only lowering, used so that header lookups ignore case.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// A linear search that returns the first header whose name matches without regard to case. A
// missing header gives an empty string, the same as an empty value.
std::string HttpAnswer::Header(std::string_view name) const {
  const std::string wanted = Lower(name);
  for (const auto& [key, value] : headers) {
    if (Lower(key) == wanted) return value;
  }
  return "";
}

HttpAnswer ParseAnswer(std::string raw) {
  HttpAnswer answer;
  answer.raw = std::move(raw);
  // Any byte received counts as answered, even if it does not parse. An empty text means nothing
  // was written before close or time-out.
  answer.answered = !answer.raw.empty();
  const std::size_t head_end = answer.raw.find("\r\n\r\n");
  // Without a blank line, the whole text is treated as head and the body stays empty.
  const std::string_view head =
      std::string_view(answer.raw)
          .substr(0, head_end == std::string::npos ? answer.raw.size() : head_end);
  if (head_end != std::string::npos) answer.body = answer.raw.substr(head_end + 4);
  std::size_t start = 0;
  bool first = true;
  // Walks the head line by line. The first line is the status line, and later lines without a
  // colon are skipped.
  while (start <= head.size()) {
    std::size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(start, end - start);
    if (first) {
      answer.status_line = std::string(line);
      // Only HTTP/1.1 status lines of at least 12 characters set the status; otherwise it keeps
      // its default. For "HTTP/1.1 404 Not Found", the three characters from index 9 give 404.
      if (line.size() >= 12 && line.substr(0, 9) == "HTTP/1.1 ") {
        answer.status = std::stoi(std::string(line.substr(9, 3)));
      }
      first = false;
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      answer.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    // The last line has no CRLF after it inside head, so reaching head's end stops the loop.
    if (end == head.size()) break;
    start = end + 2;
  }
  return answer;
}

TestConnection::TestConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The constructor does not throw on failure; fd_ is left at -1 after a failed socket or connect.
  if (fd_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

TestConnection::~TestConnection() { Close(); }

// The moved-from connection gets -1, so its destructor closes nothing.
TestConnection::TestConnection(TestConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)) {}

bool TestConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail instead of raising SIGPIPE. A short send
    // loops on the remainder, EINTR retries, and any other error returns false.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool TestConnection::SendSlowly(std::string_view bytes, std::chrono::milliseconds pause) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Sends one byte per call with a pause after each, so n bytes take at least n pauses.
    if (!Send(bytes.substr(i, 1))) return false;
    std::this_thread::sleep_for(pause);
  }
  return true;
}

void TestConnection::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void TestConnection::Reset() {
  if (fd_ < 0) return;
  // Linger on with a zero time makes close discard unsent data and send a reset instead of a
  // normal close.
  linger option{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof(option));
  Close();
}

void TestConnection::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Set after connect; the kernel may adjust the size it actually uses.
void TestConnection::SetReceiveBuffer(int bytes) {
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
}

std::string TestConnection::ReadWhile(const std::function<bool(const std::string&)>& more,
                                      std::size_t limit, std::chrono::milliseconds timeout,
                                      bool* closed) {
  // Bytes left over by an earlier ReadUntil come first and count toward the limit.
  std::string out = std::move(pending_);
  pending_.clear();
  if (closed != nullptr) *closed = false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[65536];
  // Stops when more() is satisfied, the limit is reached, or the deadline passes. The deadline is
  // fixed at the start, so a slow trickle of bytes cannot stretch the wait.
  while (fd_ >= 0 && more(out) && out.size() < limit) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    // A poll time-out or error loops back to the deadline check rather than ending the read.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    // Never asks for more than the limit minus what is already held, so ReadExactly stops exactly
    // at its count.
    const ssize_t got = ::recv(fd_, buffer, std::min(sizeof(buffer), limit - out.size()), 0);
    // Zero means the peer closed. An error is treated the same way, and either is reported through
    // closed.
    if (got <= 0) {
      if (closed != nullptr) *closed = true;
      break;
    }
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

std::string TestConnection::ReadAll(std::chrono::milliseconds timeout) {
  // SIZE_MAX as the limit lets ReadAll run until close or time-out.
  return ReadWhile([](const std::string&) { return true; }, SIZE_MAX, timeout, nullptr);
}

std::string TestConnection::ReadExactly(std::size_t bytes, std::chrono::milliseconds timeout) {
  return ReadWhile([](const std::string&) { return true; }, bytes, timeout, nullptr);
}

std::string TestConnection::ReadUntil(std::string_view marker, std::chrono::milliseconds timeout) {
  std::string out = ReadWhile(
      [marker](const std::string& text) { return text.find(marker) == std::string::npos; },
      SIZE_MAX, timeout, nullptr);
  const std::size_t at = out.find(marker);
  if (at != std::string::npos) {
    // Keeps everything after the marker for the next read and trims out to end at the marker. If
    // the marker never came, the whole text is returned.
    pending_ = out.substr(at + marker.size());
    out.resize(at + marker.size());
  }
  return out;
}

bool TestConnection::WaitForClose(std::chrono::milliseconds timeout) {
  // A connection that never opened counts as closed.
  if (fd_ < 0) return true;
  bool closed = false;
  ReadWhile([](const std::string&) { return true; }, SIZE_MAX, timeout, &closed);
  return closed;
}

std::string MakeRequest(int port, std::string_view method, std::string_view target,
                        std::string_view body, std::string_view extra) {
  std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // A POST always gets a Content-Length, 0 for an empty body; other methods get one only when they
  // have a body.
  if (!body.empty() || method == "POST") {
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  // extra must hold complete header lines with their own CRLF, because it goes in just before the
  // blank line.
  request += extra;
  request += "\r\n";
  request += body;
  return request;
}

HttpAnswer Exchange(int port, std::string_view raw, std::chrono::milliseconds timeout) {
  TestConnection connection(port);
  // Without a connection, returns an empty answer and sends nothing.
  if (!connection.connected()) return {};
  // The send result is ignored; whatever arrives before close or time-out is parsed.
  connection.Send(raw);
  return ParseAnswer(connection.ReadAll(timeout));
}

HttpAnswer Get(int port, std::string_view target) {
  return Exchange(port, MakeRequest(port, "GET", target));
}

HttpAnswer Post(int port, std::string_view target, std::string_view body, std::string_view extra) {
  return Exchange(port, MakeRequest(port, "POST", target, body, extra));
}

}  // namespace kestrune::testing
