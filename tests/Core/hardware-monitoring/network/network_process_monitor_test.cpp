/*
 * Tests the socket-owner table and the per-process network monitor against a copied fake host
 * tree, a fake clock and scripted process tables. The table tests check how socket inodes are
 * parsed from the proc net tables, how inodes are mapped to the processes holding them, and how
 * descriptor walks are limited by the injected clock. The monitor tests either call
 * CountTcpIpEvent, OnTcpIpEvent and RatePass directly, or run the monitor's threads through Start,
 * and then read the results with GetProcessStats. Totals and rates only appear after a rate pass.
 * The event session that samples socket byte counters starts only when both the settings and the
 * elevation probe report elevation.
 */
#include "Core/hardware-monitoring/network/network_process_monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Core/platform/process/linux_process_source.h"
#include "Core/platform/net/socket_owner_table.h"
#include "Core/platform/base/text_fields.h"
#include "Core/shared-utils/logger.h"
#include "tests/Core/hardware-monitoring/network/fake_sock_diag_source.h"
#include "tests/Core/hardware-monitoring/process-monitoring/fake_process_source.h"
#include "tests/fakes/host_tree_copy.h"
#include "tests/support/capture_log_sink.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_elevation_probe.h"
#include "tests/support/temp_dir.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;
using hardware::NetworkProcessMonitor;
using hardware::NetworkProcessStats;

TEST(SocketOwnerTableTest, ReadsTheInodeColumnOfEveryWellFormedRow) {
  const auto inodes = platform::ParseSocketInodes(
      ReadFile(FixturePath("host/sockets/proc/net/tcp")));
  // TIME_WAIT (inode 0), a non-numeric inode and a truncated row are left out.
  EXPECT_EQ(inodes, (std::vector<std::uint64_t>{1001, 1002, 1003}));
  // Empty text and a header line with no rows both give no inodes, so callers can handle a table
  // with no sockets the same way as a missing one.
  EXPECT_TRUE(platform::ParseSocketInodes("").empty());
  EXPECT_TRUE(platform::ParseSocketInodes("header only\n").empty());
}

TEST(SocketOwnerTableTest, CountsIpv4EndpointsForEveryHolder) {
  FakeClock clock;
  // HostRoot points the table at the fixture directory in place of the real filesystem root, so
  // /proc paths resolve inside the fixture.
  platform::SocketOwnerTable table(platform::HostRoot(FixturePath("host/sockets")), clock);
  const std::map<std::uint32_t, std::uint32_t> expected = {
      {100, 1},  // a listening socket counts
      {200, 2},  // one TCP and one UDP endpoint
      {300, 1},  // a shared socket counts for both holders
      {301, 1},
      // 400 holds only an IPv6 socket: not an endpoint here
  };
  // The result is keyed by pid and holds one count per IPv4 TCP or UDP socket inode that the
  // process holds; pids with no such inode are absent.
  EXPECT_EQ(table.CountEndpoints(), expected);
}

// Each case counts the inodes returned by the lister in place of the tcp table's inodes, while udp
// is still read from its table. In the first case, 1003 goes to 300 and 301, and 3001 goes to 400;
// 200 keeps only its udp socket. An empty vector still replaces tcp, leaving only 200's udp
// socket. Only nullopt falls back to reading the tcp table.
TEST(SocketOwnerTableTest, TheTcpListerReplacesTheTcpTableUnlessItListsNothing) {
  FakeClock clock;
  const struct {
    const char* name;
    std::optional<std::vector<std::uint64_t>> listed;
    std::map<std::uint32_t, std::uint32_t> expected;
  } cases[] = {
      // The lister's sockets stand for tcp; udp is still read.
      {"listed", std::vector<std::uint64_t>{1003, 3001}, {{200, 1}, {300, 1}, {301, 1}, {400, 1}}},
      {"an empty list", std::vector<std::uint64_t>{}, {{200, 1}}},
      {"nothing listed", std::nullopt, {{100, 1}, {200, 2}, {300, 1}, {301, 1}}},
  };
  for (const auto& c : cases) {
    int calls = 0;
    platform::SocketOwnerTable table(platform::HostRoot(FixturePath("host/sockets")), clock,
                                     [&] {
                                       ++calls;
                                       return c.listed;
                                     });
    EXPECT_EQ(table.CountEndpoints(), c.expected) << c.name;
    // Each CountEndpoints call invokes the lister exactly once.
    EXPECT_EQ(calls, 1) << c.name;
  }
}

