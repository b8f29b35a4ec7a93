#include "tests/support/fake_cloud_server.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <string_view>

#include "Core/platform/base/ascii_case.h"
#include "Core/platform/base/file_system.h"
#include "Core/platform/net/socket_io.h"
#include "Core/platform/net/tcp_socket.h"
#include "Core/platform/base/unique_fd.h"
#include "tests/support/openssl_handles.h"

namespace kestrune::testing {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// How long a stalled peer may keep a connection's thread in one read, write
// or handshake; every wait also ends as soon as the server stops.
constexpr std::chrono::seconds kFakeCloudIoPatience{30};
// Each poll waits at most this long, so a connection notices a set stopping flag within about one
// slice.
constexpr std::chrono::milliseconds kFakeCloudPollSlice{20};
// A head or body larger than these bounds makes ReadOneRequest drop the connection without
// recording the request.
constexpr std::size_t kFakeCloudMaxHead = 64 * 1024;
constexpr std::size_t kFakeCloudMaxBody = 8 * 1024 * 1024;
// The largest file a served folder answers with.
constexpr std::size_t kFakeCloudMaxServedFile = 256 * 1024 * 1024;

// The SNI callback copies the requested host name into the std::string that FakeCloudConnection
// attached as the SSL's app data. It always accepts, so a missing or unexpected name never fails
// the handshake.
int RecordServerName(SSL* ssl, int* /*alert*/, void* /*arg*/) {
  auto* name_out = static_cast<std::string*>(SSL_get_app_data(ssl));
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (name_out != nullptr && name != nullptr) *name_out = name;
  return SSL_TLSEXT_ERR_OK;
}

// Reads the PEM chain in order: the first certificate becomes the server certificate and every
// later one is added as a chain certificate. The key must match the first certificate, or
// construction throws.
OpenSslPtr<SSL_CTX> MakeServerContext(const FakeCloudServer::TlsIdentity& tls) {
  OpenSslPtr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) ThrowOpenSslError("fake cloud server: SSL_CTX_new");
  OpenSslPtr<BIO> chain = OpenSslTextBio(tls.certificate_chain_pem);
  bool first = true;
  while (true) {
    OpenSslPtr<X509> cert(PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    if (first) {
      if (SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1) ThrowOpenSslError("fake cloud server: certificate");
      first = false;
    } else if (SSL_CTX_add1_chain_cert(ctx.get(), cert.get()) != 1) {
      ThrowOpenSslError("fake cloud server: chain certificate");
    }
  }
  ERR_clear_error();  // the read past the last certificate
  if (first) throw std::runtime_error("fake cloud server: no certificate in the chain");
  OpenSslPtr<BIO> key_text = OpenSslTextBio(tls.private_key_pem);
  OpenSslPtr<EVP_PKEY> key(PEM_read_bio_PrivateKey(key_text.get(), nullptr, nullptr, nullptr));
  if (!key || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) ThrowOpenSslError("fake cloud server: private key");
  if (SSL_CTX_check_private_key(ctx.get()) != 1) ThrowOpenSslError("fake cloud server: key does not match");
  // With partial writes, SSL_write reports how much of the buffer went out, and WriteAll strips
  // that part before its next call.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_tlsext_servername_callback(ctx.get(), &RecordServerName);
  return ctx;
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // An unlisted code still gets a reason word, so the status line keeps three parts.
    default: return "Status";
  }
}

