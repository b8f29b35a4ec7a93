/*
 * Exercises the HTTP client against fake servers on loopback, over plain HTTP and over TLS. It
 * covers the four cloud request kinds, the outbound gate, certificate checks, phase limits,
 * aborts, how answers are reported, and downloads that stream a body into a descriptor with
 * progress calls, caps, redirects and proxies. CloudTestHost and FakeCloudRig supply options that
 * map names to the fakes; RequestOf and RecordingDownload build requests. The fakes record each
 * connection and request, so tests count what reached the wire. Tests that start threads keep
 * everything those threads touch alive until their futures are read.
 */
#include "Core/platform/net/http_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Core/platform/base/ascii_case.h"
#include "Core/platform/base/manual_reset_event.h"
#include "Core/platform/net/outbound_network_gate.h"
#include "Core/platform/net/tcp_socket.h"
#include "Core/platform/base/unique_fd.h"
#include "tests/support/fake_cloud_rig.h"
#include "tests/support/fake_cloud_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificate_authority.h"

namespace kestrune::platform {
namespace {

using kestrune::testing::ClosedLoopbackPort;
using kestrune::testing::FakeCloudRig;
using kestrune::testing::FakeCloudServer;
using kestrune::testing::RecordedHttpRequest;
using kestrune::testing::ScriptedHttpAnswer;
using kestrune::testing::TempDir;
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
  // Four phase limits; the phase-limit test reads receive and send from them and takes their sum
  // as the overall ceiling.
  HttpTimeouts timeouts;
  std::vector<std::string> headers;
  std::string body;
  bool probe;  // always port 443, whatever the URL says
};

const std::vector<RequestKind>& RequestKinds() {
  // A function-local static that lives for the whole process, so rows may keep pointers into it.
  // The advice body holds non-ASCII text, an escaped quote and an escaped newline, which the
  // byte-for-byte body check covers.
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

// Takes any URL, so tests can aim a kind at hosts CloudTestHost does not build; a probe still gets
// port 443 forced.
HttpRequest RequestOf(const RequestKind& kind, std::string url) {
  HttpRequest request;
  request.method = kind.method;
  request.url = std::move(url);
  request.user_agent = kind.user_agent;
  request.headers = kind.headers;
  request.body = kind.body;
  request.timeouts = kind.timeouts;
  if (kind.probe) request.port_override = 443;
  return request;
}

// The kind's request to `host`, on the kind's own path or on `path`.
HttpRequest RequestOf(const RequestKind& kind, const CloudTestHost& host, const char* path = nullptr) {
  return RequestOf(kind, host.Url(path != nullptr ? path : kind.path, kind.probe));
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
    const std::size_t colon = line.find(':');
    // Splits at the first colon and skips the colon and one space, so "Accept: application/json"
    // gives (accept, application/json).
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
      // The sets must match exactly, so any extra header the client adds fails the check.
      EXPECT_EQ(NormalisedHeaders(seen), ExpectedHeaders(kind, host));
      EXPECT_EQ(seen.body, kind.body);
      EXPECT_EQ(seen.tls_server_name, tls ? FakeCloudRig::kHost : "");
    }
  }
}

// A host name of exactly `length` characters in the reserved ".invalid"
// domain, in labels of at most 63 characters.
std::string InvalidHostOfLength(std::size_t length) {
  const std::string suffix = ".invalid";
  std::string host;
  while (host.size() < length - suffix.size()) host += host.size() % 64 == 63 ? '.' : 'a';
  // A dot that would sit just before the suffix becomes a letter, so no label is empty and the
  // length stays exact.
  if (host.back() == '.') host.back() = 'a';
  return host + suffix;
}

milliseconds ElapsedSince(SteadyClock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(SteadyClock::now() - start);
}

