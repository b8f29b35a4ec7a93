#include "Core/hardware-monitoring/network/tcp_traffic_sampler.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <map>
#include <utility>
#include <vector>

#include "Core/shared-utils/logger.h"
#include "tests/Core/hardware-monitoring/network/fake_sock_diag_source.h"
#include "tests/support/capture_log_sink.h"
#include "tests/support/fake_clock.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;
using hardware::TcpTrafficEvent;
using hardware::TcpTrafficSampler;
using Sockets = std::vector<platform::TcpSocketCounters>;

// The sampler with its fakes and everything it emitted, by (pid, opcode).
class SamplerTest : public ::testing::Test {
 protected:
  void Sweep(const Sockets& sockets) { sampler_.Sweep(sockets, Recorder()); }
  void Destroyed(const Sockets& sockets) { sampler_.Destroyed(sockets, Recorder()); }

  TcpTrafficSampler::Emit Recorder() {
    return [this](const TcpTrafficEvent& event) {
      totals_[{event.pid, event.opcode}] += event.size;
      sizes_.push_back(event.size);
    };
  }
  std::uint64_t Total(std::uint32_t pid, std::uint8_t opcode) const {
    const auto found = totals_.find({pid, opcode});
    return found == totals_.end() ? 0 : found->second;
  }
  void ClearEvents() {
    totals_.clear();
    sizes_.clear();
  }

  FakeClock clock_;
  FakeSocketOwnerLookup owners_;
  TcpTrafficSampler sampler_{owners_, clock_};
  std::map<std::pair<std::uint32_t, std::uint8_t>, std::uint64_t> totals_;
  std::vector<std::uint32_t> sizes_;
};

TEST_F(SamplerTest, DeltasAfterABaselineSweepGoToTheHolders) {
  owners_.SetHolders(11, {100});
  owners_.SetHolders(12, {200, 201});  // shared: both holders are credited
  owners_.SetHolders(13, {300});
  Sweep({TcpSocket(1, 11, 5000, 7000), TcpSocket(2, 12, 10, 20),
         TcpSocket(3, 13, 0, 0, 0, AF_INET6)});
  EXPECT_TRUE(sizes_.empty()) << "the first sweep only records baselines";

  Sweep({TcpSocket(1, 11, 6000, 7500, /*retrans=*/300), TcpSocket(2, 12, 40, 20),
         TcpSocket(3, 13, 9, 4, 0, AF_INET6),
         TcpSocket(4, 14, 0, 0) /* never mapped */});
  // Retransmitted bytes are not data written once: 6000 - 300 - 5000.
  EXPECT_EQ(Total(100, 10), 700u);
  EXPECT_EQ(Total(100, 11), 500u);
  EXPECT_EQ(Total(200, 10), 30u);
  EXPECT_EQ(Total(201, 10), 30u);
  EXPECT_EQ(Total(200, 11), 0u);
  EXPECT_EQ(Total(300, 26), 9u);  // IPv6 sockets use 26/27
  EXPECT_EQ(Total(300, 27), 4u);
  EXPECT_EQ(Total(300, 10), 0u);

  // A socket born since the last sweep contributes its whole counters; one
  // that did not move emits nothing.
  ClearEvents();
  owners_.SetHolders(15, {100});
  Sweep({TcpSocket(1, 11, 6000, 7500, 300), TcpSocket(5, 15, 123, 456)});
  EXPECT_EQ(Total(100, 10), 123u);
  EXPECT_EQ(Total(100, 11), 456u);
  EXPECT_EQ(sizes_.size(), 2u);
}

TEST_F(SamplerTest, LargeDeltasAreSplitIntoEventsTheHandlerAccepts) {
  owners_.SetHolders(11, {100});
  Sweep({TcpSocket(1, 11, 0, 0)});
  Sweep({TcpSocket(1, 11, 250'000'000, 0)});
  EXPECT_EQ(sizes_, (std::vector<std::uint32_t>{99'999'999, 99'999'999, 50'000'002}));
}

