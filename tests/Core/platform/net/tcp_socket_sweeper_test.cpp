#include "Core/platform/net/tcp_socket_sweeper.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

namespace kestrune::platform {
namespace {

TcpSocketCounters Open(std::uint64_t cookie, std::uint64_t sent) {
  TcpSocketCounters socket;
  socket.cookie = cookie;
  socket.inode = 1000 + cookie;
  socket.family = AF_INET;
  socket.has_counters = true;
  socket.bytes_sent = sent;
  return socket;
}

// What a dump shows of a closed connection: no inode, no counters.
TcpSocketCounters TimeWait(std::uint64_t cookie) {
  TcpSocketCounters socket;
  socket.cookie = cookie;
  socket.family = AF_INET;
  return socket;
}

// A kernel scripted by the test: `sockets` is what it holds; dumps list it
// all, lookups answer for the cookies still in it, and the count of open
// sockets is that of the entries with a socket behind them unless set.
class ScriptedKernel final : public SockDiagSource {
 public:
  std::vector<TcpSocketCounters> sockets;
  std::optional<std::uint64_t> count_override;
  bool count_known = true;
  bool lookups_fail = false;
  int dump_error = 0;
  int dumps = 0;
  int lookups = 0;

  void Bump(std::uint64_t cookie, std::uint64_t sent) {
    for (auto& socket : sockets) {
      if (socket.cookie == cookie) socket.bytes_sent = sent;
    }
  }
  void Remove(std::uint64_t cookie) {
    std::erase_if(sockets, [&](const auto& socket) { return socket.cookie == cookie; });
  }

  int Open() override { return 0; }
  TcpSocketDump Dump() override {
    ++dumps;
    if (dump_error != 0) return {dump_error, {}};
    return {0, sockets};
  }
  std::optional<std::vector<TcpSocketCounters>> Lookup(
      std::span<const TcpSocketCounters> known) override {
    ++lookups;
    if (lookups_fail) return std::nullopt;
    std::vector<TcpSocketCounters> found;
    for (const auto& wanted : known) {
      for (const auto& socket : sockets) {
        if (socket.cookie == wanted.cookie) found.push_back(socket);
      }
    }
    return found;
  }
  std::optional<std::uint64_t> CountOpen() override {
    if (!count_known) return std::nullopt;
    if (count_override) return count_override;
    return static_cast<std::uint64_t>(std::count_if(sockets.begin(), sockets.end(), [](const auto& s) {
      return s.inode != 0 || s.has_counters;
    }));
  }
  std::vector<TcpSocketCounters> WaitForDestroyed(Clock::SteadyTime, const Clock&) override {
    return {};
  }
  void Interrupt() override {}
  void Close() override {}
};

std::vector<std::uint64_t> Cookies(const TcpSocketDump& dump) {
  std::vector<std::uint64_t> cookies;
  for (const auto& socket : dump.sockets) cookies.push_back(socket.cookie);
  std::sort(cookies.begin(), cookies.end());
  return cookies;
}

TEST(TcpSocketSweeperTest, WalksOnlyWhenTheKernelCountsASocketTheLookupsDidNotFind) {
  ScriptedKernel kernel;
  kernel.sockets = {Open(1, 10), Open(2, 20), TimeWait(3)};
  TcpSocketSweeper sweeper(kernel);

  TcpSocketDump dump = sweeper.Sweep();  // nothing known yet: a walk
  EXPECT_EQ(Cookies(dump), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(sweeper.Walks(), 1u);

  // Unchanged set: the lookups are the sweep, with fresh counters; the
  // TIME_WAIT entry holds no socket and is not looked up.
  kernel.Bump(1, 15);
  dump = sweeper.Sweep();
  EXPECT_EQ(sweeper.Walks(), 1u);
  EXPECT_EQ(Cookies(dump), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(dump.sockets[0].bytes_sent, 15u);

  // A socket opened since: the count is one more than the found.
  kernel.sockets.push_back(Open(4, 40));
  dump = sweeper.Sweep();
  EXPECT_EQ(sweeper.Walks(), 2u);
  EXPECT_EQ(Cookies(dump), (std::vector<std::uint64_t>{1, 2, 3, 4}));

  // A socket closed, one answering as its TIME_WAIT entry: both gone, no walk.
  kernel.Remove(2);
  for (auto& socket : kernel.sockets) {
    if (socket.cookie == 4) socket = TimeWait(4);
  }
  dump = sweeper.Sweep();
  EXPECT_EQ(sweeper.Walks(), 2u);
  EXPECT_EQ(Cookies(dump), (std::vector<std::uint64_t>{1}));

  // A socket the count does not show yet (it was opened in the instant
  // after the count, or another closed in it): that sweep misses it, the
  // next one finds it.
  kernel.sockets.push_back(Open(5, 50));
  kernel.count_override = 1;
  EXPECT_EQ(Cookies(sweeper.Sweep()), (std::vector<std::uint64_t>{1}));
  kernel.count_override.reset();
  EXPECT_EQ(Cookies(sweeper.Sweep()), (std::vector<std::uint64_t>{1, 3, 4, 5}));
  EXPECT_EQ(sweeper.Walks(), 3u);
}

TEST(TcpSocketSweeperTest, WalksWheneverItCannotTellThatNothingWasOpened) {
  const struct {
    const char* name;
    void (*arrange)(ScriptedKernel&);
  } cases[] = {
      {"a lookup failed", [](ScriptedKernel& k) { k.lookups_fail = true; }},
      {"the count is unknown", [](ScriptedKernel& k) { k.count_known = false; }},
      {"too many sockets to look up",
       [](ScriptedKernel& k) {
         for (std::uint64_t c = 10; c < 10 + TcpSocketSweeper::kMaxLookups; ++c) {
           k.sockets.push_back(Open(c, 0));
         }
       }},
  };
  for (const auto& c : cases) {
    ScriptedKernel kernel;
    kernel.sockets = {Open(1, 10)};
    c.arrange(kernel);
    TcpSocketSweeper sweeper(kernel);
    sweeper.Sweep();
    const TcpSocketDump dump = sweeper.Sweep();
    EXPECT_EQ(sweeper.Walks(), 2u) << c.name;
    EXPECT_EQ(kernel.dumps, 2) << c.name;
    EXPECT_EQ(dump.error, 0) << c.name;
    EXPECT_FALSE(dump.sockets.empty()) << c.name;
  }
}

TEST(TcpSocketSweeperTest, AFailedWalkIsReportedAndTheNextSweepWalksAgain) {
  ScriptedKernel kernel;
  kernel.sockets = {Open(1, 10)};
  TcpSocketSweeper sweeper(kernel);
  sweeper.Sweep();
  kernel.sockets.push_back(Open(2, 0));
  kernel.dump_error = EIO;
  EXPECT_EQ(sweeper.Sweep().error, EIO);
  kernel.dump_error = 0;
  const int lookups = kernel.lookups;
  EXPECT_EQ(Cookies(sweeper.Sweep()), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(kernel.lookups, lookups);  // nothing known to look up
  EXPECT_EQ(sweeper.Walks(), 3u);
}

}  // namespace
}  // namespace kestrune::platform