TEST(HttpClientTest, GateRefusesBeforeAnyLookupUnlessTheHostMayBeReached) {
  FakeCloudRig closed_rig(/*open_gate=*/false);
  FakeCloudRig open_rig;
  FakeCloudServer loopback;
  for (FakeCloudServer* server : {&closed_rig.Server(), &open_rig.Server(), &loopback}) {
    server->AnswerOthers({200, "served"});
  }
  const std::string loopback_url = "http://127.0.0.1:" + std::to_string(loopback.Port()) + "/x";
  // A closed gate lets through only loopback. An open gate lets through only the name the rig
  // maps, whatever its case but not with a trailing dot, and refuses every other reserved name.
  const struct {
    const char* name;
    const HttpClientOptions& options;
    FakeCloudServer& server;
    std::string url;
    bool served;
  } rows[] = {
      {"closed gate, mapped cloud host", closed_rig.ClientOptions(), closed_rig.Server(),
       "https://functions.kestrune.invalid/functions/v1/advice", false},
      {"closed gate, public host", closed_rig.ClientOptions(), closed_rig.Server(),
       "https://example.org/functions/v1/advice", false},
      {"closed gate, loopback", closed_rig.ClientOptions(), loopback, loopback_url, true},
      {"open gate, unmapped reserved host", open_rig.ClientOptions(), open_rig.Server(),
       "https://other.kestrune.invalid/x", false},
      {"open gate, bare reserved name", open_rig.ClientOptions(), open_rig.Server(),
       "https://INVALID/x", false},
      {"open gate, unmapped reserved name with trailing dot", open_rig.ClientOptions(),
       open_rig.Server(), "https://other.kestrune.INVALID./x", false},
      // libcurl would not apply the mapping to the name with its dot.
      {"open gate, mapped name but for a trailing dot", open_rig.ClientOptions(), open_rig.Server(),
       "https://functions.kestrune.invalid./x", false},
      {"open gate, mapped cloud host in capitals", open_rig.ClientOptions(), open_rig.Server(),
       "https://FUNCTIONS.Kestrune.Invalid/x", true},
      {"open gate, mapped cloud host", open_rig.ClientOptions(), open_rig.Server(),
       "https://functions.kestrune.invalid/x", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Counts taken before the call show that a refusal happened before any connection.
    const std::size_t connections = row.server.ConnectionCount();
    const std::size_t requests = row.server.RequestCount();
    const HttpRequest request = RequestOf(RequestKinds().front(), row.url);
    const SteadyClock::time_point start = SteadyClock::now();
    const HttpResult result = HttpClient(row.options).Perform(request);
    if (row.served) {
      ASSERT_TRUE(result.completed) << HttpFailureName(result.failure);
      EXPECT_EQ(result.body, "served");
      const RecordedHttpRequest seen = row.server.Requests().back();
      // Compared in lower case, since a capitalised URL may keep its capitals in the server name
      // and the Host header.
      if (row.url.starts_with("https://")) {
        EXPECT_EQ(ToLowerAscii(seen.tls_server_name), FakeCloudRig::kHost);
        EXPECT_EQ(ToLowerAscii(seen.Header("Host")), FakeCloudRig::kHost);
      }
    } else {
      // A refusal is expected within 100 ms, since no lookup or connection is tried.
      EXPECT_LT(ElapsedSince(start), milliseconds(100));
      EXPECT_FALSE(result.completed);
      EXPECT_EQ(result.failure, HttpFailure::kBlocked);
      EXPECT_EQ(row.server.ConnectionCount(), connections);
      EXPECT_EQ(row.server.RequestCount(), requests);
    }
  }
}

TEST(HttpClientTest, UntrustedOrMisnamedCertificateFailsAsTls) {
  const TestCertificateAuthority trusted;
  const TestCertificateAuthority foreign("Foreign Test CA");
  // The client trusts only the trusted authority, so both a foreign issuer and a leaf for another
  // name fail as kTls.
  const struct {
    const char* name;
    TestCertificateAuthority::Leaf leaf;
    bool served;
  } rows[] = {
      {"leaf of a foreign authority", foreign.IssueLeaf({FakeCloudRig::kHost}), false},
      {"leaf for another name", trusted.IssueLeaf({"other.kestrune.invalid"}, {"127.0.0.1"}), false},
      {"trusted leaf for the host", trusted.IssueLeaf({FakeCloudRig::kHost}), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh server per row, so its counts belong to this row alone.
    FakeCloudServer server({row.leaf.certificate_chain_pem, row.leaf.private_key_pem});
    HttpClientOptions options;
    options.gate = &FakeCloudRig::ProcessOpenGate();
    options.ca_bundle_pem = trusted.CertificatePem();
    options.connect_to = {std::string(FakeCloudRig::kHost) + ":443:127.0.0.1:" + std::to_string(server.Port())};
    options.use_environment_proxy = false;
    const HttpResult result = HttpClient(options).Perform(
        RequestOf(RequestKinds().front(), std::string(FakeCloudRig::kBaseUrl) + "/functions/v1/advice"));
    EXPECT_EQ(result.completed, row.served) << HttpFailureName(result.failure);
    EXPECT_EQ(result.failure, row.served ? HttpFailure::kNone : HttpFailure::kTls);
    // Every row makes one connection for the handshake, but a request arrives only once the
    // certificate was accepted.
    EXPECT_EQ(server.ConnectionCount(), 1u);
    EXPECT_EQ(server.RequestCount(), row.served ? 1u : 0u);
  }
}

// Every failing row runs at the same time on its own thread, so they last
// as long as the slowest (the trickle, 3.2 s). Lower bounds count from the
// call; the receive limit's upper bound counts from the moment the fake had
// read the request, so a slow handshake on a busy machine does not count.
// The rows that must pass run one at a time afterwards: twenty handshakes
// at once on a busy sanitizer build could otherwise eat a 400 ms margin.
TEST(HttpClientTest, PhaseLimitsEndSlowAndSilentServers) {
  // Slack over the receive limit, counted from the request's arrival at the fake.
  constexpr milliseconds kGrace{500};
  // Stands for "no bound" on the side a row does not check.
  constexpr milliseconds kUnbounded = std::chrono::hours(1);
  const RequestKind& advice = RequestKinds()[0];
  const RequestKind& exporter = RequestKinds()[1];
  const RequestKind& get = RequestKinds()[2];
  struct Row {
    const RequestKind* kind;
    const char* path;
    bool passes;
    // Failures only.
    milliseconds not_before;
    milliseconds not_after_call;
    milliseconds not_after_arrival;
  };
  std::vector<Row> rows;
  for (const RequestKind& kind : RequestKinds()) {
    // 400 ms fits under every kind's receive limit, the probe's 1000 ms included; a silent answer
    // must end at the kind's receive limit.
    rows.push_back({&kind, "/delay-400", true, {}, {}, {}});
    const milliseconds receive = kind.timeouts.receive;
    rows.push_back({&kind, "/silent", false, receive, kUnbounded, receive + kGrace});
  }
  // 1600 ms passes the receive limits of advice (800) and exporter (1200) but not the GET's 2000,
  // so only the GET row passes. The trickle keeps each gap at 300 ms, under advice's 800 ms
  // receive limit, so only the overall ceiling of 4 × 800 = 3200 ms can end it.
  rows.push_back({&advice, "/delay-1600", false, milliseconds(800), kUnbounded, kUnbounded});
  rows.push_back({&exporter, "/delay-1600", false, milliseconds(1200), kUnbounded, kUnbounded});
  rows.push_back({&get, "/delay-1600", true, {}, {}, {}});
  // The overall ceiling is the sum of the four limits, counted from the call.
  rows.push_back({&advice, "/trickle", false, milliseconds(3200), milliseconds(3200) + kGrace, kUnbounded});

  // Times are taken inside the thread, so waiting on other rows' futures does not add to a row's
  // elapsed time.
  struct Outcome {
    HttpResult result;
    SteadyClock::time_point started;
    SteadyClock::time_point ended;
  };
  // Row and host point into rows and hosts. rows is complete before the first Run is made, and
  // hosts hold unique_ptrs, so neither target moves while threads run.
  struct Run {
    std::string name;
    const Row* row;
    CloudTestHost* host;
    std::future<Outcome> outcome;
  };
  std::vector<std::unique_ptr<CloudTestHost>> hosts;
  std::vector<Run> runs;
  for (bool tls : {false, true}) {
    // Each transport has its own fake, so the two request lists do not mix.
    hosts.push_back(std::make_unique<CloudTestHost>(tls));
    CloudTestHost& host = *hosts.back();
    // Each path is scripted for all three methods, as every kind reaches it with its own method.
    for (const char* method : {"POST", "GET", "OPTIONS"}) {
      ScriptedHttpAnswer quick(200, "{}");
      quick.delay = milliseconds(400);
      host.Server().Answer(method, "/delay-400", quick);
      ScriptedHttpAnswer slow(200, "{}");
      slow.delay = milliseconds(1600);
      host.Server().Answer(method, "/delay-1600", slow);
      ScriptedHttpAnswer silent;
      silent.hold = true;
      host.Server().Answer(method, "/silent", silent);
      ScriptedHttpAnswer trickle(200, std::string(40, 'x'));
      trickle.trickle_interval = milliseconds(300);
      host.Server().Answer(method, "/trickle", trickle);
    }
    for (const Row& row : rows) {
      if (row.passes) continue;
      const HttpRequest request = RequestOf(*row.kind, host, row.path);
      const HttpClientOptions options = host.Options();
      runs.push_back({std::string(host.Name()) + " " + row.kind->name + " " + row.path, &row, &host,
                      std::async(std::launch::async, [request, options] {
                        Outcome outcome;
                        outcome.started = SteadyClock::now();
                        outcome.result = HttpClient(options).Perform(request);
                        outcome.ended = SteadyClock::now();
                        return outcome;
                      })});
    }
  }
  for (Run& run : runs) {
    SCOPED_TRACE(run.name);
    const Row& row = *run.row;
    // get() waits only for this row; every failing row has been running in parallel since it was
    // queued.
    const Outcome outcome = run.outcome.get();
    EXPECT_FALSE(outcome.result.completed);
    EXPECT_EQ(outcome.result.failure, HttpFailure::kTimeout);
    const milliseconds elapsed = std::chrono::duration_cast<milliseconds>(outcome.ended - outcome.started);
    EXPECT_GE(elapsed, row.not_before);
    EXPECT_LE(elapsed, row.not_after_call);
    const std::vector<RecordedHttpRequest> seen = run.host->Server().Requests();
    // Advice and exporter share paths on one fake, so the arrival is matched by user agent as well
    // as target.
    const auto arrival = std::find_if(seen.begin(), seen.end(), [&](const RecordedHttpRequest& request) {
      return request.target == row.path && request.Header("User-Agent") == row.kind->user_agent;
    });
    ASSERT_NE(arrival, seen.end());
    EXPECT_LE(std::chrono::duration_cast<milliseconds>(outcome.ended - arrival->received_at),
              row.not_after_arrival);
  }
  for (const auto& host : hosts) {
    for (const Row& row : rows) {
      if (!row.passes) continue;
      SCOPED_TRACE(std::string(host->Name()) + " " + row.kind->name + " " + row.path);
      const HttpResult result = HttpClient(host->Options()).Perform(RequestOf(*row.kind, *host, row.path));
      EXPECT_TRUE(result.completed) << HttpFailureName(result.failure);
      EXPECT_EQ(result.status, 200);
    }
  }
}

// A listener that never accepts: the kernel completes the connection, takes
// what fits into the socket buffers and then the upload stalls.
TEST(HttpClientTest, StalledUploadFailsAtTheSendLimit) {
  TcpSocketResult listener = CreateTcpSocket();
  ASSERT_EQ(listener.error, 0);
  // Port 0 lets the kernel choose a free port, which LocalPort reads back.
  ASSERT_EQ(BindLoopback(listener.fd.get(), 0), 0);
  ASSERT_EQ(ListenForConnections(listener.fd.get()), 0);
  const std::optional<int> port = LocalPort(listener.fd.get());
  ASSERT_TRUE(port.has_value());
  HttpClientOptions options;
  // No proxy, so the client dials the listener itself.
  options.use_environment_proxy = false;
  const RequestKind& advice = RequestKinds().front();
  HttpRequest request = RequestOf(advice, "http://127.0.0.1:" + std::to_string(*port) + advice.path);
  // Far more than the socket buffers of both ends hold.
  request.body.assign(8 * 1024 * 1024, 'u');

  const SteadyClock::time_point start = SteadyClock::now();
  const HttpResult result = HttpClient(options).Perform(request);
  const milliseconds elapsed = ElapsedSince(start);
  EXPECT_EQ(result.failure, HttpFailure::kTimeout);
  // Advice's send limit is 800 ms, so the stall must last at least that long.
  EXPECT_GE(elapsed, advice.timeouts.send);
  // Ended by the send limit, not by the overall ceiling of 3.2 s.
  EXPECT_LT(elapsed, milliseconds(2800));
}

TEST(HttpClientTest, AbortEndsHeldRequestAndRefusesNewOnesUntilReset) {
  for (bool tls : {false, true}) {
    CloudTestHost host(tls);
    SCOPED_TRACE(host.Name());
    ScriptedHttpAnswer held;
    held.hold = true;
    host.Server().Answer("GET", "/held", held);
    host.Server().Answer("GET", "/ok", {200, "fine"});
    ManualResetEvent abort;
    HttpClientOptions options = host.Options();
    options.abort = &abort;
    const HttpClient client(options);
    const RequestKind& get = RequestKinds()[2];

    std::future<std::pair<HttpResult, SteadyClock::time_point>> in_flight =
        std::async(std::launch::async, [&] {
          HttpResult result = client.Perform(RequestOf(get, host, "/held"));
          return std::make_pair(std::move(result), SteadyClock::now());
        });
    // Waits until the held request reached the fake, so the abort hits a request in flight.
    ASSERT_TRUE(host.Server().WaitForRequests(1, milliseconds(5000)));
    const SteadyClock::time_point set_at = SteadyClock::now();
    abort.Set();
    const auto [held_result, ended_at] = in_flight.get();
    EXPECT_EQ(held_result.failure, HttpFailure::kAborted);
    EXPECT_FALSE(held_result.completed);
    EXPECT_LT(ended_at - set_at, milliseconds(300));

    const std::size_t connections = host.Server().ConnectionCount();
    const SteadyClock::time_point start = SteadyClock::now();
    // While the event stays set, a new call fails at once with kAborted and opens no connection.
    const HttpResult refused = client.Perform(RequestOf(get, host, "/ok"));
    EXPECT_EQ(refused.failure, HttpFailure::kAborted);
    EXPECT_LT(ElapsedSince(start), milliseconds(100));
    EXPECT_EQ(host.Server().ConnectionCount(), connections);

    // Reset clears the event, and the same client serves again.
    abort.Reset();
    const HttpResult served = client.Perform(RequestOf(get, host, "/ok"));
    EXPECT_TRUE(served.completed) << HttpFailureName(served.failure);
    EXPECT_EQ(served.body, "fine");
  }
}

TEST(HttpClientTest, AnswersAreReportedAsTheyCame) {
  const std::string mebibyte(HttpClient::kMaxBodyBytes, 'm');
  struct Row {
    const char* name;
    ScriptedHttpAnswer answer;
    bool completed;
    long status;
    std::string body;
    HttpFailure failure;
  };
  ScriptedHttpAnswer redirect(302, "moved");
  redirect.headers = {{"Location", "/functions/v1/elsewhere"}};
  ScriptedHttpAnswer hang_up;
  hang_up.close_without_answer = true;
  // Perform reports any status as completed with its body and follows no redirect. It fails only
  // past the body cap or when no answer comes, and a failed call has status 0 and an empty body.
  const Row rows[] = {
      {"no content", {204, ""}, true, 204, "", HttpFailure::kNone},
      {"server error", {500, "error"}, true, 500, "error", HttpFailure::kNone},
      {"redirect not followed", redirect, true, 302, "moved", HttpFailure::kNone},
      {"body of exactly the cap", {200, mebibyte}, true, 200, mebibyte, HttpFailure::kNone},
      {"body of 2 MiB", {200, std::string(2 * HttpClient::kMaxBodyBytes, 'b')}, false, 0, "",
       HttpFailure::kTooLarge},
      {"closed without an answer", hang_up, false, 0, "", HttpFailure::kOther},
  };
  for (bool tls : {false, true}) {
    CloudTestHost host(tls);
    const HttpClient client(host.Options());
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(host.Name()) + " " + row.name);
      // Re-scripting the same route replaces its answer, so each row sees its own.
      host.Server().Answer("POST", "/functions/v1/advice", row.answer);
      const std::size_t before = host.Server().RequestCount();
      const HttpResult result = client.Perform(RequestOf(RequestKinds().front(), host));
      EXPECT_EQ(result.completed, row.completed);
      EXPECT_EQ(result.status, row.status);
      // Sizes first, then == inside EXPECT_TRUE, so a mismatch on a mebibyte body is not printed
      // in full.
      EXPECT_EQ(result.body.size(), row.body.size());
      EXPECT_TRUE(result.body == row.body);
      EXPECT_EQ(result.failure, row.failure) << HttpFailureName(result.failure);
      // Every row sends exactly one request, the hang-up included.
      EXPECT_EQ(host.Server().RequestCount(), before + 1);
    }
  }
}