// The owner map built by the descriptor walk is reused until a full second of the injected clock
// has passed.
TEST(SocketOwnerTableTest, WalksTheDescriptorsAtMostOnceASecond) {
  HostTreeCopy host("sockets");
  FakeClock clock;
  platform::SocketOwnerTable table(host.Root(), clock);
  // at() throws if pid 100 is missing, so this also asserts that the listener was found on the
  // first walk.
  ASSERT_EQ(table.CountEndpoints().at(100), 1u);

  // A new socket appears; within the second its owner is not looked for.
  host.Write("/proc/net/udp", ReadFile(FixturePath("host/sockets/proc/net/udp")) +
                                  "  513: 00000000:14EA 00000000:0000 07 00000000:00000000 "
                                  "00:00000000 00000000     0        0 2002 2 0 0\n");
  // The socket:[inode] link text is the form that the descriptor walk reads to attribute inode
  // 2002 to pid 100.
  std::filesystem::create_symlink("socket:[2002]", host.Root().Path("/proc/100/fd/9"));
  // The udp row is already visible at this point, but the cached walk has no owner for 2002, so
  // the count stays 1.
  EXPECT_EQ(table.CountEndpoints().at(100), 1u);
  clock.Advance(1s);
  EXPECT_EQ(table.CountEndpoints().at(100), 2u);
}

// An inode that no walk could attribute is remembered as ownerless, so asking about it again does
// not trigger a new walk, even after the second has passed.
TEST(SocketOwnerTableTest, AnInodeNoVisibleProcessHoldsStartsNoFurtherWalks) {
  HostTreeCopy host("sockets");
  FakeClock clock;
  platform::SocketOwnerTable table(host.Root(), clock);
  // 7777 is held by no process this one can see (another PID namespace).
  EXPECT_TRUE(table.OwnersOf({1001, 7777}).contains(1001));
  // WalkCount exposes how many descriptor walks have run; one walk resolved both 1001 and 7777.
  EXPECT_EQ(table.WalkCount(), 1u);
  for (int second = 0; second < 3; ++second) {
    clock.Advance(1s);
    EXPECT_FALSE(table.OwnersOf({1001, 7777}).contains(7777));
  }
  // Three queries over three seconds of fake time reused the first walk because 7777 had already
  // been searched for.
  EXPECT_EQ(table.WalkCount(), 1u);
  // A new inode does start one, which also finds a holder that appeared.
  std::filesystem::create_symlink("socket:[7778]", host.Root().Path("/proc/100/fd/8"));
  // Inode 7778 has not been seen before, so it forces a walk, and that walk picks up the newly
  // created descriptor of pid 100.
  EXPECT_EQ(table.OwnersOf({1001, 7777, 7778}).at(7778), (std::vector<std::uint32_t>{100}));
  EXPECT_EQ(table.WalkCount(), 2u);
  // The endpoint count keeps the sampler's inodes in the cache.
  table.CountEndpoints();
  clock.Advance(1s);
  EXPECT_EQ(table.OwnersOf({7778}).size(), 1u);
  // After CountEndpoints and a further second, the query for 7778 is still answered from the cache
  // without a third walk.
  EXPECT_EQ(table.WalkCount(), 2u);
}

// The monitor over the sockets fixture with a scripted process table whose
// pids and start times match the fixture's.
class NetworkMonitorTest : public ::testing::Test {
 protected:
  NetworkMonitorTest() {
    Add(100, "listener", 5000);
    Add(200, "client", 6000);
    Add(300, "worker", 7000);
    Add(301, "worker", 7001);
    Add(400, "sshd", 8000);
  }

  // The start time is part of the identity of a pid, so replacing a pid's entry with a new start
  // time stands for a new process that reuses the pid.
  void Add(std::uint32_t pid, const std::string& name, std::uint64_t start) {
    FakeProcessSource::Process process;
    process.name = name;
    process.start_time = start;
    process.path = "/usr/bin/" + name;
    processes_.Set(pid, process);
  }

