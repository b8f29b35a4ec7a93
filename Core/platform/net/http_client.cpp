#include "Core/platform/net/http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "Core/platform/base/ascii_case.h"
#include "Core/platform/base/clock.h"
#include "Core/platform/base/file_system.h"
#include "Core/platform/base/manual_reset_event.h"
#include "Core/platform/net/outbound_network_gate.h"

namespace kestrune::platform {
namespace {

// The longest the transfer loop waits before it looks at the abort event and
// the send and receive limits again.
constexpr int kHttpPollSliceMs = 50;

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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
  list.release();
  list.reset(grown);
  return true;
}

// One part of a split URL, or nothing when the URL lacks it.
std::optional<std::string> CurlUrlPart(CURLU* url, CURLUPart part, unsigned int flags = 0) {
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
  bool https = false;
};

// The longest host and path (with its query) a URL may have.
struct UrlLimits {
  std::size_t host = 0;
  std::size_t path_and_query = 0;
};

constexpr UrlLimits kRequestUrlLimits{HttpClient::kMaxHostLength, HttpClient::kMaxPathLength};
constexpr UrlLimits kDownloadUrlLimits{HttpClient::kMaxDownloadHostLength,
                                       HttpClient::kMaxDownloadPathLength};

// Splits and checks a URL; nothing when it cannot be split, is not http or
// https, or a part is longer than `limits` allow.
std::optional<HttpTarget> SplitHttpTarget(const std::string& text, std::optional<int> port_override,
                                          UrlLimits limits) {
  std::unique_ptr<CURLU, CurlUrlCleanup> url(curl_url());
  if (!url || text.empty()) return std::nullopt;
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  const std::optional<std::string> scheme = CurlUrlPart(url.get(), CURLUPART_SCHEME);
  if (!scheme || (*scheme != "http" && *scheme != "https")) return std::nullopt;
  std::optional<std::string> host = CurlUrlPart(url.get(), CURLUPART_HOST);
  if (!host || host->empty() || host->size() > limits.host) return std::nullopt;
  const std::string path = CurlUrlPart(url.get(), CURLUPART_PATH).value_or("/");
  const std::optional<std::string> query = CurlUrlPart(url.get(), CURLUPART_QUERY);
  const std::size_t path_length = path.size() + (query ? query->size() + 1 : 0);
  if (path_length > limits.path_and_query) return std::nullopt;

  if (port_override) {
    const int port = *port_override;
    if (port < 1 || port > 65535) return std::nullopt;
    if (curl_url_set(url.get(), CURLUPART_PORT, std::to_string(port).c_str(), 0) != CURLUE_OK) {
      return std::nullopt;
    }
  }
  HttpTarget target;
  std::optional<std::string> rebuilt = CurlUrlPart(url.get(), CURLUPART_URL);
  std::optional<std::string> port = CurlUrlPart(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!rebuilt || !port) return std::nullopt;
  target.url = std::move(*rebuilt);
  target.host = std::move(*host);
  target.port = std::move(*port);
  target.https = *scheme == "https";
  return target;
}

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
  if (!text.empty() && text.front() == '[') {
    end = text.find(']');
    end = end == std::string_view::npos ? text.size() : end + 1;
  }
  end = text.find(':', end);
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
  const std::string host = ToLowerAscii(target.host);
  for (const std::string& entry : entries) {
    const auto [entry_host, after_host] = SplitConnectToField(entry);
    const auto [entry_port, destination] = SplitConnectToField(after_host);
    if (!entry_host.empty() && ToLowerAscii(entry_host) != host) continue;
    if (!entry_port.empty() && entry_port != target.port) continue;
    ConnectToMatch match;
    match.mapped = true;
    match.destination_host = std::string(SplitConnectToField(destination).first);
    return match;
  }
  return {};
}

