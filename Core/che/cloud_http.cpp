#include "Core/che/cloud_http.h"

namespace Kestrune::CHE {

bool HttpGetJson(const std::string& url, std::string& body) {
  return HttpGetJson(CloudEndpoint::Instance(), url, body);
}
bool HttpGetJson(const CloudEndpoint&, const std::string&, std::string&) { return false; }

bool SendOptionsProbe(const std::string& url, int timeout_ms) {
  return SendOptionsProbe(CloudEndpoint::Instance(), url, timeout_ms);
}
bool SendOptionsProbe(const CloudEndpoint&, const std::string&, int) { return false; }

}  // namespace Kestrune::CHE
