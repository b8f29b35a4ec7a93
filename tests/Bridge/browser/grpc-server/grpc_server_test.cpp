// GrpcServer with a real loopback channel and the facade test double.
#include "Bridge/browser/grpc-server/grpc_server_wrapper.h"

#include <arpa/inet.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "Bridge/browser/grpc-server/grpc_server.h"
#include "hardware_service.grpc.pb.h"
#include "tests/Bridge/browser/grpc-server/crash_log_dir.h"
#include "tests/Bridge/browser/grpc-server/service_fixture.h"

namespace kestrune::service {
namespace {

using namespace std::chrono_literals;
using testing::Op;
using testing::ServiceTest;

// Port 0 asks for any free loopback port, and SelectedPort then reports which one was chosen.
constexpr const char* kAnyPort = "127.0.0.1:0";

// The proxy is turned off so that an environment proxy never intercepts the loopback connection.
std::shared_ptr<grpc::Channel> Connect(int port) {
  grpc::ChannelArguments args;
  args.SetInt("grpc.enable_http_proxy", 0);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::InsecureChannelCredentials(), args);
}

// A plain TCP listener on a free loopback port.
class HeldPort {
 public:
  // Binding port 0 lets the kernel pick a free port. Listening keeps the port taken until the
  // destructor closes the socket, and getsockname reads the chosen port back in host byte order.
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class GrpcServerTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // The first value is the poll period that a stream with interval 0 falls back to, seen as
    // "interval: 1000ms" in the last stream test.
    testing::UsePollSettings(1000, 2000);
  }
};

// Stop before any Start, and a second Stop, both log nothing. After Stop, Start returns false, the
// port stays 0 and no sensor cycle ever runs.
TEST_F(GrpcServerTest, StopBeforeStartAndTwiceIsQuiet) {
  GrpcServer server(clock_);
  logs_.Clear();
  server.Stop();
  server.Stop();
  EXPECT_TRUE(logs_.Texts().empty());
  // Once stopped, a start builds nothing.
  EXPECT_FALSE(server.Start(kAnyPort));
  EXPECT_EQ(server.SelectedPort(), 0);
  EXPECT_EQ(Fake().Calls(Op::StartSensorCycle), 0);
}

TEST_F(GrpcServerTest, TakenPortFailsButTheForwardersKeepAnswering) {
  testing::CrashLogDir crash_dir;
  Fake().Update([](auto& s) { s.cpu_view.resize(4); });
  GrpcServer first(clock_);
  ASSERT_TRUE(first.Start(kAnyPort));
  ASSERT_GT(first.SelectedPort(), 0);

  HeldPort plain;
  // The port is taken first by a plain TCP listener and then by a running GrpcServer, and both
  // make Start fail. Stderr is captured so that the crash line does not clutter the output.
  for (const int port : {plain.port(), first.SelectedPort()}) {
    SCOPED_TRACE(port);
    const std::string address = "127.0.0.1:" + std::to_string(port);
    GrpcServer second(clock_);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(second.Start(address));
    ::testing::internal::GetCapturedStderr();
    // The failure goes both to the crash log in the temporary folder and to the error log, naming
    // the requested address.
    EXPECT_NE(crash_dir.Contents().find("] Failed to start gRPC server on " + address + "\n"),
              std::string::npos)
        << crash_dir.Contents();
    const auto errors = logs_.Texts(LogLevel::ERROR);
    EXPECT_NE(std::find(errors.begin(), errors.end(), "Failed to start gRPC server on " + address),
              errors.end());
    // The collector of the failed server runs, so its forwarders answer.
    ASSERT_TRUE(logs_.WaitFor("[BACKGROUND] Collection completed in", 1));
    EXPECT_TRUE(second.GetCurrentSensors().has_cpu());
    EXPECT_EQ(second.GetCpuProcesses(0).processes_size(), 4);
    EXPECT_EQ(second.GetHardwareInventory().components(0).component_type(), "CPU");
    // Stopping and clearing the logs here means the next round's WaitFor sees only its own
    // collector.
    second.Stop();
    logs_.Clear();
  }

  // A retried start only builds the server; the collector is not started twice.
  GrpcServer retried(clock_);
  HeldPort held;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(retried.Start("127.0.0.1:" + std::to_string(held.port())));
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(retried.Start(kAnyPort));
  // The collector thread logs its start on its own thread.
  EXPECT_TRUE(logs_.WaitFor("[BACKGROUND] Collector thread started", 1));
  // A count of one across the failed and the successful Start shows the collector was started only
  // once.
  EXPECT_EQ(logs_.Count("[BACKGROUND] Collector thread started"), 1);
  // The log shows the requested address with port 0, not the port that was actually chosen.
  EXPECT_EQ(logs_.Count("gRPC server listening on 127.0.0.1:0"), 1);
}