// A download's target: a new file in a fresh folder, open for writing.
class DownloadTarget {
 public:
  // O_EXCL makes body.part a new file; folder_ is declared before fd_, so the folder exists by the
  // time open runs.
  DownloadTarget()
      : fd_(::open((folder_ / "body.part").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)) {}

  int Fd() const { return fd_.get(); }
  // Reads the file by path, so it shows every byte written through the descriptor.
  std::string Bytes() const { return kestrune::testing::ReadFile(folder_ / "body.part"); }

 private:
  TempDir folder_{"kestrune-download"};
  UniqueFd fd_;
};

struct ProgressCall {
  std::uint64_t received;
  std::uint64_t total;
};

// A download of `url` into `fd` that records every progress call.
HttpDownloadRequest RecordingDownload(std::string url, int fd, std::vector<ProgressCall>& calls) {
  HttpDownloadRequest request;
  request.url = std::move(url);
  request.fd = fd;
  // calls is captured by reference and must outlive the download.
  request.progress = [&calls](std::uint64_t received, std::uint64_t total) {
    calls.push_back({received, total});
  };
  return request;
}

// Bytes that differ from block to block, so a lost or repeated block shows.
std::string PatternedBytes(std::size_t size) {
  std::string bytes(size, '\0');
  // The i / 4093 term shifts the byte pattern every 4093 bytes, so two spans at different offsets
  // differ and a lost or repeated block changes the content.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 4093) & 0xff);
  return bytes;
}