// AnswerHead sends no Content-Length for these statuses.
bool StatusHasNoBody(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

std::string TrimHeaderValue(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // A CR left at the end of a line is dropped together with trailing blanks.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

// Parses the request line and header lines of `head` (without the blank
// line); false when the request line is malformed.
bool ParseRequestHead(std::string_view head, RecordedHttpRequest& out) {
  // Example: for "GET /a?b=1 HTTP/1.1\r\nHost: x", the method is "GET", the target is "/a?b=1" and
  // the loop adds ("Host", "x"). The third word of the request line is never checked.
  std::size_t line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const std::size_t first_space = request_line.find(' ');
  const std::size_t second_space = request_line.find(' ', first_space + 1);
  if (first_space == std::string_view::npos || second_space == std::string_view::npos) return false;
  out.method = std::string(request_line.substr(0, first_space));
  out.target = std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
  // Each pass takes the text after the previous CRLF. The last header line has no CRLF because
  // head stops before the blank line, so that line runs to the end. Empty lines and lines without
  // a colon are skipped.
  while (line_end != std::string_view::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, line_end == std::string_view::npos ? head.npos : line_end - start);
    const std::size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) continue;
    out.headers.emplace_back(std::string(line.substr(0, colon)), TrimHeaderValue(line.substr(colon + 1)));
  }
  return true;
}

}  // namespace

// Names are compared in lower case, so "content-length" finds "Content-Length". The first match
// wins, and an absent header and an empty value both give "".
std::string RecordedHttpRequest::Header(std::string_view name) const {
  const std::string wanted = platform::ToLowerAscii(name);
  for (const auto& [header_name, value] : headers) {
    if (platform::ToLowerAscii(header_name) == wanted) return value;
  }
  return "";
}

// Holds everything the server's threads share. It is reached through a unique_ptr, so the address
// the threads capture as this stays fixed.
struct FakeCloudServer::State {
  OpenSslPtr<SSL_CTX> tls;  // null: plain HTTP
  platform::UniqueFd listener;
  platform::WakeDescriptor wake;
  int port = 0;
  // Polling loops read this flag without the mutex. Only the destructor sets it.
  std::atomic<bool> stopping{false};

  mutable std::mutex mutex;
  // Notified when a request was recorded, held connections are released or
  // the server stops.
  mutable std::condition_variable changed;
  std::map<std::pair<std::string, std::string>, ScriptedHttpAnswer> answers;  // guarded by mutex
  ScriptedHttpAnswer others{404};                                            // guarded by mutex
  std::filesystem::path folder;  // empty: none served; guarded by mutex
  std::vector<RecordedHttpRequest> requests;                                 // guarded by mutex
  std::size_t connections = 0;                                               // guarded by mutex
  // Each ReleaseHeld bumps this value. A held connection ends once the value differs from the one
  // it read when its request was recorded.
  std::uint64_t release_generation = 0;                                      // guarded by mutex
  // Only the destructor joins these threads, so there is one entry per accepted connection for the
  // server's whole life.
  std::vector<std::thread> connection_threads;                               // guarded by mutex
  std::thread acceptor;

  void Start();
  void AcceptLoop();
  void Serve(platform::UniqueFd fd);
  ScriptedHttpAnswer AnswerFor(const RecordedHttpRequest& request) const;
  // Waits `duration` unless the server stops first; false when it stopped.
  bool PauseFor(std::chrono::milliseconds duration) const;
};

namespace {

// One accepted connection, plain or TLS, on a non-blocking descriptor. Every
// wait polls in short slices so that a stopping server ends it at once.
class FakeCloudConnection {
 public:
  // Without a context, ssl_ stays null and every I/O path takes the plain socket branch. If
  // SSL_new fails, ssl_ is also null, so Handshake returns false and Serve drops the connection.
  FakeCloudConnection(platform::UniqueFd fd, SSL_CTX* tls, const std::atomic<bool>& stopping)
      : fd_(std::move(fd)), stopping_(stopping) {
    if (tls != nullptr) {
      ssl_.reset(SSL_new(tls));
      if (ssl_) {
        SSL_set_app_data(ssl_.get(), &server_name_);
        SSL_set_fd(ssl_.get(), fd_.get());
      }
    }
  }

  // A TLS close is attempted only after a completed handshake. The socket is shut down in both
  // directions in every case before fd_ closes it.
  ~FakeCloudConnection() {
    if (ssl_ && handshake_done_) SSL_shutdown(ssl_.get());
    platform::ShutdownBoth(fd_.get());
  }

