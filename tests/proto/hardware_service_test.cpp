// The generated service base on a real loopback server: what a subclass that
// leaves methods alone answers, and that method paths match exactly.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "hardware_service.grpc.pb.h"
#include "hardware_service.pb.h"

namespace kestrune {
namespace {

using Stub = HardwareMonitorService::Stub;

// A server on 127.0.0.1 with a port chosen by the system, shut down before
// the service it serves is destroyed.
class LoopbackServer {
 public:
  // Port 0 lets the system pick a free port, and BuildAndStart writes the chosen one into port_.
  // If binding or startup fails, server_ is null or port_ stays 0, and started() reports that.
  explicit LoopbackServer(grpc::Service* service) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(service);
    server_ = builder.BuildAndStart();
  }
  // Shutdown runs here, before the service passed in is destroyed. The tests declare the service
  // before the server so that the service outlives it.
  ~LoopbackServer() {
    if (server_) server_->Shutdown();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Both checks are needed: a null server means startup failed, and a zero port means no listener
  // was bound.
  bool started() const { return server_ != nullptr && port_ > 0; }

  // Proxy settings from the environment are ignored: the call stays local.
  std::shared_ptr<grpc::Channel> Channel() const {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_),
                                     grpc::InsecureChannelCredentials(), args);
  }

 private:
  // Filled in by the builder during BuildAndStart; zero until then.
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// A 30-second deadline makes a call to a server that never answers fail instead of hanging the
// test.
void SetDeadline(grpc::ClientContext* context) {
  context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
}

using UnaryCall = std::function<grpc::Status(Stub&, grpc::ClientContext*, std::string*)>;

// Calls one unary method with a default request; the response comes back
// serialised so every method's answer can be checked the same way.
template <typename Request, typename Response>
UnaryCall Unary(grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*)) {
  // The request is default-constructed. The response is serialised whatever the status, so any
  // field a server filled before failing would show in the bytes.
  return [method](Stub& stub, grpc::ClientContext* context, std::string* response_bytes) {
    Response response;
    grpc::Status status = (stub.*method)(context, Request(), &response);
    *response_bytes = response.SerializeAsString();
    return status;
  };
}

// Overrides nothing, so every call reaches the generated base class's default handlers.
class BaseOnlyService final : public HardwareMonitorService::Service {};

TEST(HardwareServiceTest, MethodsLeftAloneAnswerUnimplemented) {
  BaseOnlyService service;
  LoopbackServer server(&service);
  ASSERT_TRUE(server.started());
  auto stub = HardwareMonitorService::NewStub(server.Channel());

  const struct {
    const char* name;
    UnaryCall call;
  } methods[] = {
      {"GetHardwareInventory", Unary(&Stub::GetHardwareInventory)},
      {"GetHistoricalTelemetry", Unary(&Stub::GetHistoricalTelemetry)},
      {"HealthCheck", Unary(&Stub::HealthCheck)},
      {"GetCpuProcesses", Unary(&Stub::GetCpuProcesses)},
      {"GetMemoryProcesses", Unary(&Stub::GetMemoryProcesses)},
      {"GetGpuProcesses", Unary(&Stub::GetGpuProcesses)},
      {"GetDiskProcesses", Unary(&Stub::GetDiskProcesses)},
      {"GetNetworkProcesses", Unary(&Stub::GetNetworkProcesses)},
      {"SetActiveView", Unary(&Stub::SetActiveView)},
      {"GetDecisionRecords", Unary(&Stub::GetDecisionRecords)},
  };
  for (const auto& method : methods) {
    SCOPED_TRACE(method.name);
    grpc::ClientContext context;
    SetDeadline(&context);
    // Pre-filled so the check below proves the call overwrote it with the empty serialisation of
    // an untouched response.
    std::string response_bytes = "unset";
    const grpc::Status status = method.call(*stub, &context, &response_bytes);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    // Also pins the numeric value of UNIMPLEMENTED in the gRPC status code set.
    EXPECT_EQ(static_cast<int>(status.error_code()), 12);
    EXPECT_EQ(status.error_message(), "");
    EXPECT_EQ(status.error_details(), "");
    EXPECT_EQ(response_bytes, "");
  }

  grpc::ClientContext context;
  SetDeadline(&context);
  // The streaming method has no unary stub, so it is checked separately. The first Read fails
  // because the stream ends without a message, and only Finish carries the status.
  auto reader = stub->StreamTelemetry(&context, StreamTelemetryRequest());
  TelemetrySnapshot snapshot;
  EXPECT_FALSE(reader->Read(&snapshot));
  const grpc::Status status = reader->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), "");
}

// Overrides only HealthCheck, so a filled reply proves the call was routed to this method.
class HealthOnlyService final : public HardwareMonitorService::Service {
 public:
  grpc::Status HealthCheck(grpc::ServerContext*, const HealthCheckRequest*,
                           HealthCheckResponse* response) override {
    response->set_status(HealthCheckResponse::SERVING);
    response->set_version("1.0.0");
    return grpc::Status::OK;
  }
};

// Calls `path` as given, bypassing the generated client's own path table.
grpc::Status CallHealthCheckPath(const std::shared_ptr<grpc::Channel>& channel,
                                 const std::string& path, HealthCheckResponse* response) {
  // A generic stub takes the method path as a string, so the test can send paths the generated
  // stub would never produce.
  grpc::TemplatedGenericStub<HealthCheckRequest, HealthCheckResponse> stub(channel);
  grpc::ClientContext context;
  SetDeadline(&context);
  // UnaryCall is asynchronous and reports through the callback. The promise carries the status
  // back, and the deadline bounds how long get() can block.
  std::promise<grpc::Status> done;
  HealthCheckRequest request;
  stub.UnaryCall(&context, path, grpc::StubOptions(), &request, response,
                 [&done](grpc::Status status) { done.set_value(std::move(status)); });
  return done.get_future().get();
}

TEST(HardwareServiceTest, MethodPathsMatchExactly) {
  HealthOnlyService service;
  LoopbackServer server(&service);
  ASSERT_TRUE(server.started());
  const auto channel = server.Channel();

  HealthCheckResponse response;
  const grpc::Status status =
      CallHealthCheckPath(channel, "/kestrune.HardwareMonitorService/HealthCheck", &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.status(), HealthCheckResponse::SERVING);
  EXPECT_EQ(response.version(), "1.0.0");

  // Each path differs from the real one only in the case of one letter, and the server must treat
  // each as an unknown method.
  for (const char* path : {"/kestrune.HardwareMonitorService/healthCheck",
                           "/kestrune.HardwareMonitorService/HEALTHCHECK",
                           "/kestrune.hardwareMonitorService/HealthCheck",
                           "/Kestrune.HardwareMonitorService/HealthCheck"}) {
    SCOPED_TRACE(path);
    HealthCheckResponse other;
    EXPECT_EQ(CallHealthCheckPath(channel, path, &other).error_code(),
              grpc::StatusCode::UNIMPLEMENTED);
    // The failed call must leave the response at its default UNKNOWN status.
    EXPECT_EQ(other.status(), HealthCheckResponse::UNKNOWN);
  }
}

}  // namespace
}  // namespace kestrune