TEST(HttpClientTest, DownloadWritesTheBodyBlockByBlockWithProgress) {
  const std::size_t kSize = 10 * 1024 * 1024;
  const std::string payload = PatternedBytes(kSize);
  TempDir feed("kestrune-feed");
  kestrune::testing::WriteFile(feed / "pkg" / "ui.zip", payload);
  for (bool tls : {false, true}) {
    CloudTestHost host(tls);
    host.Server().ServeFolder(feed.path());
    // Sent without a length, so the client reports total 0 for this path.
    ScriptedHttpAnswer unsized(200, payload);
    unsized.form = ScriptedHttpAnswer::Form::kWithoutLength;
    host.Server().Answer("GET", "/unsized.zip", unsized);
    for (const bool sized : {true, false}) {
      // The sized path carries a query, which the fake is expected to record as part of the
      // target.
      const std::string path = sized ? "/pkg/ui.zip?t=1700000000000" : "/unsized.zip";
      SCOPED_TRACE(std::string(host.Name()) + " " + path);
      DownloadTarget target;
      std::vector<ProgressCall> calls;
      const HttpDownloadResult result =
          HttpClient(host.Options()).Download(RecordingDownload(host.Url(path), target.Fd(), calls));
      EXPECT_TRUE(result.complete) << HttpFailureName(result.failure);
      EXPECT_EQ(result.failure, HttpFailure::kNone);
      EXPECT_EQ(result.status, 200);
      EXPECT_EQ(result.bytes_written, kSize);
      EXPECT_EQ(result.total, sized ? kSize : 0u);
      EXPECT_TRUE(target.Bytes() == payload);

      const std::vector<RecordedHttpRequest> seen = host.Server().Requests();
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.back().method, "GET");
      EXPECT_EQ(seen.back().target, path);
      // A download sends only these four headers: no-cache on both cache headers and a fixed user
      // agent, none of the request kinds'.
      const std::vector<std::pair<std::string, std::string>> expected_headers = {
          {"cache-control", "no-cache"},
          {"host", host.HostHeader(false)},
          {"pragma", "no-cache"},
          {"user-agent", "KestruneService/1.0"}};
      EXPECT_EQ(NormalisedHeaders(seen.back()), expected_headers);

      ASSERT_FALSE(calls.empty());
      EXPECT_GT(calls.front().received, 0u);
      // The first report follows the first block, which holds at most kDownloadBlockBytes.
      EXPECT_LE(calls.front().received, HttpClient::kDownloadBlockBytes);
      EXPECT_EQ(calls.back().received, kSize);
      for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].total, sized ? kSize : 0u);
        if (i == 0) continue;
        EXPECT_GT(calls[i].received, calls[i - 1].received);
        // With a size: one report per 1 % of growth, or for the last byte.
        if (sized && calls[i].received != kSize) {
          EXPECT_GE(calls[i].received - calls[i - 1].received, kSize / 100);
        }
      }
      // One percent of 10 MiB is 104857 bytes. Each step is at least 1 % and at most 1.32 %, and
      // 100 / 1.32 is about 75.8, so there are at least 75 reports; 100 steps plus the last byte
      // give at most 101.
      if (sized) {
        // Blocks of at most 32 KiB overshoot each 1 % step by less than 0.32 %.
        EXPECT_GE(calls.size(), 75u);
        EXPECT_LE(calls.size(), 101u);
      } else {
        // Without a length, every block is reported: at least one call per full block's worth of
        // bytes.
        EXPECT_GE(calls.size(), kSize / HttpClient::kDownloadBlockBytes);
      }
    }
  }
}