  const std::string& ServerName() const { return server_name_; }

  // Retries SSL_accept until it completes, each time waiting for the direction OpenSSL asks for.
  // It returns false on any other error, after one patience period, or once the server stops.
  bool Handshake() {
    if (ssl_ == nullptr) return false;
    const SteadyTime deadline = std::chrono::steady_clock::now() + kFakeCloudIoPatience;
    while (true) {
      ERR_clear_error();
      const int rc = SSL_accept(ssl_.get());
      if (rc == 1) {
        handshake_done_ = true;
        return true;
      }
      if (!WaitForTls(rc, deadline)) return false;
    }
  }

  // Reads once; 0 at the end of the stream or on failure.
  std::size_t ReadSome(char* buffer, std::size_t capacity, SteadyTime deadline) {
    // EINTR retries at once. EAGAIN polls for input and then reads again. A TLS read that wants to
    // write polls for output instead.
    while (true) {
      if (ssl_) {
        ERR_clear_error();
        const int rc = SSL_read(ssl_.get(), buffer, static_cast<int>(capacity));
        if (rc > 0) return static_cast<std::size_t>(rc);
        if (!WaitForTls(rc, deadline)) return 0;
      } else {
        const ssize_t rc = ::recv(fd_.get(), buffer, capacity, 0);
        if (rc > 0) return static_cast<std::size_t>(rc);
        if (rc == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
        if (!WaitFor(POLLIN, deadline)) return 0;
      }
    }
  }

  // The deadline is set on each call, so a trickled answer gets a full patience period for every
  // byte.
  bool WriteAll(std::string_view bytes) {
    const SteadyTime deadline = std::chrono::steady_clock::now() + kFakeCloudIoPatience;
    while (!bytes.empty()) {
      if (ssl_) {
        ERR_clear_error();
        const int rc = SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size()));
        if (rc > 0) {
          bytes.remove_prefix(static_cast<std::size_t>(rc));
          continue;
        }
        if (!WaitForTls(rc, deadline)) return false;
      } else {
        // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE. A send that returns 0
        // falls through to the poll and is tried again.
        const ssize_t rc = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (rc > 0) {
          bytes.remove_prefix(static_cast<std::size_t>(rc));
          continue;
        }
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (!WaitFor(POLLOUT, deadline)) return false;
      }
    }
    return true;
  }

  // Sends what is left unread to nowhere, so that closing does not reset
  // the connection before the peer has read the answer.
  void Finish() {
    // Shutting the write side first lets the peer see the end of the stream while leftover input
    // is still being read, with 64 KiB as the limit given to DrainInput.
    platform::ShutdownWrite(fd_.get());
    platform::DrainInput(fd_.get(), 64 * 1024);
  }

 private:
  // Turns an SSL result into a poll for the direction OpenSSL needs. Any other result, such as a
  // closed peer or a protocol error, ends the operation.
  bool WaitForTls(int rc, SteadyTime deadline) {
    switch (SSL_get_error(ssl_.get(), rc)) {
      case SSL_ERROR_WANT_READ: return WaitFor(POLLIN, deadline);
      case SSL_ERROR_WANT_WRITE: return WaitFor(POLLOUT, deadline);
      default: return false;
    }
  }

  // Polls in slices until the descriptor is ready, the deadline passes or the server stops. A poll
  // error other than EINTR also ends the wait. Readiness includes error and hang-up, which the
  // next read or write then reports.
  bool WaitFor(short events, SteadyTime deadline) {
    while (!stopping_.load()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      pollfd entry{fd_.get(), events, 0};
      const int rc = ::poll(&entry, 1, static_cast<int>(kFakeCloudPollSlice.count()));
      if (rc > 0) return true;
      if (rc < 0 && errno != EINTR) return false;
    }
    return false;
  }

  platform::UniqueFd fd_;
  const std::atomic<bool>& stopping_;
  OpenSslPtr<SSL> ssl_;
  bool handshake_done_ = false;
  std::string server_name_;
};