// Whether `target` may be looked up and contacted: the gate lets its host
// through (and the host a connect-to entry sends it to), and it is not a
// reserved ".invalid" name that no entry maps.
bool MayLookUp(const OutboundNetworkGate& gate, const std::vector<std::string>& connect_to,
               const HttpTarget& target) {
  if (!gate.CheckHost(target.host)) return false;
  const ConnectToMatch match = FindConnectTo(connect_to, target);
  if (!match.mapped && IsReservedInvalidHost(target.host)) return false;
  return match.destination_host.empty() ||
         (gate.CheckHost(match.destination_host) && !IsReservedInvalidHost(match.destination_host));
}

// What the callbacks of one transfer observe. Only the thread running the
// transfer touches it (libcurl calls back on that thread).
struct HttpTransferState {
  const OutboundNetworkGate* gate = nullptr;
  const std::vector<std::string>* connect_to = nullptr;
  CURL* easy = nullptr;
  curl_off_t upload_size = 0;
  bool host_refused = false;
  bool address_refused = false;
  bool connected = false;
  curl_off_t uploaded = 0;
  Clock::SteadyTime last_upload{};   // valid once connected
  Clock::SteadyTime last_receive{};  // valid once the upload is complete
  bool upload_complete = false;

  // The body of a request: kept in memory up to the cap.
  std::string body;
  bool too_large = false;

  // The body of a download: written to `body_fd` (>= 0) instead.
  int body_fd = -1;
  const HttpDownloadProgress* progress = nullptr;
  std::uint64_t max_bytes = 0;  // 0: no cap
  std::uint64_t written = 0;
  double reported_share = -1.0;
  bool write_failed = false;
  bool status_refused = false;
};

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

