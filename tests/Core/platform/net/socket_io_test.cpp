/*
 * Tests the Unix-domain socket helpers: descriptor ownership in UniqueFd, record boundaries and
 * truncation on SOCK_SEQPACKET connections, peer credentials, errors from a closed peer, stream
 * sends bounded by a deadline, and connect and listen failures. Each seqpacket test gets a
 * listener, a client and an accepted server end in a temporary directory from Connect. It then
 * drives SendAll and ReceiveOnce with absolute steady-clock deadlines built by In.
 */
#include "Core/platform/net/socket_io.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/temp_dir.h"

namespace kestrune::platform {
namespace {

using namespace std::chrono_literals;
using kestrune::testing::TempDir;

// The deadline is fixed when In is called, so In(50ms) ends 50 ms after that call, not after the
// IO starts.
IoDeadline In(std::chrono::milliseconds ms) { return std::chrono::steady_clock::now() + ms; }

struct Pair {
  // Members are destroyed in reverse order, so server, client and then listener close when a Pair
  // goes out of scope.
  UniqueFd listener, client, server;
};

// Listens with a backlog of 4, connects, then accepts, all on one thread: the backlog queues the
// connection before accept runs. It uses EXPECT rather than ASSERT because the function returns a
// value, so a failure is recorded and leaves invalid descriptors in the Pair.
Pair Connect(const std::filesystem::path& path) {
  Pair pair;
  auto listening = ListenSeqPacket(path, 4);
  EXPECT_TRUE(listening.fd.valid()) << listening.error;
  pair.listener = std::move(listening.fd);
  auto connected = ConnectSeqPacket(path);
  EXPECT_TRUE(connected.fd.valid()) << connected.error;
  pair.client = std::move(connected.fd);
  auto accepted = AcceptConnection(pair.listener.get());
  EXPECT_TRUE(accepted.fd.valid()) << accepted.error;
  pair.server = std::move(accepted.fd);
  return pair;
}

TEST(UniqueFdTest, ClosesExactlyOnceAndHandsOwnershipOn) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    UniqueFd c;
    c = std::move(b);
    EXPECT_EQ(c.get(), raw);
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed by the last owner
  int kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  UniqueFd d(kept);
  EXPECT_EQ(d.release(), kept);
  // Tested in a boolean context, so UniqueFd converts to bool by validity.
  EXPECT_FALSE(d);
  EXPECT_NE(::fcntl(kept, F_GETFD), -1);  // release did not close it
  ::close(kept);
}

TEST(SocketIoTest, SeqPacketKeepsRecordsAndCutsLongOnes) {
  TempDir dir("sock");
  Pair pair = Connect(dir / "s");
  ASSERT_TRUE(SendAll(pair.client.get(), "BATCH:ALL\n", In(1s)).ok());
  ASSERT_TRUE(SendAll(pair.client.get(), "second", In(1s)).ok());
  char buffer[64];
  auto first = ReceiveOnce(pair.server.get(), buffer, sizeof(buffer), In(1s));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(std::string(buffer, first.bytes), "BATCH:ALL\n");
  // The 6-byte record "second" read into a 3-byte buffer gives "sec", and the remaining "ond" is
  // dropped with it.
  auto cut = ReceiveOnce(pair.server.get(), buffer, 3, In(1s));
  EXPECT_EQ(std::string(buffer, cut.bytes), "sec");
  // The rest of the record is gone: the next read times out.
  auto none = ReceiveOnce(pair.server.get(), buffer, sizeof(buffer), In(50ms));
  // A timeout sets timed_out and fails ok(), unlike EOF, which is ok() with zero bytes.
  EXPECT_TRUE(none.timed_out);
  EXPECT_FALSE(none.ok());

  // Both ends live in this process, so the peer's pid and uid are our own pid and effective uid.
  const auto cred = GetPeerCredentials(pair.server.get());
  ASSERT_TRUE(cred.has_value());
  EXPECT_EQ(cred->pid, ::getpid());
  EXPECT_EQ(cred->uid, ::geteuid());
}

TEST(SocketIoTest, ClosedPeerGivesErrorsNotSignals) {
  TempDir dir("sock");
  Pair pair = Connect(dir / "s");
  pair.server.reset();
  char buffer[8];
  // EOF reads as zero bytes without an error.
  auto eof = ReceiveOnce(pair.client.get(), buffer, sizeof(buffer), In(1s));
  EXPECT_TRUE(eof.ok());
  EXPECT_EQ(eof.bytes, 0u);
  // SIGPIPE would end this test process; MSG_NOSIGNAL turns it into EPIPE.
  auto sent = SendAll(pair.client.get(), "BATCH:ALL\n", In(1s));
  EXPECT_EQ(sent.error, EPIPE);
}

TEST(SocketIoTest, StreamSendLoopsUntilAllBytesAreOutOrTheDeadline) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd a(fds[0]), b(fds[1]);
  // A 4096-byte send buffer forces the 1 MiB payload through many partial sends, so SendAll must
  // loop and wait for room.
  int small = 4096;
  ::setsockopt(a.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  const std::string payload(1 << 20, 'x');
  std::size_t received = 0;
  // Drains on its own thread so the sender does not stall once the buffers fill; it stops on
  // error, timeout or EOF.
  std::thread reader([&] {
    char buffer[65536];
    while (received < payload.size()) {
      auto r = ReceiveOnce(b.get(), buffer, sizeof(buffer), In(5s));
      if (!r.ok() || r.bytes == 0) break;
      received += r.bytes;
    }
  });
  auto all = SendAll(a.get(), payload, In(5s));
  reader.join();
  EXPECT_TRUE(all.ok());
  EXPECT_EQ(all.bytes, payload.size());
  EXPECT_EQ(received, payload.size());

  // Nobody reads any more: the send stops at the deadline.
  auto stuck = SendAll(a.get(), payload, In(100ms));
  EXPECT_TRUE(stuck.timed_out);
  EXPECT_LT(stuck.bytes, payload.size());
}

TEST(SocketIoTest, ConnectReportsMissingAndTooLongPaths) {
  TempDir dir("sock");
  EXPECT_EQ(ConnectSeqPacket(dir / "absent").error, ENOENT);
  // "/" plus 107 'a' is 108 characters, which with its terminating NUL does not fit the 108-byte
  // sun_path of sockaddr_un on Linux.
  const std::string too_long = std::string("/").append(107, 'a');
  EXPECT_EQ(ConnectSeqPacket(too_long).error, ENAMETOOLONG);
  EXPECT_EQ(ListenSeqPacket(too_long, 4).error, ENAMETOOLONG);
  {
    // The listener lives only in this block; closing it leaves its socket file behind.
    auto listening = ListenSeqPacket(dir / "gone", 4);
    ASSERT_TRUE(listening.fd.valid());
  }
  // The file of a closed listener stays, and nobody answers there.
  EXPECT_EQ(ConnectSeqPacket(dir / "gone").error, ECONNREFUSED);
}

}  // namespace
}  // namespace kestrune::platform