// Reads one request: the head up to the blank line, then a body of
// Content-Length bytes. False when the peer went away or sent garbage.
bool ReadOneRequest(FakeCloudConnection& connection, RecordedHttpRequest& out) {
  // One deadline covers the whole request, head and body together.
  const SteadyTime deadline = std::chrono::steady_clock::now() + kFakeCloudIoPatience;
  std::string received;
  char buffer[16 * 1024];
  std::size_t head_end = std::string::npos;
  // The size limit is checked before each read, so received may pass kFakeCloudMaxHead by up to
  // one buffer before the request is refused.
  while ((head_end = received.find("\r\n\r\n")) == std::string::npos) {
    if (received.size() > kFakeCloudMaxHead) return false;
    const std::size_t n = connection.ReadSome(buffer, sizeof buffer, deadline);
    if (n == 0) return false;
    received.append(buffer, n);
  }
  if (!ParseRequestHead(std::string_view(received).substr(0, head_end), out)) return false;
  std::size_t content_length = 0;
  const std::string length_text = out.Header("Content-Length");
  if (!length_text.empty()) {
    try {
      // stoul skips leading blanks and stops at the first non-digit, so "12abc" reads as 12. Text
      // with no digits throws, and the request is refused.
      content_length = std::stoul(length_text);
    } catch (const std::exception&) {
      return false;
    }
  }
  if (content_length > kFakeCloudMaxBody) return false;
  // Bytes already read past the blank line start the body. Bytes beyond Content-Length are cut off
  // by the resize below.
  out.body = received.substr(head_end + 4);
  while (out.body.size() < content_length) {
    const std::size_t n = connection.ReadSome(buffer, sizeof buffer, deadline);
    if (n == 0) return false;
    out.body.append(buffer, n);
  }
  out.body.resize(content_length);
  return true;
}

// Example: status 404 with no extra headers and an empty kWithLength body gives "HTTP/1.1 404 Not
// Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n". kHalfThenClose still announces the
// whole body's length.
std::string AnswerHead(const ScriptedHttpAnswer& answer) {
  std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " +
                     std::string(ReasonPhrase(answer.status)) + "\r\n";
  for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
  if (!StatusHasNoBody(answer.status) && answer.form != ScriptedHttpAnswer::Form::kWithoutLength) {
    head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  }
  head += "Connection: close\r\n\r\n";
  return head;
}

// The part of the body that is sent: all of it, or half for an answer that
// breaks off.
std::string_view BodySent(const ScriptedHttpAnswer& answer) {
  // Example: a 7-byte body with kHalfThenClose sends its first 3 bytes (7 / 2).
  const std::string_view body(answer.body);
  return answer.form == ScriptedHttpAnswer::Form::kHalfThenClose ? body.substr(0, body.size() / 2) : body;
}

// The file a served folder holds for `path` (a target without its query),
// or nothing when the path leaves the folder or names no regular file.
std::optional<std::string> ServedFileBytes(const std::filesystem::path& folder, std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // A target of "/" or of slashes only names no file.
  if (path.empty()) return std::nullopt;
  const std::filesystem::path relative(path);
  // Whole path components are compared, so "a/../../x" is refused while a name such as "a..b"
  // passes.
  for (const std::filesystem::path& segment : relative) {
    if (segment == "..") return std::nullopt;
  }
  return platform::ReadTextFile(folder / relative, kFakeCloudMaxServedFile);
}

}  // namespace