TEST(HttpClientTest, DownloadIsCompleteOnlyForAWhole2xxBody) {
  const std::string body = PatternedBytes(100000);
  ScriptedHttpAnswer half(200, body);
  half.form = ScriptedHttpAnswer::Form::kHalfThenClose;
  ScriptedHttpAnswer hang_up;
  hang_up.close_without_answer = true;
  ScriptedHttpAnswer redirect_nowhere(302, "moved");
  // A non-2xx answer writes nothing and fails as kStatus, yet total still gives its announced
  // length (22 for the page, 5 for "moved"). A redirect without Location counts as one. A short
  // body keeps what arrived and fails as kIncomplete. A hang-up leaves status 0.
  const struct {
    const char* name;
    ScriptedHttpAnswer answer;
    bool complete;
    long status;
    std::uint64_t total;
    std::string written;
    HttpFailure failure;
  } rows[] = {
      {"whole body", {200, body}, true, 200, body.size(), body, HttpFailure::kNone},
      {"empty body", {200, ""}, true, 200, 0, "", HttpFailure::kNone},
      {"error page", {404, "<html>Not Found</html>"}, false, 404, 22, "", HttpFailure::kStatus},
      {"server error without a body", {500, ""}, false, 500, 0, "", HttpFailure::kStatus},
      {"redirect without a location", redirect_nowhere, false, 302, 5, "", HttpFailure::kStatus},
      {"half of the announced body", half, false, 200, body.size(), body.substr(0, body.size() / 2),
       HttpFailure::kIncomplete},
      {"closed without an answer", hang_up, false, 0, 0, "", HttpFailure::kOther},
  };
  for (bool tls : {false, true}) {
    CloudTestHost host(tls);
    const HttpClient client(host.Options());
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(host.Name()) + " " + row.name);
      // Re-scripting the route replaces its answer for each row.
      host.Server().Answer("GET", "/pkg.bin", row.answer);
      DownloadTarget target;
      std::vector<ProgressCall> calls;
      const HttpDownloadResult result =
          client.Download(RecordingDownload(host.Url("/pkg.bin"), target.Fd(), calls));
      EXPECT_EQ(result.complete, row.complete);
      EXPECT_EQ(result.failure, row.failure) << HttpFailureName(result.failure);
      EXPECT_EQ(result.status, row.status);
      EXPECT_EQ(result.total, row.total);
      EXPECT_EQ(result.bytes_written, row.written.size());
      EXPECT_TRUE(target.Bytes() == row.written);
      // Progress describes the body in the file, never an error page; a
      // broken-off body gets no report of its last block unless it made 1 %.
      if (!row.written.empty()) {
        ASSERT_FALSE(calls.empty());
        EXPECT_LE(calls.back().received, row.written.size());
        if (row.complete) {
          EXPECT_EQ(calls.back().received, row.written.size());
        }
      } else {
        EXPECT_TRUE(calls.empty());
      }
    }
  }
}

