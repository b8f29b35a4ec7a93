// The live-event streams: openings, replay, fan-out, dead and stalled
// clients, the heartbeat and Stop.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Bridge/browser/http-server/client_socket.h"
#include "tests/Bridge/browser/http-server/http_server_harness.h"

namespace kestrune::testing {
namespace {

using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

// Each stream opens, after the fixed response head, with a reconnect delay for the browser and a
// connected event.
constexpr char kOpening[] = "retry: 3000\n\ndata: {\"type\":\"connected\"}\n\n";

// A stream client whose opening has been read.
TestConnection OpenStream(int port) {
  TestConnection connection(port);
  connection.Send(MakeRequest(port, "GET", "/api/stream"));
  // The head is read byte for byte, and its length is pinned to 156 so that any change in the
  // header text shows up here.
  const std::string head = connection.ReadExactly(sizeof(kEventStreamHead) - 1);
  EXPECT_EQ(head.size(), 156u);
  EXPECT_EQ(head, kEventStreamHead);
  EXPECT_EQ(connection.ReadExactly(sizeof(kOpening) - 1), kOpening);
  return connection;
}

// One end of a socket pair as an update-event client; the test reads the
// other end.
struct PairedClient {
  PairedClient() {
    int fds[2];
    // A connected socket pair gives the server a real descriptor to write to without a TCP
    // connection; the server owns fds[0] through ClientSocket, and the test reads fds[1].
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client =
        std::make_shared<kestrune::service::ClientSocket>(kestrune::platform::UniqueFd(fds[0]));
    peer.reset(fds[1]);
  }
  std::string Read(std::size_t bytes) {
    std::string out(bytes, '\0');
    std::size_t got = 0;
    while (got < bytes) {
      // Loops because recv may return fewer bytes than asked for. A zero or negative return (end
      // of stream or error) ends the loop early, and the result is cut to what arrived.
      const ssize_t n = ::recv(peer.get(), out.data() + got, bytes - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
  }
  std::shared_ptr<kestrune::service::ClientSocket> client;
  kestrune::platform::UniqueFd peer;
};

class LiveEventsTest : public ::testing::Test {
 protected:
  void SetUp() override { harness.Start(); }

  // Polls the server's client count every 2 ms for up to 5 seconds, because a stream client may be
  // registered only after its opening has been read.
  bool WaitForStreamClients(std::size_t count) {
    const auto deadline = Steady::now() + std::chrono::seconds(5);
    while (harness.server().StreamClientCountForTest() != count) {
      if (Steady::now() > deadline) return false;
      std::this_thread::sleep_for(milliseconds(2));
    }
    return true;
  }

  HttpServerHarness harness;
};

TEST_F(LiveEventsTest, AStreamClientGetsItsOpeningTheReplayAndThenEveryMessage) {
  TestConnection first = OpenStream(harness.port());
  ASSERT_TRUE(WaitForStreamClients(1));
  harness.server().SendSseData("{\"n\":1}");
  EXPECT_EQ(first.ReadExactly(15), "data: {\"n\":1}\n\n");

  TestConnection second = OpenStream(harness.port());
  // The second client gets the last telemetry message right after its opening, before any new
  // message is sent.
  EXPECT_EQ(second.ReadExactly(15), "data: {\"n\":1}\n\n");  // the replay
  ASSERT_TRUE(WaitForStreamClients(2));
  // Named events and update broadcasts never reach the telemetry stream.
  harness.server().SendSseEvent("alerts", "{\"alerts\":[]}");
  harness.server().SendSseData("{\"n\":2}");
  harness.server().BroadcastSseData("{\"reload\":true}");
  harness.server().SendSseData("{\"n\":3}");
  // The expected text shows the broadcast reload notice arriving between the telemetry messages,
  // while the named alerts event does not reach this stream.
  const std::string expected = "data: {\"n\":2}\n\ndata: {\"reload\":true}\n\ndata: {\"n\":3}\n\n";
  EXPECT_EQ(first.ReadExactly(expected.size()), expected);
  EXPECT_EQ(second.ReadExactly(expected.size()), expected);

  // A reload notice is not replayed; the last telemetry message is.
  TestConnection third = OpenStream(harness.port());
  EXPECT_EQ(third.ReadExactly(15), "data: {\"n\":3}\n\n");
}

TEST_F(LiveEventsTest, AClientOpenedBeforeTheFirstMessageGetsNoReplay) {
  TestConnection client = OpenStream(harness.port());
  ASSERT_TRUE(WaitForStreamClients(1));
  // No earlier SendSseData means there is nothing to replay, so the first bytes after the opening
  // are the heartbeat.
  harness.server().SendHeartbeat();
  EXPECT_EQ(client.ReadExactly(13), ": heartbeat\n\n");
}

TEST_F(LiveEventsTest, UpdateEventClientsGetEachEventNamedAndUnnamedOnce) {
  PairedClient paired;
  EXPECT_TRUE(harness.server().AddUpdateEventClient(paired.client));
  // Adding the same client twice keeps one entry, so each event is written to it only once.
  EXPECT_TRUE(harness.server().AddUpdateEventClient(paired.client));
  EXPECT_EQ(harness.server().UpdateEventClientCountForTest(), 1u);

  harness.server().SendSseEvent("alerts", "{\"count\":0}");
  harness.server().SendSseData("{\"telemetry\":1}");  // not for this list
  harness.server().SendSseEvent("che-summary", "{}");
  // Each named event reaches an update client twice, once with its event name and once as a plain
  // data line; the SendSseData telemetry is absent.
  const std::string expected =
      "event: alerts\ndata: {\"count\":0}\n\ndata: {\"count\":0}\n\n"
      "event: che-summary\ndata: {}\n\ndata: {}\n\n";
  EXPECT_EQ(paired.Read(expected.size()), expected);
}

TEST_F(LiveEventsTest, AResetClientIsDroppedAtTheNextWrite) {
  TestConnection keeper = OpenStream(harness.port());
  TestConnection leaver = OpenStream(harness.port());
  ASSERT_TRUE(WaitForStreamClients(2));
  leaver.Reset();
  // The first write after the reset may still be accepted by the kernel;
  // the reset is reported by the write after it at the latest.
  for (int i = 0; i < 20 && harness.server().StreamClientCountForTest() == 2; ++i) {
    harness.server().SendSseData("{\"i\":" + std::to_string(i) + "}");
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(harness.server().StreamClientCountForTest(), 1u);
  harness.server().SendSseData("{\"last\":1}");
  // The surviving client still receives messages after the other one was dropped.
  EXPECT_NE(keeper.ReadUntil("{\"last\":1}").find("{\"last\":1}"), std::string::npos);
}

TEST_F(LiveEventsTest, AStalledClientCostsOneDeadlineAndIsDropped) {
  TestConnection stalled = OpenStream(harness.port());
  // A 4 KiB receive buffer and no reads make this client stall quickly.
  stalled.SetReceiveBuffer(4096);
  TestConnection reader = OpenStream(harness.port());
  ASSERT_TRUE(WaitForStreamClients(2));

  std::atomic<bool> reading{true};
  std::atomic<std::size_t> received{0};
  // The second client is drained continuously, so only the stalled one backs up.
  std::thread reader_thread([&] {
    while (reading.load()) {
      const std::string piece = reader.ReadExactly(64 * 1024, milliseconds(100));
      received.fetch_add(piece.size());
    }
  });

  // Large messages fill the kernel's buffers (a few MiB on loopback) soon.
  const std::string payload = "{\"pad\":\"" + std::string(1024 * 1024, 'x') + "\"}";
  // Each send may block on the stalled client for at most the stream write time-out, plus 700 ms
  // of slack.
  const auto limit = ShortLimits().stream_write_timeout + milliseconds(700);
  int sends = 0;
  // Sending stops once the stalled client is dropped, or after 32 tries.
  for (; sends < 32 && harness.server().StreamClientCountForTest() == 2; ++sends) {
    const auto start = Steady::now();
    harness.server().SendSseData(payload);
    EXPECT_LT(Steady::now() - start, limit) << "send " << sends;
  }
  EXPECT_EQ(harness.server().StreamClientCountForTest(), 1u);
  const std::size_t before = received.load();
  harness.server().SendSseData("{\"after\":1}");
  const auto deadline = Steady::now() + std::chrono::seconds(5);
  // Each data message on the wire is the payload plus 8 framing bytes: "data: " and the closing
  // blank line.
  const std::size_t sent = static_cast<std::size_t>(sends) * (payload.size() + 8);
  while (received.load() < sent && Steady::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  reading.store(false);
  reader_thread.join();
  EXPECT_GT(received.load(), before);
  // The reader must have received every message sent, so dropping the stalled client cost the
  // other client nothing.
  EXPECT_GE(received.load(), sent);
}

TEST_F(LiveEventsTest, TheThirtyThirdClientIsTurnedAway) {
  std::vector<TestConnection> clients;
  // 32 open streams reach the limit, so the next stream request is refused with 503.
  for (int i = 0; i < 32; ++i) clients.push_back(OpenStream(harness.port()));
  ASSERT_TRUE(WaitForStreamClients(32));
  const HttpAnswer refused = harness.Get("/api/stream");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "{\"error\":\"Server busy\"}");

  clients.back().Close();
  clients.pop_back();
  harness.server().SendHeartbeat();  // notices the closed one
  // A second heartbeat is sent because, as in the reset test, the first write after a close may
  // still succeed.
  harness.server().SendHeartbeat();
  ASSERT_TRUE(WaitForStreamClients(31));
  // With one slot free, a new stream opens again.
  clients.push_back(OpenStream(harness.port()));
}

TEST_F(LiveEventsTest, TheHeartbeatReachesBothListsEveryThirtySeconds) {
  TestConnection stream = OpenStream(harness.port());
  PairedClient updates;
  ASSERT_TRUE(harness.server().AddUpdateEventClient(updates.client));
  ASSERT_TRUE(WaitForStreamClients(1));

  for (int round = 0; round < 2; ++round) {
    // Waits until the heartbeat loop is sleeping on the test clock before moving time.
    ASSERT_TRUE(harness.clock.WaitForSleepers(1));
    // The 30 seconds pass in two steps with a pause between, so the heartbeat is checked only
    // after the full interval, and each round begins a new wait.
    harness.clock.Advance(std::chrono::seconds(29));
    std::this_thread::sleep_for(milliseconds(30));
    harness.clock.Advance(std::chrono::seconds(1));
    EXPECT_EQ(stream.ReadExactly(13), ": heartbeat\n\n");
    // The same heartbeat reaches the update client as well.
    EXPECT_EQ(updates.Read(13), ": heartbeat\n\n");
  }
}

TEST_F(LiveEventsTest, StopClosesEveryClientAndLaterSendsDoNothing) {
  TestConnection stream = OpenStream(harness.port());
  PairedClient updates;
  ASSERT_TRUE(harness.server().AddUpdateEventClient(updates.client));
  ASSERT_TRUE(WaitForStreamClients(1));
  harness.server().SendSseData("{\"n\":1}");
  EXPECT_EQ(stream.ReadExactly(15), "data: {\"n\":1}\n\n");

  // Stop empties both client lists before it returns, as the counts checked right after show.
  harness.server().Stop();
  EXPECT_EQ(harness.server().StreamClientCountForTest(), 0u);
  EXPECT_EQ(harness.server().UpdateEventClientCountForTest(), 0u);
  EXPECT_TRUE(stream.WaitForClose(milliseconds(1000)));
  // Reading one byte returns nothing because the server shut down its end of the pair.
  EXPECT_EQ(updates.Read(1), "");  // shut down: end of stream
  harness.server().SendSseData("{\"n\":2}");
  harness.server().SendSseEvent("alerts", "{}");
  // After Stop, new update clients are refused, and sends to the emptied lists write nothing.
  EXPECT_FALSE(harness.server().AddUpdateEventClient(updates.client));
  EXPECT_EQ(harness.server().StreamClientCountForTest(), 0u);
}

}  // namespace
}  // namespace kestrune::testing