// Binding port 0 lets the system choose a free port, which LocalPort reads back. The listener is
// non-blocking, so an accept after a spurious wake returns at once. Every step that fails throws,
// and the acceptor thread starts only after all steps succeed.
void FakeCloudServer::State::Start() {
  platform::TcpSocketResult socket = platform::CreateTcpSocket();
  if (socket.error != 0) throw std::runtime_error("fake cloud server: socket failed");
  listener = std::move(socket.fd);
  if (platform::SetReuseAddress(listener.get()) != 0 || platform::BindLoopback(listener.get(), 0) != 0 ||
      platform::ListenForConnections(listener.get()) != 0 ||
      platform::SetNonBlocking(listener.get(), true) != 0) {
    throw std::runtime_error("fake cloud server: cannot listen on 127.0.0.1");
  }
  const std::optional<int> bound = platform::LocalPort(listener.get());
  if (!bound || !wake.valid()) throw std::runtime_error("fake cloud server: no port");
  port = *bound;
  acceptor = std::thread([this] { AcceptLoop(); });
}

void FakeCloudServer::State::AcceptLoop() {
  while (!stopping.load()) {
    // The wake descriptor lets the destructor end the 200 ms poll at once instead of waiting out
    // the slice.
    std::vector<platform::PollEntry> entries{{listener.get(), false}, {wake.fd(), false}};
    platform::PollReadable(entries, std::chrono::milliseconds(200));
    if (stopping.load()) break;
    if (!entries[0].ready) continue;
    platform::SocketResult accepted = platform::AcceptConnection(listener.get());
    if (accepted.error != 0 || !accepted.fd.valid()) continue;
    // The destructor takes this vector only after joining the acceptor, so every thread added here
    // is in it by then.
    std::lock_guard lock(mutex);
    ++connections;
    connection_threads.emplace_back(
        [this, fd = std::make_shared<platform::UniqueFd>(std::move(accepted.fd))]() mutable {
          Serve(std::move(*fd));
        });
  }
}

// Looks for an answer in this order: an exact method-and-path script, then a file from the folder
// (GET only), then others. The folder is copied and read without the mutex, so reading a file
// blocks no other thread. others is read again afterwards, so an AnswerOthers made during the read
// is used.
ScriptedHttpAnswer FakeCloudServer::State::AnswerFor(const RecordedHttpRequest& request) const {
  const std::string path = request.target.substr(0, request.target.find('?'));
  std::filesystem::path served;
  {
    std::lock_guard lock(mutex);
    const auto it = answers.find({request.method, path});
    if (it != answers.end()) return it->second;
    if (folder.empty() || request.method != "GET") return others;
    served = folder;
  }
  if (std::optional<std::string> bytes = ServedFileBytes(served, path)) {
    return ScriptedHttpAnswer(200, std::move(*bytes));
  }
  std::lock_guard lock(mutex);
  return others;
}

bool FakeCloudServer::State::PauseFor(std::chrono::milliseconds duration) const {
  std::unique_lock lock(mutex);
  // wait_for with a predicate returns true only when stopping became set, so the negation is true
  // when the whole duration passed.
  return !changed.wait_for(lock, duration, [this] { return stopping.load(); });
}

void FakeCloudServer::State::Serve(platform::UniqueFd fd) {
  // A peer that has gone away must not raise SIGPIPE when the TLS layer
  // writes to it; the socket sends of plain HTTP pass MSG_NOSIGNAL.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  FakeCloudConnection connection(std::move(fd), tls.get(), stopping);
  // A failed handshake ends the connection before any request is recorded, though ConnectionCount
  // has already counted it.
  if (tls != nullptr && !connection.Handshake()) return;

  RecordedHttpRequest request;
  if (!ReadOneRequest(connection, request)) return;
  // Empty over plain HTTP or when the client sent no SNI.
  request.tls_server_name = connection.ServerName();
  request.received_at = std::chrono::steady_clock::now();
  // The answer is chosen before the request is recorded. A script a test sets after seeing this
  // request in Requests() therefore does not change this connection's answer.
  const ScriptedHttpAnswer answer = AnswerFor(request);
  // Taken with the request's record, so a ReleaseHeld() that follows a
  // WaitForRequests() for this request always ends its hold.
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex);
    requests.push_back(std::move(request));
    generation = release_generation;
  }
  // This notify wakes WaitForRequests callers as well as any waiter on changed.
  changed.notify_all();

  // A stop during the delay closes the connection without an answer.
  if (answer.delay.count() > 0 && !PauseFor(answer.delay)) return;
  if (answer.close_without_answer) return;
  // Waits until a ReleaseHeld bumps the generation or the server stops. The connection then closes
  // unanswered as connection is destroyed.
  if (answer.hold) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return stopping.load() || release_generation != generation; });
    return;
  }
  // Trickling sends the head at once, then each body byte after a pause. A stop during a pause
  // closes the connection partway through.
  if (answer.trickle_interval.count() > 0) {
    if (!connection.WriteAll(AnswerHead(answer))) return;
    for (char byte : BodySent(answer)) {
      if (!PauseFor(answer.trickle_interval)) return;
      if (!connection.WriteAll(std::string_view(&byte, 1))) return;
    }
  } else if (!connection.WriteAll(AnswerHead(answer)) || !connection.WriteAll(BodySent(answer))) {
    return;
  }
  // Reached only when the whole head and the body part chosen by BodySent were written.
  connection.Finish();
}

