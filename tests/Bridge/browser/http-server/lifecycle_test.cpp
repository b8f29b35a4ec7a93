// Start, Stop, the handler pool, its queue bound and idle connections.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/Bridge/browser/http-server/http_server_harness.h"
#include "tests/support/capture_log_sink.h"
#include "tests/support/eventually.h"

namespace kestrune::testing {
namespace {

using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

// Counts this process's threads by listing /proc/self/task, which on Linux holds one entry per
// thread. The tests compare counts before and after to show that no thread is started per request
// and that every started thread is joined.
std::size_t ThreadCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// Limits with a pool of `threads` handler threads.
kestrune::service::HttpServerLimits PoolOf(std::size_t threads) {
  // Starts from the harness's short time-outs and changes only the pool size.
  kestrune::service::HttpServerLimits limits = ShortLimits();
  limits.handler_threads = threads;
  return limits;
}

// Opens a connection and sends a whole GET, without waiting for the answer.
TestConnection SendGet(int port, std::string_view target) {
  // The connection is returned by move, so the socket stays open and the request keeps its place
  // in the server while the test goes on.
  TestConnection connection(port);
  EXPECT_TRUE(connection.Send(MakeRequest(port, "GET", target)));
  return connection;
}

class LifecycleTest : public ::testing::Test {
 protected:
  // The bridge is attached before any Start so that routes calling it have a target.
  void SetUp() override { harness.server().SetGrpcBridge(&harness.bridge); }
  HttpServerHarness harness;
};

// A server whose handler pool has two threads.
class HandlerPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { harness.server().SetGrpcBridge(&harness.bridge); }
  // A test that stopped at a failed assertion may leave the bridge blocked;
  // the server's stop would then wait for its handlers for ever.
  void TearDown() override { harness.bridge.Release(); }
  // Two handlers keep the counts small: with the bridge blocked, two requests sit in handlers and
  // the rest wait in the queue.
  HttpServerHarness harness{PoolOf(2)};
};

// The processor count is clamped to the range 2 to 16, and a zero or negative count gets the
// minimum of 2.
TEST(HandlerThreadsTest, OnePerOnlineProcessorWithinTheBounds) {
  const struct {
    int online;
    std::size_t threads;
  } cases[] = {{-1, 2}, {0, 2}, {1, 2}, {2, 2}, {3, 3}, {8, 8}, {16, 16}, {17, 16}, {256, 16}};
  for (const auto& c : cases) {
    EXPECT_EQ(kestrune::service::HandlerThreadsFor(c.online), c.threads) << c.online;
  }
}

TEST_F(LifecycleTest, TheDefaultPoolIsSizedFromTheProcessors) {
  harness.Start();
  const std::size_t threads = harness.server().HandlerThreadsForTest();
  EXPECT_GE(threads, kestrune::service::kMinHandlerThreads);
  EXPECT_LE(threads, kestrune::service::kMaxHandlerThreads);
  // After Stop the pool is empty, so the reported size must fall to 0.
  harness.server().Stop();
  EXPECT_EQ(harness.server().HandlerThreadsForTest(), 0u);
}

TEST_F(HandlerPoolTest, MoreRequestsThanThreadsWaitTheirTurnAndStartNoThread) {
  std::thread([] {}).join();  // see StopEndsEveryConnectionAndJoinsEveryThread
  harness.Start();
  ASSERT_EQ(harness.server().HandlerThreadsForTest(), 2u);
  // Taken after Start, so the pool and accept threads are already counted; a thread started for
  // any queued request would raise this number.
  const std::size_t threads_serving = ThreadCount();

  harness.bridge.Block();
  std::vector<TestConnection> clients;
  // With the bridge blocked, two requests hold both handlers inside GetSensors and the other four
  // wait in the queue, as the condition below requires.
  for (int i = 0; i < 6; ++i) clients.push_back(SendGet(harness.port(), "/api/sensors"));
  ASSERT_TRUE(Eventually([this] {
    return harness.bridge.Waiting() == 2 && harness.server().WaitingRequestsForTest() == 4;
  }));
  EXPECT_EQ(ThreadCount(), threads_serving);

  harness.bridge.Release();
  for (auto& client : clients) {
    const HttpAnswer answer = ParseAnswer(client.ReadAll());
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "{\"from\":\"GetSensors\"}");
  }
  // Fifty more requests after the burst check that served requests leave no threads behind either.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(harness.Get("/health").status, 200);
  EXPECT_EQ(ThreadCount(), threads_serving);
  EXPECT_EQ(harness.bridge.CallCount("GetSensors"), 6);
}

