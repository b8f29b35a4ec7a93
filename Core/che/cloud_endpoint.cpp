#include "Core/che/cloud_endpoint.h"

#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <utility>

#ifndef KESTRUNE_CLOUD_BASE_URL
#error "KESTRUNE_CLOUD_BASE_URL must be defined by the build"
#endif

namespace Kestrune::CHE {
namespace {

// The same rule the configure step applies to the build's value.
bool IsCloudBaseUrl(const std::string& url) {
  static const std::regex kRule("^https://[^/?#@]+/?$");
  return std::regex_match(url, kRule);
}

kestrune::platform::HttpClientOptions WithAbortEvent(kestrune::platform::HttpClientOptions options,
                                                     const kestrune::platform::ManualResetEvent& abort) {
  options.abort = &abort;
  return options;
}

std::string ValidatedBaseUrl(std::string base_url) {
  if (!IsCloudBaseUrl(base_url)) {
    throw std::invalid_argument("cloud base URL must be https:// and a host only: " + base_url);
  }
  if (base_url.back() == '/') base_url.pop_back();
  return base_url;
}

// installed and used together make InstallProcessWide possible only once, and only before Instance
// first runs.
struct ProcessWideEndpointOptions {
  std::mutex mutex;
  bool installed = false;  // guarded by mutex
  bool used = false;       // guarded by mutex
  kestrune::platform::HttpClientOptions options;  // guarded by mutex
};

ProcessWideEndpointOptions& EndpointInstallState() {
  static ProcessWideEndpointOptions state;
  return state;
}

}  // namespace

CloudEndpoint::CloudEndpoint(std::string base_url, kestrune::platform::HttpClientOptions options)
    : base_url_(ValidatedBaseUrl(std::move(base_url))),
      client_(WithAbortEvent(std::move(options), abort_)) {}

std::string CloudEndpoint::BuiltInBaseUrl() { return KESTRUNE_CLOUD_BASE_URL; }

CloudEndpoint& CloudEndpoint::Instance() {
  // The lambda runs once. It marks the state used, then copies the installed options under the
  // lock. C++17 guaranteed elision lets the non-copyable endpoint be returned into the static.
  static CloudEndpoint endpoint = [] {
    ProcessWideEndpointOptions& state = EndpointInstallState();
    std::lock_guard lock(state.mutex);
    state.used = true;
    return CloudEndpoint(BuiltInBaseUrl(), state.options);
  }();
  return endpoint;
}

void CloudEndpoint::InstallProcessWide(kestrune::platform::HttpClientOptions options) {
  ProcessWideEndpointOptions& state = EndpointInstallState();
  std::lock_guard lock(state.mutex);
  // Either flag refuses the call, so options can never change once the endpoint exists.
  if (state.installed || state.used) {
    throw std::logic_error("the process-wide cloud endpoint is already set or in use");
  }
  state.installed = true;
  state.options = std::move(options);
}

std::string CloudEndpoint::Url(std::string_view path_and_query) const {
  std::string url = base_url_;
  url.append(path_and_query);
  return url;
}

kestrune::platform::HttpResult CloudEndpoint::Perform(
    const kestrune::platform::HttpRequest& request) const {
  return client_.Perform(request);
}

kestrune::platform::HttpResult CloudEndpoint::PostJson(const std::string& url,
                                                      const std::string& body,
                                                      const std::string& user_agent,
                                                      std::chrono::milliseconds phase_limit) const {
  kestrune::platform::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.user_agent = user_agent;
  request.headers = {"Content-Type: application/json; charset=utf-8"};
  request.body = body;
  // All four timeout slots of the request get the same limit.
  request.timeouts = {phase_limit, phase_limit, phase_limit, phase_limit};
  return client_.Perform(request);
}

}  // namespace Kestrune::CHE