  // Reassigning monitor_ destroys any earlier monitor once the new one is built, so a test can
  // call Create several times. The second setting is the elevation flag.
  NetworkProcessMonitor& Create(std::int32_t poll_ms = 250) {
    monitor_ = std::make_unique<NetworkProcessMonitor>(
        processes_, host_.Root(), clock_, elevation_,
        NetworkProcessMonitor::Settings{poll_ms, true});
    return *monitor_;
  }

  // A monitor whose event session samples `source`.
  NetworkProcessMonitor& CreateWithEvents(std::shared_ptr<FakeSockDiagSource> source,
                                          bool settings_elevated = true) {
    monitor_ = std::make_unique<NetworkProcessMonitor>(
        processes_, host_.Root(), clock_, elevation_,
        NetworkProcessMonitor::Settings{250, settings_elevated},
        [source] { return source; });
    return *monitor_;
  }

  HostTreeCopy host_{"sockets"};
  FakeClock clock_;
  FakeProcessSource processes_;
  FakeElevationProbe elevation_{true};
  std::unique_ptr<NetworkProcessMonitor> monitor_;
};

// Each case sends one event, moves the clock a second so that a rate pass is due, and then checks
// whether an entry exists and what its totals are. Cases run in order against the same monitor, so
// later rows see earlier totals: for example, 301's IPv6 send keeps the 7 bytes it received
// earlier.
TEST_F(NetworkMonitorTest, EventsCountWithinTheirRules) {
  host_.Remove("/proc/net");  // no endpoints: entries come from events only
  Create();
  const struct {
    const char* name;
    std::uint16_t opcode;
    std::uint32_t pid;
    std::uint32_t size;
    bool creates;
    std::uint64_t sent;
    std::uint64_t received;
  } cases[] = {
      {"send of 0 bytes", 10, 200, 0, false, 0, 0},
      {"send of 100,000,000 bytes", 10, 200, 100'000'000, false, 0, 0},
      {"send of 99,999,999 bytes", 10, 200, 99'999'999, true, 99'999'999, 0},
      {"IPv6 receive", 27, 300, 5, true, 0, 5},
      {"IPv4 receive", 11, 301, 7, true, 0, 7},
      {"IPv6 send", 26, 301, 9, true, 9, 7},
      {"process 0", 10, 0, 5, false, 0, 0},
      {"connect", 12, 100, 0, true, 0, 0},
      {"reconnect", 16, 400, 0, true, 0, 0},
      {"opcode 17", 17, 101, 5, false, 0, 0},
      {"opcode 25", 25, 102, 5, false, 0, 0},
      {"opcode 28", 28, 103, 5, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    monitor_->CountTcpIpEvent(c.opcode, c.pid, c.size);
    clock_.Advance(1s);
    monitor_->RatePass();  // totals show after a rate computation
    const NetworkProcessStats stats = monitor_->GetProcessStats(c.pid);
    // GetProcessStats returns a zeroed record when there is no entry, so pid 0 means no entry was
    // created.
    EXPECT_EQ(stats.pid, c.creates ? c.pid : 0u);
    EXPECT_EQ(stats.total_sent, c.sent);
    EXPECT_EQ(stats.total_received, c.received);
  }
  EXPECT_EQ(monitor_->GetProcessStats(100).process_name, "listener");
  // A second connect leaves the entry as it was.
  monitor_->CountTcpIpEvent(12, 300, 0);
  EXPECT_EQ(monitor_->GetProcessStats(300).total_received, 5u);
  // An unknown process: all zeros, empty name.
  const NetworkProcessStats unknown = monitor_->GetProcessStats(4242);
  EXPECT_EQ(unknown.process_name, "");
  EXPECT_EQ(unknown.connection_count, 0u);
  EXPECT_EQ(unknown.last_update, 0);
}

// A rate is bytes counted since the previous computation divided by the elapsed time, and it is
// computed only after at least one second. For example, 1000 bytes over the first 1 s gives
// 1000/s, and then 4000 bytes received over 2 s gives 2000/s. The send rate drops to 0 because
// nothing was sent in that interval.
TEST_F(NetworkMonitorTest, RatesAreRecomputedAtMostOnceASecond) {
  Create(250);
  EXPECT_EQ(monitor_->PollInterval(), 250ms);
  monitor_->CountTcpIpEvent(10, 200, 1000);
  // The first interval of a new entry counts from its creation.
  for (int pass = 0; pass < 3; ++pass) {
    clock_.Advance(250ms);
    monitor_->RatePass();
    EXPECT_EQ(monitor_->GetProcessStats(200).send_rate, 0.0) << pass;  // not due yet
  }
  clock_.Advance(250ms);
  monitor_->RatePass();
  EXPECT_DOUBLE_EQ(monitor_->GetProcessStats(200).send_rate, 1000.0);
  EXPECT_EQ(monitor_->GetProcessStats(200).total_sent, 1000u);

  monitor_->CountTcpIpEvent(11, 200, 4000);
  clock_.Advance(2s);
  monitor_->RatePass();
  const NetworkProcessStats stats = monitor_->GetProcessStats(200);
  EXPECT_DOUBLE_EQ(stats.receive_rate, 2000.0);
  EXPECT_EQ(stats.send_rate, 0.0);
  EXPECT_EQ(stats.total_received, 4000u);
}

// Configured intervals are clamped to the range 100 ms to 60000 ms; for example, 50 becomes 100
// and 600000 becomes 60000.
TEST_F(NetworkMonitorTest, PollIntervalIsClamped) {
  const std::pair<std::int32_t, std::chrono::milliseconds> cases[] = {
      {50, 100ms}, {250, 250ms}, {2000, 2000ms}, {60000, 60000ms}, {600000, 60000ms}};
  for (const auto& [configured, used] : cases) {
    EXPECT_EQ(Create(configured).PollInterval(), used) << configured;
  }
}

TEST_F(NetworkMonitorTest, EndpointCountsFollowTheTablesAndEndedProcessesGo) {
  Create();
  // A rate pass alone fills endpoint counts and names from the tables, without any events.
  monitor_->RatePass();
  EXPECT_EQ(monitor_->GetProcessStats(100).connection_count, 1u);
  EXPECT_EQ(monitor_->GetProcessStats(100).process_name, "listener");
  EXPECT_EQ(monitor_->GetProcessStats(200).connection_count, 2u);
  EXPECT_EQ(monitor_->GetProcessStats(300).connection_count, 1u);
  EXPECT_EQ(monitor_->GetProcessStats(301).connection_count, 1u);
  EXPECT_EQ(monitor_->GetProcessStats(400).pid, 0u);  // IPv6 only: unknown

  // 200 sends, then ends; its pid is taken by a new process.
  monitor_->CountTcpIpEvent(10, 200, 500);
  clock_.Advance(1s);
  monitor_->RatePass();
  EXPECT_EQ(monitor_->GetProcessStats(200).total_sent, 500u);
  // Pid 200 is reused with start time 9000, and its descriptors and its tcp row (inode 1002) and
  // udp rows are removed, so the old owner no longer appears anywhere.
  Add(200, "newcomer", 9000);
  host_.Remove("/proc/200/fd");
  const std::string tcp = ReadFile(host_.Root().Path("/proc/net/tcp"));
  std::string without_client;
  for (const auto line : platform::SplitLines(tcp)) {
    if (line.find(" 1002 ") == std::string_view::npos) without_client += std::string(line) + "\n";
  }
  host_.Write("/proc/net/tcp", without_client);
  host_.Write("/proc/net/udp", "   sl  local_address rem_address   st\n");
  // 301 ends and its socket goes with it.
  processes_.Remove(301);
  host_.Remove("/proc/301");
  clock_.Advance(1s);
  monitor_->RatePass();
  EXPECT_EQ(monitor_->GetProcessStats(301).pid, 0u);
  // Both the ended process and the process whose pid was reused lose their entries on the next
  // pass.
  EXPECT_EQ(monitor_->GetProcessStats(200).pid, 0u);  // the old owner's entry is gone

  // An event for the reused pid builds a fresh entry named after the new process, and none of the
  // old process's 500 sent bytes carry over.
  monitor_->CountTcpIpEvent(11, 200, 3);
  const NetworkProcessStats fresh = monitor_->GetProcessStats(200);
  EXPECT_EQ(fresh.process_name, "newcomer");
  EXPECT_EQ(fresh.total_sent, 0u);
}

// This test uses the real clock and real threads. The loop waits up to 10 s for the first pass,
// and destroying the monitor must stop its rate thread in well under 2 s.
TEST_F(NetworkMonitorTest, TheRateThreadCountsAndEndsPromptly) {
  // Real process reader over the fixture, so the entries survive the pass.
  const platform::LinuxProcessSource processes(host_.Root());
  const platform::Clock& real = platform::SystemClock();
  auto monitor = std::make_unique<NetworkProcessMonitor>(
      processes, host_.Root(), real, elevation_, NetworkProcessMonitor::Settings{100, true});
  EXPECT_TRUE(monitor->Start());
  EXPECT_TRUE(monitor->Start());  // a second call does nothing
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (monitor->GetProcessStats(100).connection_count == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(monitor->GetProcessStats(100).connection_count, 1u);
  EXPECT_EQ(monitor->GetProcessStats(100).process_name, "listener");
  const auto started = std::chrono::steady_clock::now();
  monitor.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

// The sweep credits each socket's counter growth since the previous sweep to every owner of its
// inode. Inode 1002 (pid 200) goes from 100 to 4100 sent and 100 to 2100 received; subtracting
// 1000 retransmitted bytes gives 3000 sent and 2000 received. Inode 3001 (pid 400) counts from its
// zero baseline.
TEST_F(NetworkMonitorTest, AsRootTheSessionFeedsBytesFromTheSocketCounters) {
  auto source = std::make_shared<FakeSockDiagSource>();
  source->SetSockets({TcpSocket(1, 1002, 100, 100), TcpSocket(2, 3001, 0, 0, 0, AF_INET6)});
  CreateWithEvents(source).Start();
  ASSERT_TRUE(monitor_->EventThreadStarted());
  // The first sweep records baseline counters and credits no bytes, so later sweeps count only
  // growth.
  ASSERT_TRUE(Eventually([&] { return source->Dumps() >= 1; }));  // the baseline sweep

  source->SetSockets({TcpSocket(1, 1002, 4100, 2100, /*retrans=*/1000),
                      TcpSocket(2, 3001, 500, 700, 0, AF_INET6),
                      TcpSocket(3, 1003, 50, 60) /* born since, shared by 300 and 301 */});
  // The session sweeps once per second of its clock; the rate thread (at
  // 250 ms) shows the bytes at its next computation due after them. Fake
  // time moves in poll steps until every figure has arrived.
  const auto arrived = [&] {
    return monitor_->GetProcessStats(200).total_received == 2000 &&
           monitor_->GetProcessStats(400).total_received == 700 &&
           monitor_->GetProcessStats(301).total_received == 60;
  };
  for (int step = 0; step < 40 && !arrived(); ++step) {
    // Waiting until both the session thread and the rate thread sleep on the fake clock ensures
    // that each Advance wakes them both at a known point.
    ASSERT_TRUE(clock_.WaitForSleepers(2));
    clock_.Advance(250ms);
    Eventually([&] { return arrived(); }, 20ms);
  }
  ASSERT_TRUE(arrived());
  const NetworkProcessStats client = monitor_->GetProcessStats(200);
  EXPECT_EQ(client.total_sent, 3000u);  // retransmitted bytes left out
  EXPECT_EQ(client.process_name, "client");
  // Socket 3 did not exist at the baseline, so all of its 50 sent and 60 received bytes are
  // credited, to both 300 and 301.
  EXPECT_EQ(monitor_->GetProcessStats(400).total_sent, 500u);  // IPv6: opcodes 26/27
  EXPECT_EQ(monitor_->GetProcessStats(400).total_received, 700u);
  EXPECT_EQ(monitor_->GetProcessStats(300).total_sent, 50u);
  EXPECT_EQ(monitor_->GetProcessStats(301).total_received, 60u);

  const auto started = std::chrono::steady_clock::now();
  monitor_.reset();  // stops the session by name and joins both threads
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_FALSE(source->IsOpen());
  EXPECT_EQ(hardware::StopTraceSession(NetworkProcessMonitor::kSessionName),
            hardware::kTraceStatusNoSuchInstance);
}

// If either the settings or the probe reports no elevation, the session is never opened (Dumps
// stays 0), and endpoint counts still come from the tables.
TEST_F(NetworkMonitorTest, WithoutRootOnlyEndpointsAreCounted) {
  const struct {
    const char* name;
    bool settings_elevated;
    bool probe_elevated;
  } cases[] = {
      {"settings say not elevated", false, true},
      {"the probe says not elevated", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = std::make_shared<FakeSockDiagSource>();
    source->SetSockets({TcpSocket(1, 1002, 100, 100)});
    elevation_.SetElevated(c.probe_elevated);
    CreateWithEvents(source, c.settings_elevated).Start();
    EXPECT_FALSE(monitor_->EventThreadStarted());
    monitor_->RatePass();
    // Pid 200 holds one tcp and one udp endpoint in the fixture; without the session its byte
    // totals stay at zero.
    EXPECT_EQ(monitor_->GetProcessStats(200).connection_count, 2u);
    EXPECT_EQ(monitor_->GetProcessStats(200).total_sent, 0u);
    EXPECT_EQ(source->Dumps(), 0);
    monitor_.reset();
  }
}

// When the source fails to open with EPERM, the monitor logs two errors and keeps running on
// endpoint counts.
TEST_F(NetworkMonitorTest, ASessionThatCannotOpenIsLoggedAndEndpointsStillCount) {
  CaptureLogSink sink;
  Logger::Instance().AttachSink(&sink);
  auto source = std::make_shared<FakeSockDiagSource>();
  source->SetOpenError(EPERM);
  CreateWithEvents(source).Start();
  const auto logged = [&](const std::string& text) {
    for (const auto& entry : sink.Entries()) {
      if (entry.text == text && entry.level == LogLevel::ERROR) return true;
    }
    return false;
  };
  EXPECT_TRUE(Eventually(
      [&] { return logged("[NetworkProcessMonitor] Need Administrator privileges!"); }));
  EXPECT_TRUE(logged("[NetworkProcessMonitor] KrabsETW error: Need to be an admin"));
  // Only the rate thread is waiting here, since the session never opened.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(250ms);
  EXPECT_TRUE(Eventually([&] { return monitor_->GetProcessStats(100).connection_count == 1; }));
  monitor_.reset();
  Logger::Instance().DetachSink(&sink);
}

// Records whose user data is too short for the schema's fields, and records with an opcode missing
// from the built-in schema table, are ignored without creating an entry.
TEST_F(NetworkMonitorTest, EventsThatCannotBeReadAreDropped) {
  Create();
  const hardware::krabs::trace_context context(hardware::BuiltInEventSchemas());
  hardware::EVENT_RECORD record;
  record.header.provider_id = hardware::kTcpIpEventClass;
  record.header.descriptor.opcode = 10;
  const std::vector<std::uint8_t> short_data = {200, 0, 0, 0, 5};  // "size" cut short
  record.user_data = short_data.data();
  record.user_data_length = static_cast<std::uint16_t>(short_data.size());
  monitor_->OnTcpIpEvent(record, context);
  record.header.descriptor.opcode = 12;  // no schema in the table
  monitor_->OnTcpIpEvent(record, context);
  EXPECT_EQ(monitor_->GetProcessStats(200).pid, 0u);

  // In the 20-byte payload, byte 0 gives pid 200 and byte 4 gives the size of 77, which is counted
  // as received because opcode 11 is an IPv4 receive.
  std::vector<std::uint8_t> full(20, 0);
  full[0] = 200;
  full[4] = 77;
  record.header.descriptor.opcode = 11;
  record.user_data = full.data();
  record.user_data_length = static_cast<std::uint16_t>(full.size());
  monitor_->OnTcpIpEvent(record, context);
  clock_.Advance(1s);
  monitor_->RatePass();
  EXPECT_EQ(monitor_->GetProcessStats(200).total_received, 77u);
}

}  // namespace
}  // namespace kestrune::testing