TEST_F(HandlerPoolTest, WithSixtyFourWaitingTheNextIsServerBusyAtOnce) {
  harness.Start();
  harness.bridge.Block();
  // The handlers take their requests first: while they have not, the queue
  // holds those two as well and would refuse two of the 64.
  std::vector<TestConnection> held;
  for (int i = 0; i < 2; ++i) held.push_back(SendGet(harness.port(), "/api/sensors"));
  ASSERT_TRUE(Eventually([this] { return harness.bridge.Waiting() == 2; }));
  // These 64 fill the queue exactly to its bound while both handlers stay blocked.
  for (int i = 0; i < 64; ++i) held.push_back(SendGet(harness.port(), "/api/sensors"));
  ASSERT_TRUE(Eventually([this] { return harness.server().WaitingRequestsForTest() == 64; }))
      << harness.server().WaitingRequestsForTest() << " waiting";

  // The accept thread answers it while every handler is stuck.
  for (const char* target : {"/api/sensors", "/health"}) {
    const auto start = Steady::now();
    const HttpAnswer busy = harness.Get(target);
    // Under one second shows the 503 comes straight from the accept thread and not after a handler
    // frees up; /health is refused too, so the bound applies before routing.
    EXPECT_LT(Steady::now() - start, milliseconds(1000)) << target;
    EXPECT_EQ(busy.status, 503) << target;
    EXPECT_EQ(busy.body, "{\"error\":\"Server busy\"}");
  }
  // Refused requests are not added to the queue.
  EXPECT_EQ(harness.server().WaitingRequestsForTest(), 64u);

  harness.bridge.Release();
  for (auto& client : held) EXPECT_EQ(ParseAnswer(client.ReadAll()).status, 200);
  EXPECT_EQ(harness.Get("/api/sensors").status, 200);
  // Two requests held in handlers, 64 queued and one after the release make 67 calls; the two
  // refused requests add none.
  EXPECT_EQ(harness.bridge.CallCount("GetSensors"), 2 + 64 + 1);
}

TEST_F(HandlerPoolTest, StopClosesTheQueuedRequestsUnansweredAndJoinsThePool) {
  // Starts and joins a thread first, as in StopEndsEveryConnectionAndJoinsEveryThread, so a
  // sanitizer's helper thread is already in the baseline.
  std::thread([] {}).join();
  const std::size_t threads_before = ThreadCount();
  harness.Start();
  harness.bridge.Block();
  std::vector<TestConnection> running;
  for (int i = 0; i < 2; ++i) running.push_back(SendGet(harness.port(), "/api/sensors"));
  ASSERT_TRUE(Eventually([this] { return harness.bridge.Waiting() == 2; }));
  std::vector<TestConnection> queued;
  for (int i = 0; i < 5; ++i) queued.push_back(SendGet(harness.port(), "/api/inventory"));
  ASSERT_TRUE(Eventually([this] { return harness.server().WaitingRequestsForTest() == 5; }));

  // Stop runs on its own thread because it waits for the two blocked handlers, and the test must
  // stay free to check the queued clients and then release the bridge.
  std::thread stopper([this] { harness.server().Stop(); });
  // The queued connections end at once, without reaching a route.
  for (auto& client : queued) {
    EXPECT_TRUE(client.WaitForClose(milliseconds(2000)));
    // Empty reads show the queued requests were closed without an answer.
    EXPECT_EQ(client.ReadAll(milliseconds(10)), "");
  }
  harness.bridge.Release();
  stopper.join();
  for (auto& client : running) EXPECT_TRUE(client.WaitForClose(milliseconds(2000)));
  // No queued /api/inventory request reached its route.
  EXPECT_EQ(harness.bridge.CallCount("GetInventory"), 0);
  EXPECT_EQ(harness.server().RunningHandlersForTest(), 0u);
  // Every pool and accept thread is joined, so the count returns to its value before Start.
  EXPECT_EQ(ThreadCount(), threads_before);
}