// When the facade reports no initialization, Start fails before it listens. The failure is written
// to stderr with a [CRASH] tag and to the crash log, and no timing lines appear.
TEST_F(GrpcServerTest, FailedInitializeBuildsNoServer) {
  testing::CrashLogDir crash_dir;
  Fake().Update([](auto& s) { s.initialized = false; });
  GrpcServer server(clock_);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(server.Start(kAnyPort));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[CRASH] Failed to initialize hardware monitor service\n"), std::string::npos);
  EXPECT_NE(crash_dir.Contents().find("] Failed to initialize hardware monitor service\n"),
            std::string::npos);
  EXPECT_FALSE(logs_.Contains("[TIMING]"));
  EXPECT_EQ(server.SelectedPort(), 0);
}

// With no service, every forwarder gives an empty answer: "{}" for the JSON texts, zero-size
// messages, and capabilities that are all false. The void forwarders return without effect, and
// Start fails.
TEST_F(GrpcServerTest, ForwardersWithoutAService) {
  auto server = GrpcServer::CreateWithoutServiceForTest();
  EXPECT_EQ(server->GetNetworkTelemetry(), "{}");
  for (const std::string& text : {server->GetCHEStatus(), server->GetCHEStatistics(),
                                  server->GetCHELearningProgress(), server->GetCHEv2Ensemble(),
                                  server->GetCHEv2Feedback(), server->GetCHEv2Thresholds()}) {
    EXPECT_EQ(text, "{}");
  }
  EXPECT_EQ(server->GetCurrentSensors().ByteSizeLong(), 0u);
  EXPECT_EQ(server->GetCurrentProcesses().ByteSizeLong(), 0u);
  EXPECT_EQ(server->GetCurrentTelemetry().ByteSizeLong(), 0u);
  EXPECT_EQ(server->GetCpuProcesses(5).ByteSizeLong(), 0u);
  EXPECT_EQ(server->GetMemoryProcesses(5).ByteSizeLong(), 0u);
  EXPECT_EQ(server->GetGpuProcesses(5).ByteSizeLong(), 0u);
  EXPECT_EQ(server->GetDiskProcesses(5).ByteSizeLong(), 0u);
  EXPECT_EQ(server->GetNetworkProcesses(5).ByteSizeLong(), 0u);
  EXPECT_EQ(server->GetHardwareInventory().ByteSizeLong(), 0u);
  const SystemCapabilities caps = server->GetSystemStatus();
  EXPECT_FALSE(caps.adminRights || caps.lhmAvailable || caps.smartmonAvailable || caps.cdiAvailable ||
               caps.adv || caps.r0 || caps.dcm);
  server->RefreshDiskDataWithReset();
  server->SetActiveView("cpu");
  server->SetHttpServer(nullptr);
  EXPECT_FALSE(server->Start(kAnyPort));
}

TEST_F(GrpcServerTest, ForwardersWithAServiceAnswerTheServicesEngineTexts) {
  GrpcServer server(clock_);
  HardwareMonitorServiceImpl& service = *server.ServiceForTest();
  const struct {
    std::string forwarded;
    std::string direct;
    std::string start;
  } cases[] = {
      {server.GetCHELearningProgress(), service.GetCHELearningProgress(), "{\"stages\":[{"},
      {server.GetCHEv2Ensemble(), service.GetCHEv2Ensemble(), "{\"models\":[{\"name\":\"LSTM\""},
      {server.GetCHEv2Feedback(), service.GetCHEv2Feedback(), "{\"totalFeedback\":0,"},
      {server.GetCHEv2Thresholds(), service.GetCHEv2Thresholds(), "{\"currentState\":"},
  };
  for (const auto& c : cases) {
    // The forwarded text must match what the service returns directly, and it must begin with the
    // expected JSON prefix.
    EXPECT_EQ(c.forwarded, c.direct);
    EXPECT_EQ(c.forwarded.rfind(c.start, 0), 0u) << c.forwarded;
  }
  // The status carries the engine's clock in seconds and the statistics
  // carry timings, which may move between two calls.
  EXPECT_EQ(server.GetCHEStatus().rfind("{\"phase\":\"Initial Learning\",\"phaseNumber\":0,", 0), 0u);
  EXPECT_EQ(server.GetCHEStatistics().rfind("{\"totalSamplesProcessed\":0,", 0), 0u);
}

// The flags are read from the facade on every call, so a change made after the server is built
// shows at the next call. Flags the fake does not set, such as r0, stay false.
TEST_F(GrpcServerTest, SystemStatusTakesCompanionAndVendorFlagsFromTheFacade) {
  GrpcServer server(clock_);
  EXPECT_FALSE(server.GetSystemStatus().lhmAvailable);
  Fake().Update([](auto& s) {
    s.lhm_status.ready = true;
    s.dcm_available = true;
  });
  const SystemCapabilities caps = server.GetSystemStatus();
  EXPECT_TRUE(caps.lhmAvailable);
  EXPECT_TRUE(caps.dcm);
  EXPECT_FALSE(caps.r0);
}

