#include "Core/che/cloud_http.h"

#include <chrono>
#include <exception>
#include <string_view>
#include <utility>

namespace Kestrune::CHE {
namespace {

constexpr std::string_view kProbeScheme = "https://";
// Shorter than "https://" plus a one-letter host and "/x": not a probe URL.
constexpr std::size_t kShortestProbeUrl = 12;
constexpr int kDefaultProbeTimeoutMs = 2000;
constexpr int kProbePort = 443;

}  // namespace

bool HttpGetJson(const std::string& url, std::string& body) {
  return HttpGetJson(CloudEndpoint::Instance(), url, body);
}

bool HttpGetJson(const CloudEndpoint& endpoint, const std::string& url, std::string& body) {
  using std::chrono::milliseconds;
  kestrune::platform::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.user_agent = "Kestrune/PriorsFetcher";
  request.headers = {"Accept: application/json"};
  request.timeouts = {milliseconds(1000), milliseconds(1000), milliseconds(2000),
                      milliseconds(2000)};
  try {
    kestrune::platform::HttpResult result = endpoint.Perform(request);
    // Only an answer with a body counts; its status is the server's business.
    if (!result.completed || result.body.empty()) return false;
    body = std::move(result.body);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool SendOptionsProbe(const std::string& url, int timeout_ms) {
  return SendOptionsProbe(CloudEndpoint::Instance(), url, timeout_ms);
}

bool SendOptionsProbe(const CloudEndpoint& endpoint, const std::string& url, int timeout_ms) {
  if (url.size() < kShortestProbeUrl || !url.starts_with(kProbeScheme)) return false;
  // The host must be followed by a path.
  if (url.find('/', kProbeScheme.size()) == std::string::npos) return false;

  const std::chrono::milliseconds limit(timeout_ms < 1 ? kDefaultProbeTimeoutMs : timeout_ms);
  kestrune::platform::HttpRequest request;
  request.method = "OPTIONS";
  request.url = url;
  request.user_agent = "Kestrune/1.0";
  request.timeouts = {limit, limit, limit, limit};
  // The probe asks whether the cloud's https port answers, whatever port
  // the URL names.
  request.port_override = kProbePort;
  try {
    return endpoint.Perform(request).completed;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace Kestrune::CHE