TEST_F(HandlerPoolTest, ManyClientsAtOnceWhileTheServerStops) {
  harness.Start();
  std::atomic<bool> stopping{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 6; ++c) {
    // Each client starts at a different target and cycles through three routes, so the routes
    // overlap in the pool.
    clients.emplace_back([&, c] {
      const char* targets[] = {"/api/sensors", "/health", "/api/processes/cpu?limit=5"};
      for (int i = c; !stopping.load(); ++i) {
        const HttpAnswer answer = harness.Get(targets[i % 3]);
        // A request cut by the stop is fine; any other must succeed.
        if (!stopping.load()) {
          EXPECT_EQ(answer.status, 200) << targets[i % 3];
          answered.fetch_add(1);
        }
      }
    });
  }
  // Waits, for up to 20 seconds, until at least 120 requests have been answered, so that Stop
  // lands under steady load.
  ASSERT_TRUE(Eventually([&] { return answered.load() >= 120; }, milliseconds(20000)));
  stopping.store(true);
  // Stop runs while the six clients are still sending; stopping is set first, so their loops end
  // and requests cut by the stop go unchecked.
  harness.server().Stop();
  for (auto& client : clients) client.join();
  EXPECT_FALSE(harness.server().IsRunning());
  EXPECT_EQ(harness.server().RunningHandlersForTest(), 0u);
}

TEST_F(LifecycleTest, IdleConnectionsHoldNoHandlerAndAreDroppedAtTheDeadline) {
  harness.Start();
  std::vector<TestConnection> idle;
  for (int i = 0; i < 300; ++i) {
    // Each connection only connects and never sends anything.
    idle.emplace_back(harness.port());
    ASSERT_TRUE(idle.back().connected());
  }
  for (int i = 0; i < 5; ++i) {
    const auto start = Steady::now();
    // The 300 silent connections must not occupy handlers, so a request is still answered within a
    // second.
    EXPECT_EQ(harness.Get("/health").status, 200);
    EXPECT_LT(Steady::now() - start, milliseconds(1000));
  }
  // A connection that never sends is closed without an answer.
  EXPECT_TRUE(idle.front().WaitForClose(ShortLimits().request_timeout + milliseconds(2000)));
  EXPECT_EQ(idle.front().ReadAll(milliseconds(10)), "");
  // Closing all the remaining idle connections must leave the server answering normally.
  idle.clear();
  EXPECT_EQ(harness.Get("/health").status, 200);
}

TEST_F(LifecycleTest, StopEndsEveryConnectionAndJoinsEveryThread) {
  // One thread made and joined first: a sanitizer may start a helper thread
  // of its own with the process's first one.
  std::thread([] {}).join();
  const std::size_t threads_before = ThreadCount();
  harness.Start();
  harness.bridge.Block();
  std::vector<std::future<HttpAnswer>> held;
  for (int i = 0; i < 3; ++i) {
    // The three blocked GETs run on std::async threads because harness.Get waits for the whole
    // answer.
    held.push_back(std::async(std::launch::async, [this] { return harness.Get("/api/sensors"); }));
  }
  TestConnection stream(harness.port());
  stream.Send(MakeRequest(harness.port(), "GET", "/api/stream"));
  // Reading up to the connected event shows the stream is open before Stop.
  stream.ReadUntil("\"connected\"}\n\n");
  TestConnection idle(harness.port());
  ASSERT_TRUE(Eventually([this] { return harness.bridge.Waiting() == 3; }));
  ASSERT_TRUE(harness.clock.WaitForSleepers(1));  // the heartbeat waits

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    harness.server().Stop();
    stopped.store(true);
  });
  // After 200 ms, Stop must still be waiting for the three handlers blocked in the bridge.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_FALSE(stopped.load());  // the handlers are still running
  const auto released = Steady::now();
  harness.bridge.Release();
  stopper.join();
  // Once the bridge is released, Stop finishes within a second, so it does not sit out any long
  // time-out.
  EXPECT_LT(Steady::now() - released, milliseconds(1000));

  for (auto& answer : held) answer.get();  // answered or cut; either way ended
  EXPECT_TRUE(stream.WaitForClose(milliseconds(500)));
  EXPECT_TRUE(idle.WaitForClose(milliseconds(500)));
  // The callers' own threads (std::async) may take a moment to end.
  EXPECT_TRUE(Eventually([&] { return ThreadCount() == threads_before; }, milliseconds(1000)))
      << ThreadCount() << " threads, " << threads_before << " before";
  // The listening socket is closed, so a new connection fails.
  EXPECT_FALSE(TestConnection(harness.port()).connected());
}

TEST_F(LifecycleTest, StopTwiceOrWithoutStartDoesNothing) {
  // Stop before any Start must do nothing harmful.
  harness.server().Stop();
  harness.Start();
  EXPECT_EQ(harness.Get("/health").status, 200);
  harness.server().Stop();
  harness.server().Stop();
  EXPECT_FALSE(harness.server().IsRunning());
}

