/*
 * Sends one HTTP/1.1 request through a libcurl easy handle that a private multi handle drives, so
 * the calling thread can check the abort event and the send and receive inactivity limits between
 * short waits. Perform first turns away an aborted run, an unsupported method and any URL that
 * SplitHttpTarget rejects. It then asks the outbound gate about the URL's host and about any
 * connect-to destination before libcurl looks a name up. The callbacks of one call share a single
 * HttpTransferState: OpenGatedSocket vets each address, OnConnectionReady starts the send clock,
 * the progress, header and body callbacks move the clocks, and OnBodyBytes enforces the body cap.
 * Once the transfer ends, the flags the callbacks set decide the failure ahead of libcurl's result
 * code.
 */
#include "Core/platform/http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "Core/platform/ascii_case.h"
#include "Core/platform/clock.h"
#include "Core/platform/manual_reset_event.h"
#include "Core/platform/outbound_network_gate.h"

namespace kestrune::platform {
namespace {

// The longest the transfer loop waits before it looks at the abort event and
// the send and receive limits again.
constexpr int kHttpPollSliceMs = 50;

// curl_global_init must run once before any handle is created; call_once makes concurrent first
// calls to Perform wait for that single initialisation.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// These deleters let each libcurl object be freed on every early return of Perform.
struct CurlEasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct CurlMultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct CurlUrlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlListCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlListPtr = std::unique_ptr<curl_slist, CurlListCleanup>;

// Appends `line` to `list`; false when libcurl could not allocate.
bool AppendCurlLine(CurlListPtr& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  // curl_slist_append returns the same head when the list is non-empty, so resetting without
  // releasing first would free the list that grown still points into; on a null return the old
  // list stays intact and owned.
  list.release();
  list.reset(grown);
  return true;
}

// One part of a split URL, or nothing when the URL lacks it.
std::optional<std::string> CurlUrlPart(CURLU* url, CURLUPart part, unsigned int flags = 0) {
  // curl_url_get allocates the text; it is copied and then released with curl_free.
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string value(text);
  curl_free(text);
  return value;
}

struct HttpTarget {
  std::string url;   // rebuilt, with the port override applied
  std::string host;  // as written in the URL ("[::1]" for IPv6)
  std::string port;  // effective port, decimal
};

// Splits and checks the request's URL; nothing when it cannot be split, is
// not http or https, or a part is longer than the client accepts.
std::optional<HttpTarget> SplitHttpTarget(const HttpRequest& request) {
  std::unique_ptr<CURLU, CurlUrlCleanup> url(curl_url());
  if (!url || request.url.empty()) return std::nullopt;
  if (curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  const std::optional<std::string> scheme = CurlUrlPart(url.get(), CURLUPART_SCHEME);
  if (!scheme || (*scheme != "http" && *scheme != "https")) return std::nullopt;
  std::optional<std::string> host = CurlUrlPart(url.get(), CURLUPART_HOST);
  if (!host || host->empty() || host->size() > HttpClient::kMaxHostLength) return std::nullopt;
  // A URL with no path is measured as "/".
  const std::string path = CurlUrlPart(url.get(), CURLUPART_PATH).value_or("/");
  const std::optional<std::string> query = CurlUrlPart(url.get(), CURLUPART_QUERY);
  // The query counts with its '?': path "/a" and query "b=1" give 2 + 3 + 1 = 6.
  const std::size_t path_length = path.size() + (query ? query->size() + 1 : 0);
  if (path_length > HttpClient::kMaxPathLength) return std::nullopt;

  if (request.port_override) {
    const int port = *request.port_override;
    if (port < 1 || port > 65535) return std::nullopt;
    if (curl_url_set(url.get(), CURLUPART_PORT, std::to_string(port).c_str(), 0) != CURLUE_OK) {
      return std::nullopt;
    }
  }
  HttpTarget target;
  std::optional<std::string> rebuilt = CurlUrlPart(url.get(), CURLUPART_URL);
  // CURLU_DEFAULT_PORT yields the scheme's port when the URL names none, so an https URL without a
  // port gets "443" and target.port is always decimal text.
  std::optional<std::string> port = CurlUrlPart(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!rebuilt || !port) return std::nullopt;
  target.url = std::move(*rebuilt);
  target.host = std::move(*host);
  target.port = std::move(*port);
  return target;
}

// After one trailing dot is dropped and the name is lower-cased, "foo.INVALID." and "invalid"
// count as reserved, while "xinvalid" does not because the suffix needs its dot.
bool IsReservedInvalidHost(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const std::string name = ToLowerAscii(host);
  constexpr std::string_view kSuffix = ".invalid";
  return name == "invalid" ||
         (name.size() > kSuffix.size() && name.compare(name.size() - kSuffix.size(), kSuffix.size(),
                                                       kSuffix) == 0);
}

// The first field of a "host:port:connect-host:connect-port" entry, and the
// rest after its colon. A bracketed IPv6 host keeps its brackets.
std::pair<std::string_view, std::string_view> SplitConnectToField(std::string_view text) {
  std::size_t end = 0;
  // A leading bracket makes the search start after the closing bracket, so "[::1]:443:x:80" splits
  // into "[::1]" and "443:x:80"; with no ']' the whole text is one field.
  if (!text.empty() && text.front() == '[') {
    end = text.find(']');
    end = end == std::string_view::npos ? text.size() : end + 1;
  }
  end = text.find(':', end);
  // With no colon the whole text is the field and the rest is empty.
  if (end == std::string_view::npos) return {text, {}};
  return {text.substr(0, end), text.substr(end + 1)};
}

struct ConnectToMatch {
  bool mapped = false;
  std::string destination_host;  // "" keeps the URL's host
};

// The connect-to entry that applies to host and port. It matches no wider
// than libcurl does (host equal but for case, trailing dot included; port
// equal as written; an empty field matching all), so a host taken as mapped
// here is never looked up by name.
ConnectToMatch FindConnectTo(const std::vector<std::string>& entries, const HttpTarget& target) {
  // Case is ignored, but trailing dots are not stripped, so "a." never matches an entry for "a".
  const std::string host = ToLowerAscii(target.host);
  for (const std::string& entry : entries) {
    const auto [entry_host, after_host] = SplitConnectToField(entry);
    const auto [entry_port, destination] = SplitConnectToField(after_host);
    if (!entry_host.empty() && ToLowerAscii(entry_host) != host) continue;
    if (!entry_port.empty() && entry_port != target.port) continue;
    ConnectToMatch match;
    match.mapped = true;
    // The first matching entry wins; a blank connect-host field leaves destination_host empty,
    // which keeps the URL's host.
    match.destination_host = std::string(SplitConnectToField(destination).first);
    return match;
  }
  return {};
}

// What the callbacks of one transfer observe. Only the thread running
// Perform touches it (libcurl calls back on that thread).
struct HttpTransferState {
  const OutboundNetworkGate* gate = nullptr;
  // This is the request body's length; it stays 0 for GET and OPTIONS.
  curl_off_t upload_size = 0;
  std::string body;
  bool too_large = false;
  bool address_refused = false;
  bool connected = false;
  curl_off_t uploaded = 0;
  Clock::SteadyTime last_upload{};   // valid once connected
  Clock::SteadyTime last_receive{};  // valid once the upload is complete
  bool upload_complete = false;
};

// last_upload moves only when the byte count changes, so a stalled upload ages against the send
// limit. Once the count reaches upload_size, the receive clock starts from that moment.
void MarkUploadProgress(HttpTransferState& state, curl_off_t uploaded) {
  const Clock::SteadyTime now = SystemClock().SteadyNow();
  if (uploaded != state.uploaded) {
    state.uploaded = uploaded;
    state.last_upload = now;
  }
  if (!state.upload_complete && state.uploaded >= state.upload_size) {
    state.upload_complete = true;
    state.last_receive = now;
  }
}

// libcurl opens every socket through this function, so each resolved or mapped address passes the
// gate. A refusal returns CURL_SOCKET_BAD and sets the flag that lets Perform report kBlocked
// instead of a connect error.
curl_socket_t OpenGatedSocket(void* user, curlsocktype /*purpose*/, curl_sockaddr* address) {
  auto* state = static_cast<HttpTransferState*>(user);
  if (!state->gate->CheckAddress(&address->addr)) {
    state->address_refused = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// libcurl calls this once the connection is made and before the request goes out. Resetting the
// clock and the count keeps connect time off the send limit, and for a request without a body the
// call below completes the upload at once and starts the receive clock.
int OnConnectionReady(void* user, char* /*ip*/, char* /*local_ip*/, int /*remote_port*/,
                      int /*local_port*/) {
  auto* state = static_cast<HttpTransferState*>(user);
  state->connected = true;
  state->last_upload = SystemClock().SteadyNow();
  state->uploaded = 0;
  MarkUploadProgress(*state, 0);
  return CURL_PREREQFUNC_OK;
}

int OnTransferProgress(void* user, curl_off_t /*dltotal*/, curl_off_t /*dlnow*/,
                       curl_off_t /*ultotal*/, curl_off_t ulnow) {
  auto* state = static_cast<HttpTransferState*>(user);
  // Progress reported before the connection is ready is ignored; otherwise a zero-size upload
  // would count as complete too early.
  if (state->connected) MarkUploadProgress(*state, ulnow);
  return 0;
}

// Header bytes only refresh the receive clock; returning the full count keeps the transfer going.
std::size_t OnHeaderBytes(char* /*data*/, std::size_t size, std::size_t count, void* user) {
  auto* state = static_cast<HttpTransferState*>(user);
  state->last_receive = SystemClock().SteadyNow();
  return size * count;
}

std::size_t OnBodyBytes(char* data, std::size_t size, std::size_t count, void* user) {
  auto* state = static_cast<HttpTransferState*>(user);
  const std::size_t bytes = size * count;
  state->last_receive = SystemClock().SteadyNow();
  // The cap is checked before appending, so the body never exceeds kMaxBodyBytes; with 10 bytes of
  // room left, a 16-byte chunk is refused whole.
  if (state->body.size() + bytes > HttpClient::kMaxBodyBytes) {
    state->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  state->body.append(data, bytes);
  return bytes;
}

// Any code not listed maps to kOther; the write error caused by the body cap is turned into
// kTooLarge through too_large in Perform.
HttpFailure FailureOfCurlCode(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return HttpFailure::kNone;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpFailure::kBadUrl;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return HttpFailure::kConnect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return HttpFailure::kTls;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpFailure::kTimeout;
    case CURLE_FILESIZE_EXCEEDED:
      return HttpFailure::kTooLarge;
    default:
      return HttpFailure::kOther;
  }
}

bool HasHeaderNamed(const std::vector<std::string>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [name](const std::string& line) {
    // Only the text before the first colon is compared, lower-cased, so `name` must be given in
    // lower case; a line without a colon never matches.
    const std::size_t colon = line.find(':');
    return colon != std::string::npos && ToLowerAscii(std::string_view(line).substr(0, colon)) == name;
  });
}

// The request's header lines plus the removals of libcurl's own defaults.
CurlListPtr BuildHeaderList(const HttpRequest& request, bool& ok) {
  // A "Name:" line with nothing after it removes libcurl's default for that header. Accept and
  // Content-Type are removed only when the caller supplied none, and Expect is always removed so a
  // POST body is not held back waiting for a 100-continue answer. Once an append fails, the
  // chained ok skips all later appends.
  CurlListPtr list;
  ok = true;
  for (const std::string& line : request.headers) ok = ok && AppendCurlLine(list, line);
  if (!HasHeaderNamed(request.headers, "accept")) ok = ok && AppendCurlLine(list, "Accept:");
  if (request.method == "POST" && !HasHeaderNamed(request.headers, "content-type")) {
    ok = ok && AppendCurlLine(list, "Content-Type:");
  }
  ok = ok && AppendCurlLine(list, "Expect:");
  return list;
}

long MillisecondsOf(std::chrono::milliseconds value) {
  // Negative durations clamp to 0, and Perform treats 0 as no limit.
  return static_cast<long>(std::max<std::chrono::milliseconds::rep>(value.count(), 0));
}

}  // namespace

std::string_view HttpFailureName(HttpFailure failure) {
  switch (failure) {
    case HttpFailure::kNone: return "none";
    case HttpFailure::kBlocked: return "blocked";
    case HttpFailure::kBadUrl: return "bad_url";
    case HttpFailure::kConnect: return "connect";
    case HttpFailure::kTls: return "tls";
    case HttpFailure::kTimeout: return "timeout";
    case HttpFailure::kAborted: return "aborted";
    case HttpFailure::kTooLarge: return "too_large";
    case HttpFailure::kOther: return "other";
  }
  // This return covers values outside the enumerators.
  return "other";
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

HttpResult HttpClient::Perform(const HttpRequest& request) const {
  HttpResult result;
  // Each early return copies the result with only its failure set.
  auto fail = [&result](HttpFailure failure) {
    result.failure = failure;
    return result;
  };
  const auto aborted = [this] { return options_.abort != nullptr && options_.abort->IsSet(); };
  if (aborted()) return fail(HttpFailure::kAborted);

  const bool is_get = request.method == "GET";
  const bool is_post = request.method == "POST";
  // The comparison is case-sensitive, so only exactly "GET", "POST" and "OPTIONS" pass.
  if (!is_get && !is_post && request.method != "OPTIONS") return fail(HttpFailure::kOther);

  std::optional<HttpTarget> target = SplitHttpTarget(request);
  if (!target) return fail(HttpFailure::kBadUrl);

  // The gate decides before any name is looked up, for the URL's host and
  // for the host a connect-to entry sends the request to.
  const OutboundNetworkGate& gate =
      options_.gate != nullptr ? *options_.gate : OutboundNetworkGate::Instance();
  if (!gate.CheckHost(target->host)) return fail(HttpFailure::kBlocked);
  const ConnectToMatch connect_to = FindConnectTo(options_.connect_to, *target);
  // An unmapped ".invalid" host is refused, while a mapped one passes because libcurl never looks
  // its name up.
  if (!connect_to.mapped && IsReservedInvalidHost(target->host)) return fail(HttpFailure::kBlocked);
  // The destination of a mapping gets the same gate and reserved-domain checks as the URL's host.
  if (!connect_to.destination_host.empty() && (!gate.CheckHost(connect_to.destination_host) ||
                                               IsReservedInvalidHost(connect_to.destination_host))) {
    return fail(HttpFailure::kBlocked);
  }

  InitCurlOnce();
  std::unique_ptr<CURL, CurlEasyCleanup> easy(curl_easy_init());
  std::unique_ptr<CURLM, CurlMultiCleanup> multi(curl_multi_init());
  if (!easy || !multi) return fail(HttpFailure::kOther);

  HttpTransferState state;
  state.gate = &gate;
  state.upload_size = is_post ? static_cast<curl_off_t>(request.body.size()) : 0;

  bool lists_ok = true;
  CurlListPtr headers = BuildHeaderList(request, lists_ok);
  CurlListPtr connect_to_list;
  for (const std::string& entry : options_.connect_to) {
    lists_ok = lists_ok && AppendCurlLine(connect_to_list, entry);
  }
  // A failed allocation in either list ends the request before any option is set.
  if (!lists_ok) return fail(HttpFailure::kOther);

  const HttpTimeouts& limits = request.timeouts;
  // Timeouts of 2000, 3000, 5000 and 10000 ms give a connect limit of 5000 ms and an overall
  // ceiling of 20000 ms; a sum of 0 sets no libcurl limit.
  const long connect_ms = MillisecondsOf(limits.resolve) + MillisecondsOf(limits.connect);
  const long total_ms = connect_ms + MillisecondsOf(limits.send) + MillisecondsOf(limits.receive);

  CURL* handle = easy.get();
  CURLcode setup = CURLE_OK;
  // Once an option fails, the remaining calls are skipped and setup keeps that first code for the
  // check below.
  auto set = [&setup, handle](CURLoption option, auto value) {
    if (setup == CURLE_OK) setup = curl_easy_setopt(handle, option, value);
  };
  set(CURLOPT_URL, target->url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_FORBID_REUSE, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // CURL_BLOB_COPY has libcurl copy the PEM, so the local blob may go out of scope. Clearing
  // CAPATH leaves the bundle as the only trust source.
  if (!options_.ca_bundle_pem.empty()) {
    curl_blob blob{};
    blob.data = const_cast<char*>(options_.ca_bundle_pem.data());
    blob.len = options_.ca_bundle_pem.size();
    blob.flags = CURL_BLOB_COPY;
    set(CURLOPT_CAINFO_BLOB, &blob);
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  if (connect_to_list) set(CURLOPT_CONNECT_TO, connect_to_list.get());
  // An empty proxy string turns off proxies, including those named by the environment.
  if (!options_.use_environment_proxy) set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  set(CURLOPT_OPENSOCKETFUNCTION, &OpenGatedSocket);
  set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(&state));
  set(CURLOPT_PREREQFUNCTION, &OnConnectionReady);
  set(CURLOPT_PREREQDATA, static_cast<void*>(&state));
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &OnTransferProgress);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(&state));
  set(CURLOPT_HEADERFUNCTION, &OnHeaderBytes);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&state));
  set(CURLOPT_WRITEFUNCTION, &OnBodyBytes);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&state));
  if (connect_ms > 0) set(CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  if (total_ms > 0) set(CURLOPT_TIMEOUT_MS, total_ms);
  if (!request.user_agent.empty()) set(CURLOPT_USERAGENT, request.user_agent.c_str());
  set(CURLOPT_HTTPHEADER, headers.get());
  // OPTIONS goes out as a custom method with no body.
  if (is_get) {
    set(CURLOPT_HTTPGET, 1L);
  } else if (is_post) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(CURLOPT_POSTFIELDS, request.body.data());
  } else {
    set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (setup != CURLE_OK) return fail(FailureOfCurlCode(setup));
  // The easy handle is removed from the multi handle below before either one is freed.
  if (curl_multi_add_handle(multi.get(), handle) != CURLM_OK) return fail(HttpFailure::kOther);

  // Drives the transfer in short slices; between them the abort event and
  // the inactivity limits of the send and receive phases are checked.
  std::optional<HttpFailure> stopped;
  // Drives the transfer until it ends, an error occurs, the abort event is set or a phase limit
  // passes.
  int running = 1;
  while (true) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      stopped = HttpFailure::kOther;
      break;
    }
    // A running count of 0 means libcurl finished; the outcome is read from the message queue
    // after the loop.
    if (running == 0) break;
    if (aborted()) {
      stopped = HttpFailure::kAborted;
      break;
    }
    // Inactivity is measured only after the connection is ready; before that, libcurl's connect
    // limit applies.
    if (state.connected) {
      const Clock::SteadyTime now = SystemClock().SteadyNow();
      if (!state.upload_complete) {
        // The send limit measures the time since upload bytes last moved, and the receive limit
        // the time since the last header or body bytes.
        if (limits.send.count() > 0 && now - state.last_upload > limits.send) {
          stopped = HttpFailure::kTimeout;
          break;
        }
      } else if (limits.receive.count() > 0 && now - state.last_receive > limits.receive) {
        stopped = HttpFailure::kTimeout;
        break;
      }
    }
    // The wait lasts at most kHttpPollSliceMs, or less when socket activity arrives, so an abort
    // is noticed within about one slice.
    if (curl_multi_poll(multi.get(), nullptr, 0, kHttpPollSliceMs, nullptr) != CURLM_OK) {
      stopped = HttpFailure::kOther;
      break;
    }
  }

  CURLcode outcome = CURLE_OK;
  if (!stopped) {
    int pending = 0;
    // If no done message for this handle is found, the outcome stays a failure rather than
    // success.
    outcome = CURLE_GOT_NOTHING;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &pending)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == handle) {
        outcome = message->data.result;
      }
    }
  }
  curl_multi_remove_handle(multi.get(), handle);

  if (stopped) return fail(*stopped);
  if (outcome != CURLE_OK) {
    // A gate refusal surfaces in libcurl as a connect error, so the flags are checked before the
    // code.
    if (state.address_refused) return fail(HttpFailure::kBlocked);
    if (state.too_large) return fail(HttpFailure::kTooLarge);
    return fail(FailureOfCurlCode(outcome));
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  // A status of 0 means no HTTP status line arrived even though libcurl reported success.
  if (status <= 0) return fail(HttpFailure::kOther);
  result.completed = true;
  result.status = status;
  result.body = std::move(state.body);
  return result;
}

}  // namespace kestrune::platform
