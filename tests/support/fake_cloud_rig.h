#pragma once

#include <memory>
#include <string>

#include "Core/platform/base/environment.h"
#include "Core/platform/net/http_client.h"
#include "Core/platform/net/outbound_network_gate.h"
#include "tests/support/fake_cloud_server.h"
#include "tests/support/test_certificate_authority.h"

namespace kestrune::testing {

// The cloud host of the tests: a fake TLS server with a leaf for
// "functions.kestrune.invalid" from a test CA, and the client options that
// reach it over "https://functions.kestrune.invalid" (a connect-to mapping,
// the test CA, no environment proxies, and an injected open gate built from
// a fake environment; the process environment is never changed).
//
// Threading: as FakeCloudServer; the options are immutable.
class FakeCloudRig {
 public:
  static constexpr const char* kHost = "functions.kestrune.invalid";
  static constexpr const char* kBaseUrl = "https://functions.kestrune.invalid";

  // `open_gate` false: the options keep the process-wide (closed) gate.
  explicit FakeCloudRig(bool open_gate = true);
  ~FakeCloudRig();

  FakeCloudServer& Server() { return *server_; }
  const TestCertificateAuthority& Authority() const { return authority_; }
  // Options whose gate and CA live as long as the rig.
  const platform::HttpClientOptions& ClientOptions() const { return options_; }

  // The gate of an open environment, alive for the whole process (for
  // process-wide endpoints, which outlive any rig).
  static const platform::OutboundNetworkGate& ProcessOpenGate();

 private:
  TestCertificateAuthority authority_;
  std::unique_ptr<FakeCloudServer> server_;
  platform::HttpClientOptions options_;
};

}  // namespace kestrune::testing