curl_socket_t OpenGatedSocket(void* user, curlsocktype /*purpose*/, curl_sockaddr* address) {
  auto* state = static_cast<HttpTransferState*>(user);
  if (!state->gate->CheckAddress(&address->addr)) {
    state->address_refused = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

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
  if (state->connected) MarkUploadProgress(*state, ulnow);
  return 0;
}

std::size_t OnHeaderBytes(char* /*data*/, std::size_t size, std::size_t count, void* user) {
  auto* state = static_cast<HttpTransferState*>(user);
  state->last_receive = SystemClock().SteadyNow();
  return size * count;
}

// Called before every name lookup, also those of a redirect's target, whose
// URL is then the effective one: the same checks as before the first.
int OnResolverStart(void* /*resolver_state*/, void* /*reserved*/, void* user) {
  auto* state = static_cast<HttpTransferState*>(user);
  char* url = nullptr;
  if (curl_easy_getinfo(state->easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) {
    constexpr UrlLimits kAnyLength{std::string::npos, std::string::npos};
    const std::optional<HttpTarget> target = SplitHttpTarget(url, std::nullopt, kAnyLength);
    if (target && MayLookUp(*state->gate, *state->connect_to, *target)) {
      // A new connection follows; its stall limit counts from its own start.
      state->connected = false;
      return 0;
    }
  }
  state->host_refused = true;
  return 1;
}

// The 1 % rule: with a size known, a report once the received share has
// grown by 0.01 since the last (the first compares against -1) or when the
// last byte is in; without, a report per block.
void ReportDownloadProgress(HttpTransferState& state) {
  if (state.progress == nullptr || !*state.progress) return;
  curl_off_t length = -1;
  curl_easy_getinfo(state.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  const std::uint64_t total = length > 0 ? static_cast<std::uint64_t>(length) : 0;
  if (total > 0) {
    const double share = static_cast<double>(state.written) / static_cast<double>(total);
    if (share - state.reported_share < 0.01 && state.written != total) return;
    state.reported_share = share;
  }
  try {
    (*state.progress)(state.written, total);
  } catch (...) {
    // The listener's failure is not the download's.
  }
}

std::size_t WriteDownloadBlock(HttpTransferState& state, const char* data, std::size_t bytes) {
  long status = 0;
  curl_easy_getinfo(state.easy, CURLINFO_RESPONSE_CODE, &status);
  // A redirect's own body never reaches the file; an error page ends the
  // transfer at its first byte.
  if (status >= 300 && status < 400) return bytes;
  if (status < 200 || status >= 300) {
    state.status_refused = true;
    return 0;
  }
  if (state.max_bytes > 0 && bytes > state.max_bytes - state.written) {
    state.too_large = true;
    return 0;
  }
  if (WriteAll(state.body_fd, std::string_view(data, bytes)) != 0) {
    state.write_failed = true;
    return 0;
  }
  state.written += bytes;
  ReportDownloadProgress(state);
  return bytes;
}

std::size_t OnBodyBytes(char* data, std::size_t size, std::size_t count, void* user) {
  auto* state = static_cast<HttpTransferState*>(user);
  const std::size_t bytes = size * count;
  state->last_receive = SystemClock().SteadyNow();
  if (state->body_fd >= 0) return WriteDownloadBlock(*state, data, bytes);
  if (state->body.size() + bytes > HttpClient::kMaxBodyBytes) {
    state->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  state->body.append(data, bytes);
  return bytes;
}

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
    case CURLE_PARTIAL_FILE:
      return HttpFailure::kIncomplete;
    default:
      return HttpFailure::kOther;
  }
}

bool HasHeaderNamed(const std::vector<std::string>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [name](const std::string& line) {
    const std::size_t colon = line.find(':');
    return colon != std::string::npos && ToLowerAscii(std::string_view(line).substr(0, colon)) == name;
  });
}

// The request's header lines plus the removals of libcurl's own defaults.
CurlListPtr BuildHeaderList(const HttpRequest& request, bool& ok) {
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
  return static_cast<long>(std::max<std::chrono::milliseconds::rep>(value.count(), 0));
}

// How one transfer runs, beyond what its request says.
struct HttpTransferPlan {
  UrlLimits url_limits;
  long connect_ms = 0;  // lookup, connection and handshake; 0: libcurl's own
  long total_ms = 0;    // the overall ceiling; 0: none
  // Inactivity limits while the request goes out and the answer comes in;
  // 0: none.
  std::chrono::milliseconds send_stall{0};
  std::chrono::milliseconds receive_stall{0};
  bool follow_redirects = false;  // up to kMaxDownloadRedirects, to https only
  long buffer_bytes = 0;          // the largest block; 0: libcurl's own
};

struct HttpTransferEnd {
  HttpFailure failure = HttpFailure::kNone;  // kNone: libcurl reported no error
  long status = 0;
  curl_off_t content_length = -1;
};

// Sets every libcurl option of one transfer on `handle`: protocols, TLS
// checks, the gate's callbacks on `state`, limits and the method. Returns
// the first option libcurl refused, or CURLE_OK.
CURLcode SetHttpTransferOptions(CURL* handle, const HttpClientOptions& options,
                                const HttpRequest& request, const HttpTransferPlan& plan,
                                const HttpTarget& target, HttpTransferState& state,
                                curl_slist* headers, curl_slist* connect_to_list) {
  CURLcode setup = CURLE_OK;
  auto set = [&setup, handle](CURLoption option, auto value) {
    if (setup == CURLE_OK) setup = curl_easy_setopt(handle, option, value);
  };
  set(CURLOPT_URL, target.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (plan.follow_redirects) {
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, HttpClient::kMaxDownloadRedirects);
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  } else {
    set(CURLOPT_FOLLOWLOCATION, 0L);
  }
  set(CURLOPT_FORBID_REUSE, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_bundle_pem.empty()) {
    curl_blob blob{};
    blob.data = const_cast<char*>(options.ca_bundle_pem.data());
    blob.len = options.ca_bundle_pem.size();
    blob.flags = CURL_BLOB_COPY;
    set(CURLOPT_CAINFO_BLOB, &blob);
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  if (connect_to_list != nullptr) set(CURLOPT_CONNECT_TO, connect_to_list);
  if (!options.use_environment_proxy || !target.https) set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  set(CURLOPT_RESOLVER_START_FUNCTION, &OnResolverStart);
  set(CURLOPT_RESOLVER_START_DATA, static_cast<void*>(&state));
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
  if (plan.buffer_bytes > 0) set(CURLOPT_BUFFERSIZE, plan.buffer_bytes);
  if (plan.connect_ms > 0) set(CURLOPT_CONNECTTIMEOUT_MS, plan.connect_ms);
  if (plan.total_ms > 0) set(CURLOPT_TIMEOUT_MS, plan.total_ms);
  if (!request.user_agent.empty()) set(CURLOPT_USERAGENT, request.user_agent.c_str());
  set(CURLOPT_HTTPHEADER, headers);
  if (request.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(CURLOPT_POSTFIELDS, request.body.data());
  } else {
    set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  return setup;
}

// Drives the transfer in short slices until libcurl is done; between the
// slices the abort event and the inactivity limits may stop it. Returns
// why it stopped early, or nothing when libcurl finished on its own.
std::optional<HttpFailure> DriveHttpTransfer(CURLM* multi, const HttpClientOptions& options,
                                             const HttpTransferPlan& plan,
                                             const HttpTransferState& state) {
  int running = 1;
  while (true) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) return HttpFailure::kOther;
    if (running == 0) return std::nullopt;
    if (options.abort != nullptr && options.abort->IsSet()) return HttpFailure::kAborted;
    if (state.connected) {
      const Clock::SteadyTime now = SystemClock().SteadyNow();
      if (!state.upload_complete) {
        if (plan.send_stall.count() > 0 && now - state.last_upload > plan.send_stall) {
          return HttpFailure::kTimeout;
        }
      } else if (plan.receive_stall.count() > 0 && now - state.last_receive > plan.receive_stall) {
        return HttpFailure::kTimeout;
      }
    }
    if (curl_multi_poll(multi, nullptr, 0, kHttpPollSliceMs, nullptr) != CURLM_OK) {
      return HttpFailure::kOther;
    }
  }
}

// libcurl's result for `handle` once the multi handle has finished it.
CURLcode FinishedHttpTransferCode(CURLM* multi, CURL* handle) {
  int pending = 0;
  CURLcode outcome = CURLE_GOT_NOTHING;
  while (CURLMsg* message = curl_multi_info_read(multi, &pending)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == handle) {
      outcome = message->data.result;
    }
  }
  return outcome;
}

