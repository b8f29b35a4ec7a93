#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "Core/platform/net/http_client.h"
#include "Core/platform/base/manual_reset_event.h"

namespace Kestrune::CHE {

// The one cloud host every cloud exchange talks to, with the HTTP client's
// options and the abort switch that keeps a stop from waiting on the cloud.
// The process-wide endpoint is built from the build's base URL; a test
// process may hand it client options once, before first use.
//
// Threading: Url, BaseUrl and Perform may be called from any thread;
// AbortRequests and AllowRequests too (the abort event locks itself).
class CloudEndpoint {
 public:
  // Throws std::invalid_argument unless `base_url` is "https://" and a host
  // (optionally with a port), with at most one trailing "/": no path, query,
  // fragment or user part.
  explicit CloudEndpoint(std::string base_url,
                         kestrune::platform::HttpClientOptions options = {});

  CloudEndpoint(const CloudEndpoint&) = delete;
  CloudEndpoint& operator=(const CloudEndpoint&) = delete;

  // The base URL this build was configured with.
  static std::string BuiltInBaseUrl();

  // The process-wide endpoint: the built-in base URL and the installed
  // options (defaults when none were installed).
  static CloudEndpoint& Instance();

  // Sets the options of the process-wide endpoint. Throws std::logic_error
  // when called a second time or after Instance() was first used. The
  // options' abort event is replaced by the endpoint's own.
  static void InstallProcessWide(kestrune::platform::HttpClientOptions options);

  // The base URL without a trailing "/".
  const std::string& BaseUrl() const { return base_url_; }
  // The base URL followed by `path_and_query` (which begins with "/").
  std::string Url(std::string_view path_and_query) const;

  // Runs one request with the endpoint's client options.
  kestrune::platform::HttpResult Perform(const kestrune::platform::HttpRequest& request) const;

  // POSTs a JSON body with the cloud's one content-type header, every phase
  // limited to `phase_limit`.
  kestrune::platform::HttpResult PostJson(const std::string& url, const std::string& body,
                                          const std::string& user_agent,
                                          std::chrono::milliseconds phase_limit) const;

  // Ends requests in flight within one poll slice; new ones fail at once as
  // aborted until AllowRequests.
  void AbortRequests() { abort_.Set(); }
  void AllowRequests() { abort_.Reset(); }

 private:
  std::string base_url_;
  kestrune::platform::ManualResetEvent abort_;
  kestrune::platform::HttpClient client_;
};

}  // namespace Kestrune::CHE