TEST_F(LifecycleTest, ABusyPortFailsAndTheSameObjectStartsOnAnother) {
  HttpServerHarness other;
  other.Start();
  CaptureLogSink log;
  Logger::Instance().AttachSink(&log);
  // Start on a port already in use fails, and the captured log must hold the bind error with that
  // port number.
  EXPECT_FALSE(harness.server().Start(other.port(), ""));
  Logger::Instance().DetachSink(&log);
  bool logged = false;
  for (const auto& entry : log.Entries()) {
    logged |= entry.level == LogLevel::ERROR &&
              entry.text == "Failed to bind socket to port " + std::to_string(other.port());
  }
  EXPECT_TRUE(logged);
  // The same server object then starts on another port, so a failed Start leaves it usable.
  harness.Start();
  EXPECT_NE(harness.port(), other.port());
  EXPECT_EQ(harness.Get("/health").status, 200);
}

TEST_F(LifecycleTest, AThrowingHandlerAnswersFiveHundredAndTheServerGoesOn) {
  harness.Start();
  // The message of a thrown std::exception becomes the 500 body, while a throw of any other type
  // gets a fixed message.
  harness.bridge.SetThrow("GetInventory", "standard failure");
  const HttpAnswer standard = harness.Get("/api/inventory");
  EXPECT_EQ(standard.status, 500);
  EXPECT_EQ(standard.body, "{\"error\":\"standard failure\"}");

  harness.bridge.SetThrowNonStandard("GetSensors");
  const HttpAnswer other = harness.Get("/api/sensors");
  EXPECT_EQ(other.status, 500);
  EXPECT_EQ(other.body, "{\"error\":\"Internal error\"}");
  EXPECT_EQ(harness.Get("/health").status, 200);
}

TEST_F(LifecycleTest, StopOnAHandlerThreadDoesNotWaitForItself) {
  std::thread([] {}).join();
  const std::size_t threads_before = ThreadCount();
  harness.Start();
  std::promise<void> stopped;
  // The hook runs Stop on a handler thread; if Stop joined that thread it would wait for itself,
  // and the promise would never be set.
  harness.bridge.SetHook("GetSystemStatus", [&] {
    harness.server().Stop();
    stopped.set_value();
  });
  // The answer is not checked, only that the hook's Stop returned.
  harness.Get("/api/system-status");
  EXPECT_EQ(stopped.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(harness.server().IsRunning());
  // The pool thread Stop ran on leaves once its request is done.
  EXPECT_TRUE(Eventually([&] { return ThreadCount() == threads_before; }, milliseconds(2000)))
      << ThreadCount() << " threads, " << threads_before << " before";
  // And the server starts again with a fresh pool.
  harness.bridge.SetHook("GetSystemStatus", [] {});
  // Starting again after a stop from inside a handler builds a new pool, which the request below
  // exercises.
  harness.Start();
  EXPECT_EQ(harness.Get("/api/system-status").status, 200);
}

TEST_F(LifecycleTest, TheStopRouteStopsTheServerAndEveryThreadEnds) {
  std::thread([] {}).join();
  const std::size_t threads_before = ThreadCount();
  // The stop route only triggers this action, so here the action runs the real Stop.
  harness.server().SetStopAction([this] { harness.server().Stop(); });
  harness.Start();
  EXPECT_EQ(harness.Get("/health").status, 200);
  // 202 means the route answers before the stop is complete; the Eventually below waits for that.
  EXPECT_EQ(harness.Send("POST", "/api/service/stop").status, 202);
  EXPECT_TRUE(Eventually([this] { return !harness.server().IsRunning(); }));
  EXPECT_TRUE(Eventually([&] { return ThreadCount() == threads_before; }, milliseconds(2000)))
      << ThreadCount() << " threads, " << threads_before << " before";
  EXPECT_FALSE(TestConnection(harness.port()).connected());
}

TEST_F(LifecycleTest, UpdateListenerLivesFromStartToStop) {
  // Start registers the update listener and Stop removes it, so none exists before Start or after
  // Stop.
  EXPECT_EQ(harness.updates.ListenerCountForTest(), 0u);
  harness.Start();
  EXPECT_EQ(harness.updates.ListenerCountForTest(), 1u);
  harness.server().Stop();
  EXPECT_EQ(harness.updates.ListenerCountForTest(), 0u);
}

}  // namespace
}  // namespace kestrune::testing
