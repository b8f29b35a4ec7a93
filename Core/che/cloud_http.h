#pragma once

#include <string>

#include "Core/che/cloud_endpoint.h"

// The cloud exchange's GET and its connectivity probe's OPTIONS request.
//
// Threading: free functions; they run on the calling thread and share no
// data.
namespace Kestrune::CHE {

// GET `url` with "Accept: application/json". True when a non-empty body
// arrived (any status); the body then replaces `body`.
bool HttpGetJson(const std::string& url, std::string& body);
bool HttpGetJson(const CloudEndpoint& endpoint, const std::string& url, std::string& body);

// OPTIONS on `url` over https, always to port 443, with every phase limit
// `timeout_ms` (below 1: 2000). True when any HTTP answer arrived.
bool SendOptionsProbe(const std::string& url, int timeout_ms);
bool SendOptionsProbe(const CloudEndpoint& endpoint, const std::string& url, int timeout_ms);

}  // namespace Kestrune::CHE