TEST_F(GrpcServerTest, RemoteCallsOverLoopback) {
  GrpcServer server(platform::SystemClock());
  ASSERT_TRUE(server.Start(kAnyPort));
  auto stub = kestrune::HardwareMonitorService::NewStub(Connect(server.SelectedPort()));

  // The engine has no records yet: two empty lists, resolved or not.
  for (const bool include_resolved : {false, true}) {
    grpc::ClientContext ctx;
    ListDecisionRecordsRequest request;
    request.set_include_resolved(include_resolved);
    ListDecisionRecordsResponse response;
    const grpc::Status status = stub->GetDecisionRecords(&ctx, request, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::OK) << status.error_message();
    EXPECT_EQ(response.early_warnings_size(), 0) << include_resolved;
    EXPECT_EQ(response.alarms_size(), 0) << include_resolved;
  }
  {
    // A generic stub can call a method name the service does not define. Its callback fills the
    // promise, and the server answers UNIMPLEMENTED.
    grpc::GenericStub generic(Connect(server.SelectedPort()));
    grpc::ClientContext ctx;
    grpc::Slice empty("");
    grpc::ByteBuffer request(&empty, 1);
    grpc::ByteBuffer response;
    std::promise<grpc::Status> done;
    generic.UnaryCall(&ctx, "/kestrune.HardwareMonitorService/NoSuchMethod", grpc::StubOptions(),
                      &request, &response, [&](grpc::Status s) { done.set_value(s); });
    EXPECT_EQ(done.get_future().get().error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }
  {
    grpc::ClientContext ctx;
    HealthCheckRequest request;
    HealthCheckResponse response;
    ASSERT_TRUE(stub->HealthCheck(&ctx, request, &response).ok());
    EXPECT_EQ(response.status(), HealthCheckResponse::SERVING);
  }
  {
    grpc::ClientContext ctx;
    SetActiveViewRequest request;
    request.set_view("Disk");
    SetActiveViewResponse response;
    ASSERT_TRUE(stub->SetActiveView(&ctx, request, &response).ok());
    // The call itself succeeds; the rejection of the capitalised name is carried in the response's
    // success flag and message.
    EXPECT_FALSE(response.success());
    EXPECT_EQ(response.message(), "Unknown view: Disk");
  }
  {
    grpc::ClientContext ctx;
    GetCpuProcessesRequest request;
    GetCpuProcessesResponse response;
    // An empty request is accepted.
    EXPECT_TRUE(stub->GetCpuProcesses(&ctx, request, &response).ok());
  }
}

TEST_F(GrpcServerTest, StreamsAreCountedAndEndPromptlyOnStop) {
  GrpcServer server(platform::SystemClock());
  ASSERT_TRUE(server.Start(kAnyPort));
  auto stub = kestrune::HardwareMonitorService::NewStub(Connect(server.SelectedPort()));

  StreamTelemetryRequest fast;
  // A 20 ms interval delivers two snapshots quickly, and the first one already holds CPU data.
  fast.set_interval_ms(20);
  grpc::ClientContext first_ctx;
  auto first = stub->StreamTelemetry(&first_ctx, fast);
  TelemetrySnapshot snapshot;
  ASSERT_TRUE(first->Read(&snapshot));
  EXPECT_TRUE(snapshot.has_cpu());
  ASSERT_TRUE(first->Read(&snapshot));

  // 0 means the configured poll period; 4294967295 must not hold the stop.
  StreamTelemetryRequest endless;
  // 0xFFFFFFFF ms is 4,294,967,295 ms, about 49.7 days between snapshots.
  endless.set_interval_ms(0xFFFFFFFFu);
  grpc::ClientContext second_ctx;
  auto second = stub->StreamTelemetry(&second_ctx, endless);
  ASSERT_TRUE(second->Read(&snapshot));
  // The log counts both open streams.
  EXPECT_TRUE(logs_.Contains("started with interval: 4294967295ms (Total active streams: 2)"));

  // Cancelling and draining the first stream brings the count down to one.
  first_ctx.TryCancel();
  while (first->Read(&snapshot)) {
  }
  first->Finish();
  EXPECT_TRUE(logs_.WaitFor("seconds (Remaining active streams: 1)"));

  // Stop has to end the endless stream within 3 s, even though its next snapshot is weeks away.
  // Read then returns false, Finish reports OK, and the count reaches zero.
  const auto stop_began = std::chrono::steady_clock::now();
  server.Stop();
  EXPECT_FALSE(second->Read(&snapshot));
  EXPECT_TRUE(second->Finish().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - stop_began, 3s);
  EXPECT_TRUE(logs_.Contains("seconds (Remaining active streams: 0)"));

  // A fresh server is used because the first one is stopped. Its request leaves the interval at 0,
  // so the stream falls back to the 1000 ms poll period set in SetUp.
  StreamTelemetryRequest configured;
  GrpcServer other(platform::SystemClock());
  ASSERT_TRUE(other.Start(kAnyPort));
  auto other_stub = kestrune::HardwareMonitorService::NewStub(Connect(other.SelectedPort()));
  grpc::ClientContext third_ctx;
  auto third = other_stub->StreamTelemetry(&third_ctx, configured);
  ASSERT_TRUE(third->Read(&snapshot));
  EXPECT_TRUE(logs_.Contains("started with interval: 1000ms"));
  third_ctx.TryCancel();
  while (third->Read(&snapshot)) {
  }
  third->Finish();
}

}  // namespace
}  // namespace kestrune::service