TEST(HttpClientTest, DownloadFailsWhenTheFileCannotBeWritten) {
  FakeCloudServer server;
  server.AnswerOthers({200, PatternedBytes(200000)});
  HttpClientOptions options;
  options.use_environment_proxy = false;
  const HttpClient client(options);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/pkg.bin";
  TempDir folder("kestrune-download");
  kestrune::testing::WriteFile(folder / "read-only.part", "");
  const UniqueFd read_only(::open((folder / "read-only.part").c_str(), O_RDONLY | O_CLOEXEC));
  const UniqueFd full_disk(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(read_only.valid());
  ASSERT_TRUE(full_disk.valid());
  // A descriptor open only for reading, and /dev/full, which fails every write with ENOSPC, both
  // fail after the request went out. -1 is refused before any request.
  const struct {
    const char* name;
    int fd;
    std::size_t requests;
  } rows[] = {
      {"descriptor open for reading", read_only.get(), 1},
      {"device without space", full_disk.get(), 1},
      {"no descriptor", -1, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t before = server.RequestCount();
    std::vector<ProgressCall> calls;
    const HttpDownloadResult result = client.Download(RecordingDownload(url, row.fd, calls));
    EXPECT_FALSE(result.complete);
    EXPECT_EQ(result.failure, HttpFailure::kWrite) << HttpFailureName(result.failure);
    EXPECT_EQ(result.bytes_written, 0u);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(server.RequestCount(), before + row.requests);
  }
  // The read-only file is still empty, so nothing reached it.
  EXPECT_EQ(kestrune::testing::ReadFile(folder / "read-only.part"), "");
}

// A cap ends the download before the block that would pass it reaches the
// file, whether or not the answer announced its length.
TEST(HttpClientTest, DownloadStopsBeforeTheBodyPassesItsCap) {
  const std::size_t kSize = 300000;  // about ten blocks
  const std::string body = PatternedBytes(kSize);
  FakeCloudServer server;
  server.Answer("GET", "/sized.bin", {200, body});
  ScriptedHttpAnswer unsized(200, body);
  unsized.form = ScriptedHttpAnswer::Form::kWithoutLength;
  server.Answer("GET", "/unsized.bin", unsized);
  HttpClientOptions options;
  options.use_environment_proxy = false;
  const HttpClient client(options);
  // max_bytes 0 means no cap. A cap equal to the body passes, and one byte less already fails as
  // kTooLarge, leaving a prefix no longer than the cap.
  const struct {
    const char* name;
    std::uint64_t cap;
    bool complete;
  } rows[] = {
      {"no cap", 0, true},
      {"cap of exactly the body", kSize, true},
      {"one byte short", kSize - 1, false},
      {"less than a block", 100, false},
  };
  for (const char* path : {"/sized.bin", "/unsized.bin"}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(path) + " " + row.name);
      DownloadTarget target;
      std::vector<ProgressCall> calls;
      HttpDownloadRequest request = RecordingDownload(
          "http://127.0.0.1:" + std::to_string(server.Port()) + path, target.Fd(), calls);
      request.max_bytes = row.cap;
      const HttpDownloadResult result = client.Download(request);
      EXPECT_EQ(result.complete, row.complete);
      if (row.complete) {
        EXPECT_EQ(result.failure, HttpFailure::kNone);
        EXPECT_TRUE(target.Bytes() == body);
      } else {
        EXPECT_EQ(result.failure, HttpFailure::kTooLarge) << HttpFailureName(result.failure);
        EXPECT_LE(result.bytes_written, row.cap);
        EXPECT_TRUE(target.Bytes() == body.substr(0, result.bytes_written));
      }
    }
  }
}

// Sets a variable of the process environment, which libcurl reads for its
// proxies, while it lives.
class ScopedProcessVariable {
 public:
  ScopedProcessVariable(const char* name, const std::string& value) : name_(name) {
    // Saves any old value before overwriting, so the destructor can restore it or remove the
    // variable.
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedProcessVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // Not copyable, so only one destructor restores the variable.
  ScopedProcessVariable(const ScopedProcessVariable&) = delete;
  ScopedProcessVariable& operator=(const ScopedProcessVariable&) = delete;

 private:
  // Points at the caller's string, which must outlive this object; the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

// With proxies named in the environment, a plain http request goes straight
// to its host (a proxy could answer it with anything), while https still
// asks the proxy for a tunnel.
TEST(HttpClientTest, PlainHttpNeverGoesThroughAProxy) {
  FakeCloudRig rig;
  rig.Server().AnswerOthers({200, "from the host"});
  FakeCloudServer plain_host;
  plain_host.AnswerOthers({200, "from the host"});
  FakeCloudServer proxy;
  proxy.AnswerOthers({200, "from the proxy"});
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.Port());
  // All three names a proxy may come from are set, so the direct path cannot come from an unset
  // variable.
  const ScopedProcessVariable http_proxy("http_proxy", proxy_url);
  const ScopedProcessVariable https_proxy("https_proxy", proxy_url);
  const ScopedProcessVariable all_proxy("ALL_PROXY", proxy_url);

  HttpClientOptions options = rig.ClientOptions();
  options.use_environment_proxy = true;
  // Maps the feed name's port 80 to the plain fake, so a direct request has somewhere to land.
  options.connect_to.push_back("feed.kestrune.invalid:80:127.0.0.1:" +
                               std::to_string(plain_host.Port()));
  const HttpClient client(options);

  for (const bool download : {false, true}) {
    SCOPED_TRACE(download ? "download" : "request");
    const std::size_t proxied = proxy.RequestCount();
    const std::string url = "http://feed.kestrune.invalid/manifest.pb";
    if (download) {
      DownloadTarget target;
      std::vector<ProgressCall> calls;
      const HttpDownloadResult result = client.Download(RecordingDownload(url, target.Fd(), calls));
      EXPECT_TRUE(result.complete) << HttpFailureName(result.failure);
      EXPECT_EQ(target.Bytes(), "from the host");
    } else {
      HttpRequest request = RequestOf(RequestKinds().front(), url);
      const HttpResult result = client.Perform(request);
      ASSERT_TRUE(result.completed) << HttpFailureName(result.failure);
      EXPECT_EQ(result.body, "from the host");
    }
    // The proxy's request count is unchanged for the plain URL, whether sent as a request or as a
    // download.
    EXPECT_EQ(proxy.RequestCount(), proxied);
    EXPECT_EQ(plain_host.Requests().back().target, "/manifest.pb");
  }

  // https: the proxy is asked for a tunnel to the host.
  const std::size_t proxied = proxy.ConnectionCount();
  // A tunnel shows as a new connection at the proxy, not as a recorded request, so connections are
  // counted.
  client.Perform(RequestOf(RequestKinds().front(), std::string(FakeCloudRig::kBaseUrl) + "/x"));
  EXPECT_GT(proxy.ConnectionCount(), proxied);
}

// The origin is a plain server on loopback; the https targets are the
// rig's TLS server, reached by name through its mapping or by address.
TEST(HttpClientTest, DownloadFollowsUpToTenRedirectsToHttpsOnly) {
  FakeCloudRig rig;
  FakeCloudServer origin;
  const std::string tls_base = std::string(FakeCloudRig::kBaseUrl);
  const std::string origin_base = "http://127.0.0.1:" + std::to_string(origin.Port());
  auto redirect_to = [](const std::string& location) {
    ScriptedHttpAnswer answer(302, "moved");
    answer.headers = {{"Location", location}};
    return answer;
  };
  rig.Server().Answer("GET", "/pkg.bin", {200, "payload"});
  origin.Answer("GET", "/pkg.bin", {200, "plain payload"});
  // /hop-N answers with a redirect to /hop-(N-1); /hop-0 to the package.
  for (int n = 0; n <= 10; ++n) {
    rig.Server().Answer("GET", "/hop-" + std::to_string(n),
                        redirect_to(n == 0 ? "/pkg.bin" : "/hop-" + std::to_string(n - 1)));
  }
  origin.Answer("GET", "/by-name", redirect_to(tls_base + "/pkg.bin"));
  origin.Answer("GET", "/by-address",
                redirect_to("https://127.0.0.1:" + std::to_string(rig.Server().Port()) + "/pkg.bin"));
  // A redirect to plain http is refused as kBadUrl before any request, which is why the origin
  // never sees /pkg.bin.
  origin.Answer("GET", "/to-http", redirect_to(origin_base + "/pkg.bin"));
  // /ten is the origin's redirect plus hop-8 down to hop-0: ten redirects and ten rig requests,
  // the last for /pkg.bin. /eleven adds hop-9, so its eleventh redirect fails as kOther after ten
  // rig requests, before the package.
  origin.Answer("GET", "/ten", redirect_to(tls_base + "/hop-8"));
  origin.Answer("GET", "/eleven", redirect_to(tls_base + "/hop-9"));
  const struct {
    const char* path;
    bool complete;
    HttpFailure failure;
    std::size_t tls_requests;  // at the rig's server
  } rows[] = {
      {"/by-name", true, HttpFailure::kNone, 1},
      {"/by-address", true, HttpFailure::kNone, 1},
      {"/to-http", false, HttpFailure::kBadUrl, 0},
      {"/ten", true, HttpFailure::kNone, 10},
      {"/eleven", false, HttpFailure::kOther, 10},
  };
  const HttpClient client(rig.ClientOptions());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const std::size_t tls_before = rig.Server().RequestCount();
    DownloadTarget target;
    std::vector<ProgressCall> calls;
    const HttpDownloadResult result =
        client.Download(RecordingDownload(origin_base + row.path, target.Fd(), calls));
    EXPECT_EQ(result.complete, row.complete);
    EXPECT_EQ(result.failure, row.failure) << HttpFailureName(result.failure);
    EXPECT_EQ(rig.Server().RequestCount(), tls_before + row.tls_requests);
    // Only the final answer's body reaches the file.
    EXPECT_EQ(target.Bytes(), row.complete ? "payload" : "");
    if (row.complete) {
      EXPECT_EQ(result.status, 200);
      // Redirected requests keep the download's own user agent.
      EXPECT_EQ(rig.Server().Requests().back().Header("User-Agent"), "KestruneService/1.0");
    }
  }
  for (const RecordedHttpRequest& request : origin.Requests()) {
    EXPECT_NE(request.target, "/pkg.bin");
  }
}