TEST_F(SamplerTest, DestroyedSocketsGiveTheirFinalDeltaToTheRecordedHolders) {
  owners_.SetHolders(11, {100});
  Sweep({TcpSocket(1, 11, 100, 100)});
  Sweep({TcpSocket(1, 11, 150, 100)});
  ASSERT_EQ(Total(100, 10), 50u);
  // The destroy message has no inode any more, only the cookie.
  Destroyed({TcpSocket(1, 0, 400, 180)});
  EXPECT_EQ(Total(100, 10), 300u);
  EXPECT_EQ(Total(100, 11), 80u);
  // Once gone, a later sweep without it changes nothing, and a second
  // message for the same cookie is not credited again.
  Destroyed({TcpSocket(1, 0, 400, 180)});
  EXPECT_EQ(Total(100, 10), 300u);
  EXPECT_EQ(sampler_.UnattributedBytes().sent, 400u);  // that duplicate
}

TEST_F(SamplerTest, ASocketSeenWhileTheWalkIsSpentIsCreditedOnceMapped) {
  owners_.SetHolders(11, {100});
  Sweep({TcpSocket(1, 11, 0, 0)});
  owners_.SetWalkAllowed(false);
  owners_.SetHolders(12, {200});
  Sweep({TcpSocket(1, 11, 0, 0), TcpSocket(2, 12, 800, 900)});
  EXPECT_EQ(Total(200, 10), 0u);  // not looked for yet: keeps its baseline
  owners_.SetWalkAllowed(true);
  Sweep({TcpSocket(1, 11, 0, 0), TcpSocket(2, 12, 1000, 900)});
  EXPECT_EQ(Total(200, 10), 1000u);
  EXPECT_EQ(Total(200, 11), 900u);
  EXPECT_EQ(sampler_.UnattributedBytes().sent, 0u);
}

TEST_F(SamplerTest, UnmappedAndShortLivedBytesAreUnattributedAndLoggedOnceAMinute) {
  CaptureLogSink sink;
  Logger::Instance().AttachSink(&sink);
  Logger::Instance().SetComponentLevel(LogCategory::sensors, LogLevel::DEBUG);
  Sweep({});
  // An inode that a walk did not find, and a socket born and gone between
  // two sweeps.
  Sweep({TcpSocket(1, 11, 70, 30)});
  Destroyed({TcpSocket(2, 0, 5, 6)});
  EXPECT_EQ(sampler_.UnattributedBytes().sent, 75u);
  EXPECT_EQ(sampler_.UnattributedBytes().received, 36u);
  EXPECT_TRUE(sizes_.empty());

  clock_.Advance(30s);
  Sweep({TcpSocket(1, 11, 70, 30)});
  clock_.Advance(30s);
  Sweep({TcpSocket(1, 11, 70, 30)});
  clock_.Advance(60s);
  Sweep({TcpSocket(1, 11, 70, 30)});  // nothing new: no line
  Logger::Instance().SetComponentLevel(LogCategory::sensors, std::nullopt);
  Logger::Instance().DetachSink(&sink);

  int lines = 0;
  for (const auto& entry : sink.Entries()) {
    if (entry.text.find("Unattributed") == std::string::npos) continue;
    ++lines;
    EXPECT_EQ(entry.level, LogLevel::DEBUG);
    EXPECT_EQ(entry.text,
              "[NetworkProcessMonitor] Unattributed TCP bytes in the last minute: sent 75, "
              "received 36");
  }
  EXPECT_EQ(lines, 1);
  EXPECT_EQ(sampler_.UnattributedBytes().sent, 0u);
}

TEST_F(SamplerTest, SocketsWithoutCountersAreIgnored) {
  owners_.SetHolders(11, {100});
  platform::TcpSocketCounters listening = TcpSocket(1, 11, 0, 0);
  listening.has_counters = false;  // a short tcp_info, or none (TIME_WAIT)
  Sweep({listening});
  listening.bytes_sent = 999;
  Sweep({listening});
  Destroyed({listening});
  EXPECT_TRUE(sizes_.empty());
  EXPECT_EQ(sampler_.UnattributedBytes().sent, 0u);
}

}  // namespace
}  // namespace kestrune::testing