// Runs one transfer with the client's options: the gate and reserved-name
// checks first, then libcurl driven in short slices, between which the
// abort event and the inactivity limits are checked. The body goes where
// `state` says.
HttpTransferEnd RunHttpTransfer(const HttpClientOptions& options, const HttpRequest& request,
                                const HttpTransferPlan& plan, HttpTransferState& state) {
  HttpTransferEnd end;
  auto fail = [&end](HttpFailure failure) {
    end.failure = failure;
    return end;
  };
  if (options.abort != nullptr && options.abort->IsSet()) return fail(HttpFailure::kAborted);

  const bool is_post = request.method == "POST";
  if (request.method != "GET" && !is_post && request.method != "OPTIONS") {
    return fail(HttpFailure::kOther);
  }

  std::optional<HttpTarget> target = SplitHttpTarget(request.url, request.port_override, plan.url_limits);
  if (!target) return fail(HttpFailure::kBadUrl);

  // The gate decides before any name is looked up, for the URL's host and
  // for the host a connect-to entry sends the request to.
  const OutboundNetworkGate& gate =
      options.gate != nullptr ? *options.gate : OutboundNetworkGate::Instance();
  if (!MayLookUp(gate, options.connect_to, *target)) return fail(HttpFailure::kBlocked);

  InitCurlOnce();
  std::unique_ptr<CURL, CurlEasyCleanup> easy(curl_easy_init());
  std::unique_ptr<CURLM, CurlMultiCleanup> multi(curl_multi_init());
  if (!easy || !multi) return fail(HttpFailure::kOther);

  state.gate = &gate;
  state.connect_to = &options.connect_to;
  state.easy = easy.get();
  state.upload_size = is_post ? static_cast<curl_off_t>(request.body.size()) : 0;

  bool lists_ok = true;
  CurlListPtr headers = BuildHeaderList(request, lists_ok);
  CurlListPtr connect_to_list;
  for (const std::string& entry : options.connect_to) {
    lists_ok = lists_ok && AppendCurlLine(connect_to_list, entry);
  }
  if (!lists_ok) return fail(HttpFailure::kOther);

  CURL* handle = easy.get();
  const CURLcode setup = SetHttpTransferOptions(handle, options, request, plan, *target, state,
                                                headers.get(), connect_to_list.get());
  if (setup != CURLE_OK) return fail(FailureOfCurlCode(setup));
  if (curl_multi_add_handle(multi.get(), handle) != CURLM_OK) return fail(HttpFailure::kOther);

  const std::optional<HttpFailure> stopped = DriveHttpTransfer(multi.get(), options, plan, state);
  const CURLcode outcome = stopped ? CURLE_OK : FinishedHttpTransferCode(multi.get(), handle);
  curl_multi_remove_handle(multi.get(), handle);
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &end.status);
  curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &end.content_length);

  if (stopped) return fail(*stopped);
  if (outcome == CURLE_OK) return end;
  if (state.host_refused || state.address_refused) return fail(HttpFailure::kBlocked);
  if (state.too_large) return fail(HttpFailure::kTooLarge);
  if (state.write_failed) return fail(HttpFailure::kWrite);
  if (state.status_refused) return fail(HttpFailure::kStatus);
  return fail(FailureOfCurlCode(outcome));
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
    case HttpFailure::kWrite: return "write";
    case HttpFailure::kIncomplete: return "incomplete";
    case HttpFailure::kStatus: return "status";
    case HttpFailure::kOther: return "other";
  }
  return "other";
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

