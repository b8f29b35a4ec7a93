// The live telemetry event: the broadcaster over the telemetry service on
// its facade test double, and the collector's live-event step.
#include "Bridge/browser/grpc-server/sse_broadcaster.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Bridge/browser/http-server/client_socket.h"
#include "Core/che/che_decision_manager.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/db_schema.h"
#include "tests/Bridge/browser/grpc-server/service_fixture.h"
#include "tests/Bridge/browser/http-server/http_server_harness.h"
#include "tests/Bridge/browser/http-server/parse_json.h"
#include "tests/support/temp_dir.h"

namespace kestrune::service {
namespace {

using kestrune::testing::HttpServerHarness;
using kestrune::testing::TestConnection;
using std::chrono::milliseconds;
using testing::CycleDriver;
using testing::FakeHardwareMonitor;
using testing::Op;

// The bytes a new /api/stream client receives first: a retry hint, then a connected event. SetUp
// reads past them so that NextEvent sees telemetry only.
constexpr char kOpening[] = "retry: 3000\n\ndata: {\"type\":\"connected\"}\n\n";

// Every field is set, so the check that a row has 22 members sees each one. memory_mb (5000000000
// + pid) and network_total_recv_bytes (123456789012) do not fit in 32 bits, and the test expects
// them as JSON strings.
hardware::ProcessInfo Row(std::uint32_t pid) {
  hardware::ProcessInfo row;
  row.pid = pid;
  row.name = "proc" + std::to_string(pid) + ".exe";
  row.executable_path = "/usr/bin/proc" + std::to_string(pid);
  row.cpu_percent = 1.5;
  row.memory_mb = 5000000000ULL + pid;
  row.private_memory_mb = 12;
  row.private_working_set_mb = 11;
  row.gpu_percent = 2.5;
  row.gpu_memory_mb = 64;
  row.gpu_memory_committed = 80;
  row.gpu_engine = "3D";
  row.gpu_data_source = "D3DKMT";
  row.network_recv_bytes_per_sec = 1000;
  row.network_send_bytes_per_sec = 500;
  row.network_bytes_per_sec = 1500;
  row.network_total_recv_bytes = 123456789012ULL;
  row.network_total_send_bytes = 2;
  row.connections_count = 3;
  row.uptime_seconds = 60;
  row.parent_name = "init";
  row.state = "SAFE";
  return row;
}

std::vector<hardware::ProcessInfo> Rows(std::uint32_t count) {
  std::vector<hardware::ProcessInfo> rows;
  // Pids run from 1 to count, so Rows(0) is empty.
  for (std::uint32_t pid = 1; pid <= count; ++pid) rows.push_back(Row(pid));
  return rows;
}

// Everything the peer of a socket pair has received so far.
std::string Drain(int fd) {
  std::string text;
  char buffer[65536];
  for (;;) {
    // MSG_DONTWAIT makes recv return -1 at once when nothing is pending; the loop also ends on 0,
    // which means the peer closed.
    const ssize_t got = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (got <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

int Occurrences(const std::string& text, const std::string& part) {
  int count = 0;
  // The search restarts one byte after each match, so overlapping matches count: "aa" occurs twice
  // in "aaa".
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

class SseBroadcasterTest : public testing::ServiceTest {
 protected:
  // After the opening bytes, SetUp polls for up to 5 s until the server lists the stream client,
  // so the first broadcast has a registered client to reach.
  void SetUp() override {
    testing::ServiceTest::SetUp();
    http.Start();
    stream = std::make_unique<TestConnection>(http.port());
    stream->Send(kestrune::testing::MakeRequest(http.port(), "GET", "/api/stream"));
    stream->ReadUntil(kOpening);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (http.server().StreamClientCountForTest() == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(2));
    }
  }

  // A client of the update-event stream on one end of a socket pair; the
  // other end, returned, reads what it is sent.
  platform::UniqueFd AddUpdateClient() {
    int fds[2];
    // fds[0] is handed to the server as the update client, and fds[1] stays with the test for
    // reading.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto updates = std::make_shared<ClientSocket>(platform::UniqueFd(fds[0]));
    EXPECT_TRUE(http.server().AddUpdateEventClient(updates));
    return platform::UniqueFd(fds[1]);
  }

  // The next telemetry event on the stream, parsed.
  Json::Value NextEvent() {
    const std::string message = stream->ReadUntil("\n\n");
    EXPECT_EQ(message.rfind("data: ", 0), 0u) << message;
    // Stripping the 6-byte "data: " and the trailing "\n\n" leaves the JSON: for "data: {}\n\n"
    // (10 bytes), substr(6, 2) is "{}".
    return kestrune::testing::ParseJson(message.substr(6, message.size() - 8));
  }

  HttpServerHarness http;
  std::unique_ptr<TestConnection> stream;  // a client of "/api/stream"
};

// For views with no process list, the event must carry only "sensors" and make no process-list
// call on the fake.
TEST_F(SseBroadcasterTest, ViewsWithoutAProcessListCallNoProcessMethod) {
  HardwareMonitorServiceImpl service(clock_);
  TelemetrySnapshot snapshot;
  snapshot.mutable_cpu()->set_utilization_percent(12);
  for (const std::string view : {"dashboard", "disk", "motherboard"}) {
    SCOPED_TRACE(view);
    service.SetActiveView(view);
    const int before = Fake().Calls(Op::GetTopProcesses) + Fake().Calls(Op::GetTopNetworkProcesses);
    kestrune::utils::SSEBroadcaster::BroadcastUpdate(&http.server(), snapshot, &service);
    const Json::Value event = NextEvent();
    EXPECT_EQ(event.getMemberNames(), std::vector<std::string>{"sensors"});
    EXPECT_EQ(Fake().Calls(Op::GetTopProcesses) + Fake().Calls(Op::GetTopNetworkProcesses), before);
  }
}

// Each view has 100 rows, but the expected counts are 80, 40, 40 and 10, so every view caps its
// list at its own length.
TEST_F(SseBroadcasterTest, ProcessViewsAddTheirListWithEveryField) {
  Fake().Update([](FakeHardwareMonitor::Scenario& s) {
    s.cpu_view = Rows(100);
    s.gpu_view = Rows(100);
    s.memory_view = Rows(100);
    s.network_view = Rows(100);
  });
  HardwareMonitorServiceImpl service(clock_);
  const struct {
    std::string view;
    std::string member;
    unsigned rows;
  } cases[] = {
      {"cpu", "cpuProcesses", 80},
      {"gpu", "gpuProcesses", 40},
      {"memory", "memoryProcesses", 40},
      {"network", "networkProcesses", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.view);
    service.SetActiveView(c.view);
    kestrune::utils::SSEBroadcaster::BroadcastUpdate(&http.server(), TelemetrySnapshot(), &service);
    const Json::Value event = NextEvent();
    // jsoncpp returns member names sorted, and each process member sorts before "sensors".
    EXPECT_EQ(event.getMemberNames(), (std::vector<std::string>{c.member, "sensors"}));
    const Json::Value& list = event[c.member]["processes"];
    ASSERT_EQ(list.size(), c.rows);
    // 22 members per row: each field set in Row appears in the JSON.
    EXPECT_EQ(list[0].getMemberNames().size(), 22u);
    EXPECT_TRUE(list[0]["memoryMb"].isString());
    EXPECT_TRUE(list[0]["networkTotalRecvBytes"].isString());
    EXPECT_TRUE(event[c.member]["timestampMs"].isString());
  }
}

TEST_F(SseBroadcasterTest, TheFetchIsLoggedWithItsCount) {
  Fake().Update([](FakeHardwareMonitor::Scenario& s) { s.cpu_view = Rows(4); });
  HardwareMonitorServiceImpl service(clock_);
  service.SetActiveView("cpu");
  kestrune::utils::SSEBroadcaster::BroadcastUpdate(&http.server(), TelemetrySnapshot(), &service);
  EXPECT_EQ(NextEvent()["cpuProcesses"]["processes"].size(), 4u);
  // The log gives the count of rows fetched, here 4.
  EXPECT_EQ(logs_.Count("[SSE] Fetched 4 CPU processes"), 1);

  service.SetActiveView("network");  // an empty view still sends its member
  kestrune::utils::SSEBroadcaster::BroadcastUpdate(&http.server(), TelemetrySnapshot(), &service);
  const Json::Value event = NextEvent();
  EXPECT_EQ(event["networkProcesses"]["processes"].size(), 0u);
  EXPECT_EQ(event["networkProcesses"]["timestampMs"].asString() != "", true);
  EXPECT_EQ(logs_.Count("[SSE] Fetched 0 Network processes"), 1);
}

// The builder hook throws on every call, so this broadcast logs the error and sends nothing.
TEST_F(SseBroadcasterTest, AFailingBuilderSkipsOneCycleOnly) {
  HardwareMonitorServiceImpl service(clock_);
  kestrune::utils::SSEBroadcaster::SetSensorBuilderForTest(
      [](std::int32_t, const TelemetrySnapshot&) -> std::string {
        throw std::runtime_error("out of memory");
      });
  kestrune::utils::SSEBroadcaster::BroadcastUpdate(&http.server(), TelemetrySnapshot(), &service);
  EXPECT_EQ(logs_.Count("[SSE] Failed to broadcast update: out of memory"), 1);

  // nullptr restores the normal builder for the second broadcast.
  kestrune::utils::SSEBroadcaster::SetSensorBuilderForTest(nullptr);
  kestrune::utils::SSEBroadcaster::BroadcastUpdate(&http.server(), TelemetrySnapshot(), &service);
  // The first message on the stream is the second cycle's.
  EXPECT_TRUE(NextEvent().isMember("sensors"));
  // The failure did not drop the stream client.
  EXPECT_EQ(http.server().StreamClientCountForTest(), 1u);
}

// With a null server or a null service, no process list is fetched. The marker sent afterwards is
// the first message read, so neither call put anything on the stream.
TEST_F(SseBroadcasterTest, NothingIsBuiltWithoutAServerOrAService) {
  HardwareMonitorServiceImpl service(clock_);
  service.SetActiveView("cpu");
  kestrune::utils::SSEBroadcaster::BroadcastUpdate(nullptr, TelemetrySnapshot(), &service);
  kestrune::utils::SSEBroadcaster::BroadcastUpdate(&http.server(), TelemetrySnapshot(), nullptr);
  EXPECT_EQ(Fake().Calls(Op::GetTopProcesses), 0);
  http.server().SendSseData("{\"marker\":1}");
  EXPECT_EQ(stream->ReadUntil("\n\n"), "data: {\"marker\":1}\n\n");
}

// The first cycle sends an alerts event to the update clients; later ones send it only once 5 s
// have passed since the last one.
TEST_F(SseBroadcasterTest, TheCollectorSendsTelemetryEachCycleAndAlertsEveryFiveSeconds) {
  testing::UsePollSettings(1000, 600000);
  const platform::UniqueFd peer = AddUpdateClient();

  HardwareMonitorServiceImpl service(clock_);
  service.SetHttpServer(&http.server());
  CycleDriver cycles(clock_);
  ASSERT_TRUE(service.Initialize());
  cycles.AwaitSleep();
  EXPECT_TRUE(NextEvent()["sensors"].isMember("cpu"));
  // The first cycle's events, the engine summary after the alerts.
  EXPECT_EQ(Drain(peer.get()).rfind("event: alerts\ndata: {\"alerts\":[", 0), 0u);
  char buffer[4096] = {};

  // Each dashboard cycle is 2450 ms: the second and third cycles (2.45 s
  // and 4.9 s after the first) come without an alerts event, the fourth
  // (7.35 s) with one.
  for (int cycle = 2; cycle <= 3; ++cycle) {
    cycles.Wake();
    cycles.AwaitSleep();
    EXPECT_TRUE(NextEvent().isMember("sensors"));
    // With MSG_DONTWAIT, a result below zero means nothing was sent to the update client in this
    // cycle.
    EXPECT_LT(::recv(peer.get(), buffer, sizeof(buffer), MSG_DONTWAIT), 0) << "cycle " << cycle;
  }
  cycles.Wake();
  cycles.AwaitSleep();
  EXPECT_TRUE(NextEvent().isMember("sensors"));
  // The fourth cycle, 7.35 s after the first, is past 5 s, so data has arrived.
  EXPECT_GT(::recv(peer.get(), buffer, sizeof(buffer), MSG_DONTWAIT), 0);
  service.Shutdown();
}

TEST_F(SseBroadcasterTest, TheEngineSummaryGoesToUpdateClientsEveryFiveSeconds) {
  testing::UsePollSettings(1000, 600000);
  const platform::UniqueFd peer = AddUpdateClient();

  HardwareMonitorServiceImpl service(clock_);
  service.SetHttpServer(&http.server());
  CycleDriver cycles(clock_);
  ASSERT_TRUE(service.Initialize());
  cycles.AwaitSleep();
  std::string received = Drain(peer.get());
  // Exactly one summary is sent in the first cycle.
  ASSERT_EQ(Occurrences(received, "event: che-summary\ndata: {\"status\":{\"phase\":"), 1)
      << received;
  // The event's text is the service's summary, a valid document.
  const std::size_t data = received.find("event: che-summary\ndata: ") + 25;
  const Json::Value summary =
      kestrune::testing::ParseJson(received.substr(data, received.find("\n\n", data) - data));
  EXPECT_EQ(summary["decisionRecords"]["pipelineEnabled"], true);
  EXPECT_EQ(summary.size(), 7u);

  // Dashboard cycles are 2450 ms apart: of cycles 2 to 7 (2.45 s to
  // 14.7 s after the first), the fourth and the seventh are 5 s or more
  // after the summary before them.
  const bool sends[] = {false, false, true, false, false, true};
  for (int cycle = 2; cycle <= 7; ++cycle) {
    cycles.Wake();
    cycles.AwaitSleep();
    received = Drain(peer.get());
    // Trace: the summary at cycle 1 is t=0; cycle 4 at 7.35 s sends; cycles 5 and 6 are 2.45 s and
    // 4.9 s after it; cycle 7 at 14.7 s, 7.35 s after it, sends.
    EXPECT_EQ(Occurrences(received, "event: che-summary\n"), sends[cycle - 2] ? 1 : 0)
        << "cycle " << cycle;
  }
  service.Shutdown();

  // The live stream saw telemetry only.
  http.server().SendSseData("{\"marker\":1}");
  const std::string streamed = stream->ReadUntil("{\"marker\":1}");
  EXPECT_EQ(streamed.find("che-summary"), std::string::npos);
  EXPECT_EQ(streamed.find("decisionRecords"), std::string::npos);
  EXPECT_GE(Occurrences(streamed, "\"sensors\":"), 7);
}

// A raised decision reaches the update clients in the next alerts event,
// its explanation's Greek bytes intact.
TEST_F(SseBroadcasterTest, ARaisedDecisionIsInTheNextAlertsEvent) {
  testing::UsePollSettings(1000, 600000);
  kestrune::testing::TempDir dir("kestrune-alerts-event");
  auto& db = Kestrune::Database::DbOperationsHandler::GetInstance();
  ASSERT_TRUE(db.Initialize((dir.path() / "kestrune.db").string()).success);
  ASSERT_TRUE(Kestrune::Database::DatabaseSchema::CreateAllTables());
  // Its destructor shuts the database down even when an ASSERT ends the test early.
  struct CloseDatabase {
    ~CloseDatabase() { Kestrune::Database::DbOperationsHandler::GetInstance().Shutdown(); }
  } close_database;

  // The decision is tracked before the service starts, so the first cycle's alerts event can
  // already carry it.
  Kestrune::CHE::CheDecisionManager manager(clock_, [] { return std::string("spinner"); },
                                            nullptr);
  manager.Initialize(&db);
  Kestrune::CHE::ProposedEvent event;
  event.component = "CPU";
  event.component_id = "GLOBAL";
  event.metric = "cpu_usage";
  event.units = "%";
  event.value = 97.5;
  event.reference = 85;
  event.confidence = 0.9;
  event.severity = 2;
  event.title = "CPU busy";
  // The timestamp is taken from the fake clock's wall time, the clock the service reads.
  event.timestamp = kestrune::platform::ToWallTicks(clock_.WallNow());
  const std::string id = manager.TrackProposedEvent(event).record_id;
  ASSERT_FALSE(id.empty());

  const platform::UniqueFd peer = AddUpdateClient();
  HardwareMonitorServiceImpl service(clock_);
  service.SetHttpServer(&http.server());
  CycleDriver cycles(clock_);
  ASSERT_TRUE(service.Initialize());
  cycles.AwaitSleep();
  // Read after the first cycle sleep, so the received text holds that cycle's events.
  const std::string received = Drain(peer.get());
  service.Shutdown();
  ASSERT_EQ(received.rfind("event: alerts\ndata: ", 0), 0u) << received;
  // The JSON starts just past "event: alerts\ndata: ", the prefix checked at 759.
  const std::size_t data = std::string("event: alerts\ndata: ").size();
  const Json::Value alerts =
      kestrune::testing::ParseJson(received.substr(data, received.find("\n\n", data) - data));
  ASSERT_EQ(alerts["alerts"].size(), 1u) << received;
  const Json::Value& alert = alerts["alerts"][0];
  EXPECT_EQ(alert["id"].asString(), id);
  // The test expects severity 2 to appear as "critical".
  EXPECT_EQ(alert["severity"].asString(), "critical");
  // "Αποτέλεσμα: " opens the Greek effect line.
  EXPECT_NE(alert["message"].asString().find("\xce\x91\xcf\x80\xce\xbf\xcf\x84\xce\xad\xce\xbb\xce\xb5\xcf\x83\xce\xbc\xce\xb1: "),
            std::string::npos)
      << alert["message"].asString();
}

}  // namespace
}  // namespace kestrune::service
