/*
 * Checks, over plain HTTP and over TLS, that each of the four cloud request kinds reaches a fake
 * server with exactly its method, target, headers and body, and comes back as a completed 200.
 * CloudTestHost sets up either transport and builds URLs and Host headers for it. RequestOf turns
 * a kind into a request. NormalisedHeaders and ExpectedHeaders reduce the headers seen and the
 * headers due to sorted lower-case pairs that compare directly.
 */
#include "Core/platform/http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Core/platform/ascii_case.h"
#include "Core/platform/manual_reset_event.h"
#include "Core/platform/outbound_network_gate.h"
#include "Core/platform/tcp_socket.h"
#include "tests/support/fake_cloud_rig.h"
#include "tests/support/fake_cloud_server.h"
#include "tests/support/test_certificate_authority.h"

namespace kestrune::platform {
namespace {

using kestrune::testing::FakeCloudRig;
using kestrune::testing::FakeCloudServer;
using kestrune::testing::RecordedHttpRequest;
using kestrune::testing::ScriptedHttpAnswer;
using kestrune::testing::TestCertificateAuthority;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

constexpr char kJsonContentType[] = "Content-Type: application/json; charset=utf-8";
// The probe's limit in these tests (its setting accepts 250 ms and more).
constexpr milliseconds kProbeLimit{1000};

// The four request kinds of the cloud exchange, with their user agents,
// phase limits and one extra header.
struct RequestKind {
  const char* name;
  const char* method;
  const char* path;  // with query
  const char* user_agent;
  // Limits for the request's four phases; the probe uses kProbeLimit for all four.
  HttpTimeouts timeouts;
  std::vector<std::string> headers;
  std::string body;
  bool probe;  // always port 443, whatever the URL says
};

const std::vector<RequestKind>& RequestKinds() {
  // A function-local static built on first use. The advice body holds non-ASCII text, an escaped
  // quote and an escaped newline, so the byte-for-byte body check covers them too.
  static const std::vector<RequestKind> kinds = {
      {"advice POST", "POST", "/functions/v1/advice", "Kestrune/CHE-Client",
       {milliseconds(800), milliseconds(800), milliseconds(800), milliseconds(800)},
       {kJsonContentType},
       "{\"state\":\"Working\",\"text\":\"Κλείστε \\\"x\\\"\\n\",\"value\":97.46}",
       false},
      {"exporter POST", "POST", "/functions/v1/ingest-rollup", "Kestrune/CHE-Exporter",
       {milliseconds(1200), milliseconds(1200), milliseconds(1200), milliseconds(1200)},
       {kJsonContentType},
       "{\"bucket_key\":\"cpu_unk_gpu_unk_unk\",\"sample_count\":1}",
       false},
      {"priors GET", "GET", "/functions/v1/priors?bucket_key=cpu_unk_gpu_unk_unk&days=7&top=20",
       "Kestrune/PriorsFetcher",
       {milliseconds(1000), milliseconds(1000), milliseconds(2000), milliseconds(2000)},
       {"Accept: application/json"},
       "",
       false},
      {"probe OPTIONS", "OPTIONS", "/functions/v1/ingest-rollup", "Kestrune/1.0",
       {kProbeLimit, kProbeLimit, kProbeLimit, kProbeLimit},
       {},
       "",
       true},
  };
  return kinds;
}

// The fake cloud host over one transport. TLS: the rig's server for
// "functions.kestrune.invalid" behind the injected open gate. Plain HTTP:
// a server on 127.0.0.1, which the process-wide closed gate lets through.
// Either way a probe's port 443 is mapped to the fake.
class CloudTestHost {
 public:
  explicit CloudTestHost(bool tls) : tls_(tls) {
    if (tls_) {
      rig_ = std::make_unique<FakeCloudRig>();
      options_ = rig_->ClientOptions();
    } else {
      plain_ = std::make_unique<FakeCloudServer>();
      options_.use_environment_proxy = false;
      options_.connect_to = {"127.0.0.1:443:127.0.0.1:" + std::to_string(plain_->Port())};
    }
  }