// Start throws before any thread exists, so a failed construction leaves nothing to join.
FakeCloudServer::FakeCloudServer() : state_(std::make_unique<State>()) { state_->Start(); }

FakeCloudServer::FakeCloudServer(TlsIdentity tls) : state_(std::make_unique<State>()) {
  state_->tls = MakeServerContext(tls);
  state_->Start();
}

// Sets stopping first, then signals the wake descriptor for AcceptLoop's poll, then notifies the
// PauseFor, hold and WaitForRequests waits. Connection I/O notices the flag within one poll slice.
FakeCloudServer::~FakeCloudServer() {
  state_->stopping.store(true);
  state_->wake.Signal();
  {
    // Taking the mutex orders the flag before every waiter's next check.
    std::lock_guard lock(state_->mutex);
  }
  state_->changed.notify_all();
  // The acceptor is joined before the vector is taken, so no connection thread can be added
  // afterwards.
  if (state_->acceptor.joinable()) state_->acceptor.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    threads.swap(state_->connection_threads);
  }
  for (std::thread& thread : threads) thread.join();
}

int FakeCloudServer::Port() const { return state_->port; }

// The key matches exactly as given. A path containing '?' never matches, because AnswerFor strips
// the query before looking up.
void FakeCloudServer::Answer(const std::string& method, const std::string& path, ScriptedHttpAnswer answer) {
  std::lock_guard lock(state_->mutex);
  state_->answers[{method, path}] = std::move(answer);
}

void FakeCloudServer::AnswerOthers(ScriptedHttpAnswer answer) {
  std::lock_guard lock(state_->mutex);
  state_->others = std::move(answer);
}

// An empty path turns folder serving off.
void FakeCloudServer::ServeFolder(std::filesystem::path folder) {
  std::lock_guard lock(state_->mutex);
  state_->folder = std::move(folder);
}

// Ends the holds of requests recorded before this call. A request recorded afterwards reads the
// new generation and stays held until the next call.
void FakeCloudServer::ReleaseHeld() {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->release_generation;
  }
  state_->changed.notify_all();
}

// Returns a copy, so the caller may read it while more requests arrive.
std::vector<RecordedHttpRequest> FakeCloudServer::Requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t FakeCloudServer::RequestCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests.size();
}

std::size_t FakeCloudServer::ConnectionCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

// Returns true at once if enough requests are already recorded, and false if timeout passes first.
bool FakeCloudServer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->requests.size() >= count; });
}

// The port is read while the socket still holds it. The socket closes as socket goes out of scope
// at the return.
int ClosedLoopbackPort() {
  platform::TcpSocketResult socket = platform::CreateTcpSocket();
  if (socket.error != 0 || platform::BindLoopback(socket.fd.get(), 0) != 0) return 1;
  return platform::LocalPort(socket.fd.get()).value_or(1);
}

}  // namespace kestrune::testing
