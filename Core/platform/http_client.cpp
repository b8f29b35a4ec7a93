#include "Core/platform/http_client.h"

#include <utility>

namespace kestrune::platform {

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
  return "other";
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

// Placeholder until the libcurl transfer lands: every request fails.
HttpResult HttpClient::Perform(const HttpRequest& /*request*/) const {
  HttpResult result;
  result.failure = HttpFailure::kOther;
  return result;
}

}  // namespace kestrune::platform