// Each host is asked of the gate before any lookup, a redirect's included:
// every refused row would otherwise be served, since the mapped name leads
// to a loopback address, which the closed gate lets through.
TEST(HttpClientTest, DownloadAsksTheGateBeforeEveryLookup) {
  FakeCloudRig closed_rig(/*open_gate=*/false);
  FakeCloudRig open_rig;
  FakeCloudServer origin;
  const std::string origin_base = "http://127.0.0.1:" + std::to_string(origin.Port());
  for (FakeCloudServer* server : {&closed_rig.Server(), &open_rig.Server()}) {
    server->AnswerOthers({200, "payload"});
  }
  ScriptedHttpAnswer to_cloud(302);
  to_cloud.headers = {{"Location", std::string(FakeCloudRig::kBaseUrl) + "/pkg.bin"}};
  origin.Answer("GET", "/to-cloud", to_cloud);
  ScriptedHttpAnswer to_unmapped(302);
  to_unmapped.headers = {{"Location", "https://other.kestrune.invalid/pkg.bin"}};
  origin.Answer("GET", "/to-unmapped", to_unmapped);
  const struct {
    const char* name;
    FakeCloudRig& rig;
    std::string url;
    HttpFailure failure;
  } rows[] = {
      {"closed gate, mapped host", closed_rig, std::string(FakeCloudRig::kBaseUrl) + "/pkg.bin",
       HttpFailure::kBlocked},
      {"closed gate, redirect to the mapped host", closed_rig, origin_base + "/to-cloud",
       HttpFailure::kBlocked},
      {"open gate, redirect to an unmapped reserved host", open_rig, origin_base + "/to-unmapped",
       HttpFailure::kBlocked},
      {"open gate, redirect to the mapped host", open_rig, origin_base + "/to-cloud", HttpFailure::kNone},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t connections = row.rig.Server().ConnectionCount();
    DownloadTarget target;
    std::vector<ProgressCall> calls;
    const SteadyClock::time_point start = SteadyClock::now();
    const HttpDownloadResult result =
        HttpClient(row.rig.ClientOptions()).Download(RecordingDownload(row.url, target.Fd(), calls));
    EXPECT_EQ(result.failure, row.failure) << HttpFailureName(result.failure);
    const bool served = row.failure == HttpFailure::kNone;
    EXPECT_EQ(result.complete, served);
    // A served row opens exactly one connection at the rig; a refused one opens none, redirect
    // targets included.
    EXPECT_EQ(row.rig.Server().ConnectionCount(), connections + (served ? 1 : 0));
    EXPECT_EQ(target.Bytes(), served ? "payload" : "");
    if (!served) {
      EXPECT_LT(ElapsedSince(start), milliseconds(500));
    }
  }
}

