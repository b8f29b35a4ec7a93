#pragma once

#include <chrono>
#include <cstddef>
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
  // Proxies named by the environment are used unless this is false.
  bool use_environment_proxy = true;
  // Once set, requests end within one poll slice and new ones fail at once
  // as kAborted. Null: no abort. Must outlive the client.
  const ManualResetEvent* abort = nullptr;
};

// HTTP/1.1 requests over libcurl: one connection per request, no redirects
// followed, answers up to 1 MiB. The outbound gate is asked before any name
// lookup and for every socket; hosts in the reserved ".invalid" domain fail
// as kBlocked unless a connect-to entry maps them.
//
// Threading: Perform may be called from any number of threads at once; the
// client holds only its immutable options.
class HttpClient {
 public:
  static constexpr std::size_t kMaxBodyBytes = 1024 * 1024;
  static constexpr std::size_t kMaxHostLength = 256;
  static constexpr std::size_t kMaxPathLength = 1024;

  explicit HttpClient(HttpClientOptions options = {});

  // Runs one request to its end on the calling thread.
  HttpResult Perform(const HttpRequest& request) const;

  const HttpClientOptions& Options() const { return options_; }

 private:
  HttpClientOptions options_;
};

}  // namespace kestrune::platform
