#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::platform {

class ManualResetEvent;
class OutboundNetworkGate;

// Why a request produced no answer.
enum class HttpFailure {
  kNone,
  kBlocked,   // the outbound gate refused the host or an address
  kBadUrl,    // the URL could not be split, or a part is too long
  kConnect,   // name lookup or connection failed
  kTls,       // the handshake or the peer's certificate failed
  kTimeout,   // a phase limit or the overall ceiling passed
  kAborted,   // the abort event was set
  kTooLarge,  // the body passed the 1 MiB cap
  kWrite,       // a download's body could not be written to its file
  kIncomplete,  // the body ended before the length its answer announced
  kStatus,      // a download's answer had another status than 2xx
  kOther,
};

// The short lower-case name of a failure ("blocked", "bad_url", ...).
std::string_view HttpFailureName(HttpFailure failure);

// The four phase limits of one request. Resolve plus connect bound the
// connection (TLS handshake included); send and receive are limits on
// inactivity while the body goes out and while the answer comes in. Their
// sum is the request's overall ceiling, so a trickling server is bounded too.
struct HttpTimeouts {
  std::chrono::milliseconds resolve{0};
  std::chrono::milliseconds connect{0};
  std::chrono::milliseconds send{0};
  std::chrono::milliseconds receive{0};
};

struct HttpRequest {
  std::string method;  // "GET", "POST" or "OPTIONS"
  std::string url;     // "http://" or "https://"
  std::string user_agent;
  // Extra header lines ("Name: value"). Nothing else is added beyond Host,
  // User-Agent and, for a body, Content-Length: the default Accept and
  // Expect lines are removed.
  std::vector<std::string> headers;
  std::string body;
  HttpTimeouts timeouts;
  // Connects to this port whatever the URL says.
  std::optional<int> port_override;
};

struct HttpResult {
  bool completed = false;  // an HTTP answer arrived (any status)
  long status = 0;
  std::string body;
  HttpFailure failure = HttpFailure::kNone;
};

// Settings that hold for every request of one client. They are set in code
// only, never from the environment; peer and host verification cannot be
// turned off.
struct HttpClientOptions {
  // Null: OutboundNetworkGate::Instance(). Must outlive the client.
  const OutboundNetworkGate* gate = nullptr;
  // PEM certificates that replace the system's CA store (tests).
  std::string ca_bundle_pem;
  // "host:port:connect-host:connect-port" entries: a request for the first
  // pair goes to the second. A mapped ".invalid" host is not refused.
  std::vector<std::string> connect_to;
  // Proxies named by the environment are used for https unless this is
  // false. Plain http never goes through a proxy: nothing could tell the
  // answer from one the proxy made up.
  bool use_environment_proxy = true;
  // Once set, requests end within one poll slice and new ones fail at once
  // as kAborted. Null: no abort. Must outlive the client.
  const ManualResetEvent* abort = nullptr;
};

// Called by a download after a block of the body was written: the bytes
// received so far and the size the answer announced (0: none given).
using HttpDownloadProgress = std::function<void(std::uint64_t received, std::uint64_t total)>;

struct HttpDownloadRequest {
  std::string url;  // "http://" or "https://"
  // Open for writing; the body goes there block by block at the current
  // offset, as it arrives. The client neither truncates, syncs nor closes it.
  int fd = -1;
  // Optional. With a size announced it is called once the received share has
  // grown by at least 1 % since the last call (the first block always
  // counts) and when the last byte has arrived; without, after every block.
  // It runs on the downloading thread between two blocks; what it throws is
  // dropped and the download goes on.
  HttpDownloadProgress progress;
  // The most the body may hold; 0: no cap. A body that would pass it ends
  // the download as kTooLarge before the block that passes it is written.
  std::uint64_t max_bytes = 0;
};

struct HttpDownloadResult {
  // A 2xx answer whose body arrived whole: exactly the announced length when
  // the answer gave one. Anything else leaves a partial or foreign body in
  // the file, which the caller must discard.
  bool complete = false;
  long status = 0;                 // of the last answer; 0 when none arrived
  std::uint64_t bytes_written = 0;  // to the descriptor
  std::uint64_t total = 0;          // announced length; 0 when none was given
  HttpFailure failure = HttpFailure::kNone;  // kNone exactly when complete
};

// HTTP/1.1 requests over libcurl: one connection per request. Perform
// follows no redirects and takes answers up to 1 MiB; Download streams a
// body of any size to a file and follows up to ten redirects, to https
// only. The outbound gate is asked before any name lookup (redirect targets
// included) and for every socket; hosts in the reserved ".invalid" domain
// fail as kBlocked unless a connect-to entry maps them.
//
// Threading: Perform and Download may be called from any number of threads
// at once; the client holds only its immutable options.
class HttpClient {
 public:
  static constexpr std::size_t kMaxBodyBytes = 1024 * 1024;
  static constexpr std::size_t kMaxHostLength = 256;
  static constexpr std::size_t kMaxPathLength = 1024;

  // A download's URL: longer hosts, or paths with their query, fail as
  // kBadUrl before anything is sent.
  static constexpr std::size_t kMaxDownloadHostLength = 255;
  static constexpr std::size_t kMaxDownloadPathLength = 2047;
  static constexpr std::size_t kDownloadBlockBytes = 32768;
  static constexpr long kMaxDownloadRedirects = 10;
  // Name lookup, connection and handshake together.
  static constexpr std::chrono::seconds kDownloadConnectLimit{60};
  // The longest a download waits for its next byte; there is no overall
  // limit, and no size cap but the request's own.
  static constexpr std::chrono::seconds kDownloadStallLimit{30};
  static constexpr const char* kDownloadUserAgent = "KestruneService/1.0";

  explicit HttpClient(HttpClientOptions options = {});

  // Runs one request to its end on the calling thread.
  HttpResult Perform(const HttpRequest& request) const;

  // GETs `request.url` with caches bypassed ("Cache-Control: no-cache",
  // "Pragma: no-cache") on the calling thread, writing the body to
  // `request.fd`. A failed write ends it as kWrite; an answer other than 2xx
  // as kStatus, before its body is read; a redirect to anything but https
  // as kBadUrl, the eleventh as kOther.
  HttpDownloadResult Download(const HttpDownloadRequest& request) const;

  const HttpClientOptions& Options() const { return options_; }

 private:
  HttpClientOptions options_;
};

}  // namespace kestrune::platform