HttpResult HttpClient::Perform(const HttpRequest& request) const {
  const HttpTimeouts& limits = request.timeouts;
  HttpTransferPlan plan;
  plan.url_limits = kRequestUrlLimits;
  plan.connect_ms = MillisecondsOf(limits.resolve) + MillisecondsOf(limits.connect);
  plan.total_ms = plan.connect_ms + MillisecondsOf(limits.send) + MillisecondsOf(limits.receive);
  plan.send_stall = limits.send;
  plan.receive_stall = limits.receive;

  HttpTransferState state;
  const HttpTransferEnd end = RunHttpTransfer(options_, request, plan, state);
  HttpResult result;
  if (end.failure != HttpFailure::kNone) {
    result.failure = end.failure;
  } else if (end.status <= 0) {
    result.failure = HttpFailure::kOther;
  } else {
    result.completed = true;
    result.status = end.status;
    result.body = std::move(state.body);
  }
  return result;
}

HttpDownloadResult HttpClient::Download(const HttpDownloadRequest& download) const {
  HttpRequest request;
  request.method = "GET";
  request.url = download.url;
  request.user_agent = kDownloadUserAgent;
  request.headers = {"Cache-Control: no-cache", "Pragma: no-cache"};
  HttpTransferPlan plan;
  plan.url_limits = kDownloadUrlLimits;
  plan.connect_ms = static_cast<long>(std::chrono::milliseconds(kDownloadConnectLimit).count());
  plan.receive_stall = kDownloadStallLimit;
  plan.follow_redirects = true;
  plan.buffer_bytes = static_cast<long>(kDownloadBlockBytes);

  HttpTransferState state;
  state.body_fd = download.fd;
  state.progress = &download.progress;
  state.max_bytes = download.max_bytes;
  HttpDownloadResult result;
  if (download.fd < 0) {
    result.failure = HttpFailure::kWrite;
    return result;
  }
  const HttpTransferEnd end = RunHttpTransfer(options_, request, plan, state);
  result.status = end.status;
  result.bytes_written = state.written;
  result.total = end.content_length > 0 ? static_cast<std::uint64_t>(end.content_length) : 0;
  if (end.failure != HttpFailure::kNone) {
    result.failure = end.failure;
  } else if (end.status < 200 || end.status >= 300) {
    result.failure = HttpFailure::kStatus;
  } else if (result.total > 0 && result.bytes_written != result.total) {
    result.failure = HttpFailure::kIncomplete;
  } else {
    result.complete = true;
  }
  return result;
}

}  // namespace kestrune::platform