  const char* Name() const { return tls_ ? "https" : "http"; }
  FakeCloudServer& Server() { return tls_ ? rig_->Server() : *plain_; }
  const HttpClientOptions& Options() const { return options_; }
  std::string Authority() const {
    return tls_ ? FakeCloudRig::kHost : "127.0.0.1:" + std::to_string(plain_->Port());
  }
  // The Host header the fake sees for a URL of this host.
  std::string HostHeader(bool probe) const {
    if (tls_) return FakeCloudRig::kHost;
    return probe ? "127.0.0.1:443" : Authority();
  }
  std::string Url(const std::string& path_and_query, bool probe = false) const {
    // A probe's URL names another port, which the client must not use.
    const std::string authority = probe ? (tls_ ? std::string(FakeCloudRig::kHost) : "127.0.0.1") + ":9"
                                        : Authority();
    return std::string(tls_ ? "https://" : "http://") + authority + path_and_query;
  }

 private:
  bool tls_;
  std::unique_ptr<FakeCloudRig> rig_;
  std::unique_ptr<FakeCloudServer> plain_;
  HttpClientOptions options_;
};

HttpRequest RequestOf(const RequestKind& kind, const CloudTestHost& host, const char* path = nullptr) {
  HttpRequest request;
  request.method = kind.method;
  // A given path replaces the kind's own, so a kind can be aimed at scripted routes.
  request.url = host.Url(path != nullptr ? path : kind.path, kind.probe);
  request.user_agent = kind.user_agent;
  request.headers = kind.headers;
  request.body = kind.body;
  request.timeouts = kind.timeouts;
  // Forces the probe onto port 443 whatever port its URL names.
  if (kind.probe) request.port_override = 443;
  return request;
}

// Header lines as (lower-case name, value), sorted: the order libcurl
// writes them in is not part of the contract.
std::vector<std::pair<std::string, std::string>> NormalisedHeaders(const RecordedHttpRequest& request) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, value] : request.headers) headers.emplace_back(ToLowerAscii(name), value);
  std::sort(headers.begin(), headers.end());
  return headers;
}

std::vector<std::pair<std::string, std::string>> ExpectedHeaders(const RequestKind& kind,
                                                                 const CloudTestHost& host) {
  std::vector<std::pair<std::string, std::string>> headers = {{"host", host.HostHeader(kind.probe)},
                                                              {"user-agent", kind.user_agent}};
  for (const std::string& line : kind.headers) {
    // Splits at the first colon and skips the colon and one space, so "Accept: application/json"
    // gives (accept, application/json).
    const std::size_t colon = line.find(':');
    headers.emplace_back(ToLowerAscii(line.substr(0, colon)), line.substr(colon + 2));
  }
  // Only the POSTs carry a body, so only they expect content-length; the GET and the probe must
  // send none.
  if (std::string(kind.method) == "POST") {
    headers.emplace_back("content-length", std::to_string(kind.body.size()));
  }
  std::sort(headers.begin(), headers.end());
  return headers;
}

TEST(HttpClientTest, EachKindSendsExactlyItsHeadersAndBody) {
  for (bool tls : {false, true}) {
    CloudTestHost host(tls);
    // Any request without a scripted answer gets this 200, so every kind sees the same body.
    host.Server().AnswerOthers({200, "{\"ok\":true}"});
    const HttpClient client(host.Options());
    for (const RequestKind& kind : RequestKinds()) {
      SCOPED_TRACE(std::string(host.Name()) + " " + kind.name);
      // Counted before the call, so the last recorded request is surely this kind's.
      const std::size_t before = host.Server().RequestCount();
      const HttpResult result = client.Perform(RequestOf(kind, host));
      EXPECT_TRUE(result.completed) << HttpFailureName(result.failure);
      EXPECT_EQ(result.status, 200);
      EXPECT_EQ(result.body, "{\"ok\":true}");
      EXPECT_EQ(result.failure, HttpFailure::kNone);
      const std::vector<RecordedHttpRequest> requests = host.Server().Requests();
      ASSERT_EQ(requests.size(), before + 1);
      const RecordedHttpRequest& seen = requests.back();
      EXPECT_EQ(seen.method, kind.method);
      EXPECT_EQ(seen.target, kind.path);
      // The header sets must match exactly, so any header the client adds beyond Host, User-Agent,
      // the kind's own and content-length for POST fails.
      EXPECT_EQ(NormalisedHeaders(seen), ExpectedHeaders(kind, host));
      EXPECT_EQ(seen.body, kind.body);
      EXPECT_EQ(seen.tls_server_name, tls ? FakeCloudRig::kHost : "");
    }
  }
}

}  // namespace
}  // namespace kestrune::platform