TEST(HttpClientTest, DownloadAbortEndsWithinASlice) {
  for (bool tls : {false, true}) {
    CloudTestHost host(tls);
    SCOPED_TRACE(host.Name());
    ScriptedHttpAnswer trickle(200, std::string(2000, 't'));
    trickle.trickle_interval = milliseconds(20);
    host.Server().Answer("GET", "/slow.bin", trickle);
    ManualResetEvent abort;
    HttpClientOptions options = host.Options();
    options.abort = &abort;
    const HttpClient client(options);

    DownloadTarget target;
    std::promise<void> first_block;
    // Keeps set_value to one call, since a second call on the promise throws; only the download
    // thread touches it.
    bool signalled = false;
    HttpDownloadRequest request;
    request.url = host.Url("/slow.bin");
    request.fd = target.Fd();
    request.progress = [&](std::uint64_t, std::uint64_t) {
      if (!signalled) first_block.set_value();
      signalled = true;
    };
    // Captures by reference: client, request, target and the promise outlive the future, and get()
    // below waits for the thread.
    std::future<std::pair<HttpDownloadResult, SteadyClock::time_point>> in_flight =
        std::async(std::launch::async, [&] {
          HttpDownloadResult result = client.Download(request);
          return std::make_pair(result, SteadyClock::now());
        });
    // Waits up to 10 s for the first progress call, so the abort lands after part of the body is
    // in the file.
    ASSERT_EQ(first_block.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const SteadyClock::time_point set_at = SteadyClock::now();
    abort.Set();
    const auto [result, ended_at] = in_flight.get();
    EXPECT_LT(ended_at - set_at, milliseconds(300));
    EXPECT_FALSE(result.complete);
    EXPECT_EQ(result.failure, HttpFailure::kAborted);
    EXPECT_GT(result.bytes_written, 0u);
    // Fewer than all 2000 bytes shows the abort cut the body off midway.
    EXPECT_LT(result.bytes_written, 2000u);

    const std::size_t connections = host.Server().ConnectionCount();
    request.progress = nullptr;
    // While the event stays set, a new download fails at once and opens no connection.
    const HttpDownloadResult refused = client.Download(request);
    EXPECT_EQ(refused.failure, HttpFailure::kAborted);
    EXPECT_EQ(host.Server().ConnectionCount(), connections);
  }
}

// The cloud requests and the downloads have limits of their own; neither
// tries a URL another way once it could not be split.
TEST(HttpClientTest, UrlsAreSplitAndBounded) {
  FakeCloudServer server;
  server.AnswerOthers({200, "here"});
  const std::string port = std::to_string(server.Port());
  const std::string host_255 = InvalidHostOfLength(255);
  const std::string host_256 = InvalidHostOfLength(256);
  const std::string host_257 = InvalidHostOfLength(257);
  HttpClientOptions options;
  options.gate = &FakeCloudRig::ProcessOpenGate();
  options.use_environment_proxy = false;
  // Long names over plain HTTP: a TLS server name stops at 255 bytes.
  for (const std::string& host : {host_255, host_256, host_257}) {
    // Each long name maps its port to loopback, so a URL within the limits reaches the fake.
    options.connect_to.push_back(host + ":" + port + ":127.0.0.1:" + port);
  }
  const std::string loopback = "http://127.0.0.1:" + port;
  const std::string path_1024 = "/" + std::string(1023, 'p');
  // 1 + 1017 + 7 for "?q=abcd" is 1025; 1 + 2000 + 3 + 43 is 2047, and one more digit makes 2048.
  const std::string path_and_query_1025 = "/" + std::string(1017, 'p') + "?q=abcd";
  const std::string path_and_query_2047 = "/" + std::string(2000, 'p') + "?t=" + std::string(43, '1');
  constexpr HttpFailure kServed = HttpFailure::kNone;
  constexpr HttpFailure kBad = HttpFailure::kBadUrl;
  // Perform takes hosts up to 256 characters and path with query up to 1024. Download takes hosts
  // up to 255 and path with query up to 2047. Empty, schemeless and non-HTTP URLs fail as kBadUrl
  // in both, and a closed port fails as kConnect.
  const struct {
    const char* name;
    std::string url;
    HttpFailure request_failure;
    HttpFailure download_failure;
  } rows[] = {
      {"host of 255 characters", "http://" + host_255 + ":" + port + "/x", kServed, kServed},
      {"host of 256 characters", "http://" + host_256 + ":" + port + "/x", kServed, kBad},
      {"host of 257 characters", "http://" + host_257 + ":" + port + "/x", kBad, kBad},
      {"path of 1024 characters", loopback + path_1024, kServed, kServed},
      {"path of 1025 characters", loopback + path_1024 + "p", kBad, kServed},
      {"path and query of 1025 characters", loopback + path_and_query_1025, kBad, kServed},
      {"path and query of 2047 characters", loopback + path_and_query_2047, kBad, kServed},
      {"path and query of 2048 characters", loopback + path_and_query_2047 + "1", kBad, kBad},
      {"path of 2048 characters", loopback + "/" + std::string(2047, 'p'), kBad, kBad},
      {"no URL", "", kBad, kBad},
      {"no scheme", "127.0.0.1:" + port + "/x", kBad, kBad},
      {"another scheme", "ftp://127.0.0.1:" + port + "/x", kBad, kBad},
      {"nobody listening", "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort()) + "/x",
       HttpFailure::kConnect, HttpFailure::kConnect},
  };
  ASSERT_EQ(host_255.size(), 255u);
  ASSERT_EQ(host_256.size(), 256u);
  ASSERT_EQ(path_and_query_1025.size(), 1025u);
  ASSERT_EQ(path_and_query_2047.size(), 2047u);
  const HttpClient client(options);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::size_t before = server.RequestCount();
    HttpRequest request;
    request.method = "GET";
    request.url = row.url;
    request.headers = {"Accept: application/json"};
    request.timeouts = RequestKinds()[2].timeouts;
    const HttpResult result = client.Perform(request);
    EXPECT_EQ(result.failure, row.request_failure) << HttpFailureName(result.failure);
    bool served = row.request_failure == kServed;
    EXPECT_EQ(result.completed, served);
    // A rejected URL sends nothing, so the count grows only for a served row.
    EXPECT_EQ(server.RequestCount(), before + (served ? 1 : 0));
    if (served) {
      EXPECT_EQ(result.body, "here");
    }

    before = server.RequestCount();
    DownloadTarget target;
    std::vector<ProgressCall> calls;
    const HttpDownloadResult download = client.Download(RecordingDownload(row.url, target.Fd(), calls));
    EXPECT_EQ(download.failure, row.download_failure) << HttpFailureName(download.failure);
    served = row.download_failure == kServed;
    EXPECT_EQ(download.complete, served);
    EXPECT_EQ(server.RequestCount(), before + (served ? 1 : 0));
    EXPECT_EQ(target.Bytes(), served ? "here" : "");
  }
}

}  // namespace
}  // namespace kestrune::platform
