/*
 * Tests the TCP socket-diagnostics source in two layers. Parser tests build netlink replies by
 * hand with DiagMessage and feed them to ParseInetDiagMessage, ParseSockDiagDatagram and
 * ParseSocketsInUse, covering truncated counters, mixed message types, done and error markers, and
 * unpadded tails. Live tests open a LinuxSockDiagSource, make real loopback sockets, and check
 * Dump, Lookup, CountOpen and WaitForDestroyed against getsockopt(TCP_INFO) read on the same
 * sockets just before and just after. The last tests drive TcpSocketSweeper, whose Walks count
 * shows when a Sweep avoided a full table walk, and Interrupt, which must end a pending wait.
 */
#include "Core/platform/net/sock_diag_source.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "Core/platform/base/elevation.h"
#include "Core/platform/net/tcp_socket.h"
#include "Core/platform/net/tcp_socket_sweeper.h"

namespace kestrune::platform {
namespace {

using namespace std::chrono_literals;

// A SOCK_DIAG_BY_FAMILY message as the kernel builds it: an inet_diag_msg,
// then the attributes, each padded to 4 bytes.
class DiagMessage {
 public:
  DiagMessage(std::uint32_t inode, std::uint64_t cookie) {
    inet_diag_msg message{};
    message.idiag_family = AF_INET;
    message.idiag_inode = inode;
    message.id.idiag_cookie[0] = static_cast<std::uint32_t>(cookie);
    message.id.idiag_cookie[1] = static_cast<std::uint32_t>(cookie >> 32);
    message.id.idiag_sport = htons(8080);
    message.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
    Append(&message, sizeof(message));
  }

  // rta_len counts the header plus the unpadded data. The buffer is then padded with zero bytes to
  // a 4-byte boundary: 1 byte of data gives rta_len 5 and 3 pad bytes. It returns *this so
  // attributes can be chained.
  DiagMessage& Attribute(std::uint16_t type, const void* data, std::size_t size) {
    rtattr attribute{};
    attribute.rta_type = type;
    attribute.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    Append(&attribute, sizeof(attribute));
    Append(data, size);
    bytes_.resize(RTA_ALIGN(bytes_.size()));
    return *this;
  }

  // The message inside a netlink header.
  std::vector<std::byte> Framed(std::uint16_t type = SOCK_DIAG_BY_FAMILY) const {
    nlmsghdr header{};
    // nlmsg_len is the header plus the unpadded payload. The buffer itself is padded to
    // NLMSG_ALIGN, so a following message appended to it starts aligned.
    header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(bytes_.size()));
    header.nlmsg_type = type;
    // Sized from the payload's own length, not from the 32-bit header
    // field, so that GCC's bounds checks can follow both copies.
    std::vector<std::byte> framed(NLMSG_ALIGN(NLMSG_LENGTH(bytes_.size())));
    std::memcpy(framed.data(), &header, sizeof(header));
    // The payload starts at NLMSG_HDRLEN, the aligned header size, which is where the parser looks
    // for it.
    std::memcpy(framed.data() + NLMSG_HDRLEN, bytes_.data(), bytes_.size());
    return framed;
  }

  // The bytes without any netlink header, which is the form ParseInetDiagMessage takes.
  const std::vector<std::byte>& payload() const { return bytes_; }

 private:
  void Append(const void* data, std::size_t size) {
    const auto* begin = static_cast<const std::byte*>(data);
    bytes_.insert(bytes_.end(), begin, begin + size);
  }
  std::vector<std::byte> bytes_;
};

// Only the three byte counters the parser reads are set; every other tcp_info field stays zero.
tcp_info Counters(std::uint64_t sent, std::uint64_t retrans, std::uint64_t received) {
  tcp_info info{};
  info.tcpi_bytes_sent = sent;
  info.tcpi_bytes_retrans = retrans;
  info.tcpi_bytes_received = received;
  return info;
}

TEST(SockDiagParseTest, MessagesAndTheirCounters) {
  const tcp_info info = Counters(1000, 10, 2000);
  const auto full = ParseInetDiagMessage(
      DiagMessage(77, 0x1122334455667788ULL).Attribute(INET_DIAG_INFO, &info, sizeof(info)).payload());
  ASSERT_TRUE(full);
  EXPECT_EQ(full->inode, 77u);
  EXPECT_EQ(full->cookie, 0x1122334455667788ULL);
  EXPECT_EQ(full->family, AF_INET);
  EXPECT_EQ(full->source_port, 8080);
  EXPECT_EQ(full->source_address[0], 127);
  EXPECT_TRUE(full->has_counters);
  EXPECT_EQ(full->bytes_sent, 1000u);
  EXPECT_EQ(full->bytes_retrans, 10u);
  EXPECT_EQ(full->bytes_received, 2000u);

  // The counters need an INET_DIAG_INFO attribute that reaches the end of tcpi_bytes_retrans. If
  // it is shorter, none of the three is filled, bytes_received included, which reads 0 instead of
  // 2000.
  const struct {
    const char* name;
    std::size_t info_length;
    bool has_counters;
  } cases[] = {
      {"an older kernel's struct without bytes_sent", offsetof(tcp_info, tcpi_bytes_sent), false},
      {"cut inside bytes_retrans", offsetof(tcp_info, tcpi_bytes_retrans) + 4, false},
      {"just long enough", offsetof(tcp_info, tcpi_bytes_retrans) + 8, true},
      {"no tcp_info at all", 0, false},
  };
  for (const auto& c : cases) {
    DiagMessage message(78, 1);
    if (c.info_length > 0) message.Attribute(INET_DIAG_INFO, &info, c.info_length);
    const auto parsed = ParseInetDiagMessage(message.payload());
    ASSERT_TRUE(parsed) << c.name;
    EXPECT_EQ(parsed->has_counters, c.has_counters) << c.name;
    EXPECT_EQ(parsed->bytes_received, c.has_counters ? 2000u : 0u) << c.name;
  }

  // Too short for an inet_diag_msg.
  const DiagMessage bare(1, 1);
  const auto& payload = bare.payload();
  // One byte short of an inet_diag_msg, so there is no message at all rather than one without
  // counters.
  EXPECT_FALSE(ParseInetDiagMessage(std::span(payload.data(), payload.size() - 1)));
}

// ParseSockDiagDatagram walks the netlink messages packed into one datagram and collects one
// socket per message. Only an NLMSG_DONE or NLMSG_ERROR message sets done, so a datagram of plain
// socket messages leaves it false.
TEST(SockDiagParseTest, DatagramsEndAtDoneOrError) {
  const tcp_info info = Counters(5, 0, 6);
  std::vector<std::byte> datagram =
      DiagMessage(1, 1).Attribute(INET_DIAG_INFO, &info, sizeof(info)).Framed();
  // The reply to a dump of both families carries the older message type.
  const auto second = DiagMessage(2, 2).Framed(TCPDIAG_GETSOCK);
  datagram.insert(datagram.end(), second.begin(), second.end());
  SockDiagBatch batch = ParseSockDiagDatagram(datagram);
  ASSERT_EQ(batch.sockets.size(), 2u);
  EXPECT_EQ(batch.sockets[1].inode, 2u);
  EXPECT_FALSE(batch.done);

  // A truncated tail is skipped, the whole messages before it kept.
  batch = ParseSockDiagDatagram(std::span(datagram.data(), datagram.size() - 3));
  EXPECT_EQ(batch.sockets.size(), 1u);

  nlmsghdr done{};
  // An NLMSG_DONE message carries an int after its header, and done with error 0 marks a clean end
  // of the dump.
  done.nlmsg_len = NLMSG_LENGTH(sizeof(int));
  done.nlmsg_type = NLMSG_DONE;
  std::vector<std::byte> with_done(NLMSG_ALIGN(done.nlmsg_len));
  std::memcpy(with_done.data(), &done, sizeof(done));
  batch = ParseSockDiagDatagram(with_done);
  EXPECT_TRUE(batch.done);
  EXPECT_EQ(batch.error, 0);

  struct {
    nlmsghdr header;
    nlmsgerr error;
  } error{};
  error.header.nlmsg_len = sizeof(error);
  error.header.nlmsg_type = NLMSG_ERROR;
  // The kernel stores the error negated in nlmsgerr; the batch reports it as the positive errno
  // (EPERM).
  error.error.error = -EPERM;
  std::vector<std::byte> with_error(sizeof(error));
  std::memcpy(with_error.data(), &error, sizeof(error));
  batch = ParseSockDiagDatagram(with_error);
  EXPECT_TRUE(batch.done);
  EXPECT_EQ(batch.error, EPERM);
}

TEST(SockDiagParseTest, AnUnpaddedLastMessageOrAttributeEndsTheWalkInsideTheBuffer) {
  // A socket message whose last attribute (type 1, one byte) and whose own
  // length both stop short of the 4-byte padding, in a buffer cut at that
  // length: the walk must end there instead of stepping past the buffer.
  std::vector<std::byte> payload = DiagMessage(3, 3).payload();
  // The aggregate sets rta_len 5 and type 1: one byte of data with no padding after it.
  const rtattr attribute{static_cast<unsigned short>(RTA_LENGTH(1)), 1};
  const auto* raw = reinterpret_cast<const std::byte*>(&attribute);
  payload.insert(payload.end(), raw, raw + sizeof(attribute));
  payload.push_back(std::byte{0x7f});

  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(payload.size()));
  header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  const auto* head = reinterpret_cast<const std::byte*>(&header);
  std::vector<std::byte> datagram(head, head + sizeof(header));
  // This keeps the payload at offset NLMSG_HDRLEN even if the header struct's size differs from
  // it.
  datagram.resize(NLMSG_HDRLEN);
  datagram.insert(datagram.end(), payload.begin(), payload.end());
  // The buffer ends exactly at nlmsg_len with no tail padding. Here 16 + 72 + 5 = 93 bytes, which
  // is not a multiple of 4, as the next assertion checks.
  datagram.resize(header.nlmsg_len);
  ASSERT_NE(datagram.size() % NLMSG_ALIGNTO, 0u);

  const SockDiagBatch batch = ParseSockDiagDatagram(datagram);
  ASSERT_EQ(batch.sockets.size(), 1u);
  EXPECT_EQ(batch.sockets[0].inode, 3u);
  // The one-byte attribute carries no tcp_info, so the socket is kept but without counters.
  EXPECT_FALSE(batch.sockets[0].has_counters);
  EXPECT_FALSE(batch.done);
}

// ParseSocketsInUse takes the line whose label is exactly the protocol followed by a colon and
// reads the number after "inuse". A missing label, missing keyword, missing number or non-numeric
// value all give nullopt.
TEST(SockDiagParseTest, SocketsInUseOfOneProtocolLine) {
  constexpr std::string_view kSockstat =
      "sockets: used 312\n"
      "TCP: inuse 5 orphan 0 tw 2 alloc 7 mem 1\n"
      "UDP: inuse 3 mem 2\n";
  const struct {
    std::string_view text;
    std::string_view protocol;
    std::optional<std::uint64_t> in_use;
  } cases[] = {
      {kSockstat, "TCP", 5},
      {kSockstat, "UDP", 3},
      {"TCP6: inuse 4\nUDP6: inuse 1\n", "TCP6", 4},
      {"TCP6: inuse 4\n", "TCP", std::nullopt},  // not the TCP line
      {"TCP: orphan 0 tw 2\n", "TCP", std::nullopt},
      {"TCP: inuse many\n", "TCP", std::nullopt},
      {"TCP: inuse\n", "TCP", std::nullopt},
      {"", "TCP", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseSocketsInUse(c.text, c.protocol), c.in_use) << c.text << " / " << c.protocol;
  }
}

// ---- Live, as root ----

std::uint64_t InodeOf(int fd) {
  // Returns 0 if fstat fails. The socket's inode is what the dump reports to identify it.
  struct stat status {};
  return ::fstat(fd, &status) == 0 ? status.st_ino : 0;
}

const TcpSocketCounters* FindInode(const std::vector<TcpSocketCounters>& sockets,
                                   std::uint64_t inode) {
  // A linear scan; the returned pointer stays valid only while the vector passed in is alive and
  // unchanged.
  for (const auto& socket : sockets) {
    if (socket.inode == inode) return &socket;
  }
  return nullptr;
}

// The kernel's own counters of a socket, read on the socket itself.
tcp_info KernelTcpInfo(int fd) {
  tcp_info info{};
  socklen_t size = sizeof(info);
  EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size), 0);
  // The kernel may copy back a shorter tcp_info, so this checks that the reply reached
  // tcpi_bytes_received before the fields are compared.
  EXPECT_GE(size, offsetof(tcp_info, tcpi_bytes_received) + sizeof(info.tcpi_bytes_received));
  return info;
}

// Byte counters of one socket as the kernel saw them at two moments.
struct CounterRange {
  tcp_info before;
  tcp_info after;
};

// The reader's figures lie between the kernel's own, read just before and
// just after the dump (the counters only grow).
void ExpectKernelFigures(const TcpSocketCounters& socket, const CounterRange& kernel) {
  EXPECT_GE(socket.bytes_sent, kernel.before.tcpi_bytes_sent);
  EXPECT_LE(socket.bytes_sent, kernel.after.tcpi_bytes_sent);
  EXPECT_GE(socket.bytes_retrans, kernel.before.tcpi_bytes_retrans);
  EXPECT_LE(socket.bytes_retrans, kernel.after.tcpi_bytes_retrans);
  EXPECT_GE(socket.bytes_received, kernel.before.tcpi_bytes_received);
  EXPECT_LE(socket.bytes_received, kernel.after.tcpi_bytes_received);
}

// A TCP socket listening on loopback, at a port the kernel chose.
void ListenOnLoopback(TcpSocketResult& listener, std::uint16_t& port) {
  // Binding to port 0 lets the kernel choose a free port, which LocalPort then reads back.
  listener = CreateTcpSocket();
  ASSERT_EQ(listener.error, 0);
  ASSERT_EQ(BindLoopback(listener.fd.get(), 0), 0);
  ASSERT_EQ(ListenForConnections(listener.fd.get()), 0);
  const auto local = LocalPort(listener.fd.get());
  ASSERT_TRUE(local);
  port = static_cast<std::uint16_t>(*local);
}

// A connected loopback pair; with `reset_on_close`, its sides reset on
// close, so that neither lingers in the kernel's tables once closed.
struct LoopbackPair {
  UniqueFd client;
  UniqueFd server;
};

void ConnectPair(int listener, std::uint16_t port, bool reset_on_close, LoopbackPair& pair) {
  TcpSocketResult client = CreateTcpSocket();
  ASSERT_EQ(client.error, 0);
  // SO_LINGER on with a zero timeout makes close send a reset instead of a FIN.
  const linger reset{1, 0};
  if (reset_on_close) {
    ASSERT_EQ(::setsockopt(client.fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset)), 0);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client.fd.get(), reinterpret_cast<const sockaddr*>(&address),
                      sizeof(address)),
            0);
  // The connection is already queued on the listener after connect returns, so accept4 does not
  // wait.
  pair.server = UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(pair.server);
  if (reset_on_close) {
    ASSERT_EQ(::setsockopt(pair.server.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset)), 0);
  }
  pair.client = std::move(client.fd);
}

TEST(SockDiagLiveTest, ALoopbackPairShowsItsBytesAndItsFinalCountersWhenDestroyed) {
  // Without root the source cannot join the destroy groups, so the test is skipped rather than
  // failed.
  if (!IsElevated()) GTEST_SKIP() << "needs root: the destroy groups need CAP_NET_ADMIN";
  constexpr std::size_t kBytes = 1'000'000;
  LinuxSockDiagSource source;
  ASSERT_EQ(source.Open(), 0);
  ASSERT_TRUE(source.ReceivesDestroyMessages());

  TcpSocketResult listener;
  std::uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(ListenOnLoopback(listener, port));
  LoopbackPair pair;
  ASSERT_NO_FATAL_FAILURE(ConnectPair(listener.fd.get(), port, false, pair));
  UniqueFd& server = pair.server;
  UniqueFd& client = pair.client;

  // received is written only by the reader thread and read only after join, and join orders those
  // accesses.
  std::size_t received = 0;
  // Reading on another thread matters because 1,000,000 bytes can exceed the socket buffers, and
  // the blocking writes below would otherwise never finish.
  std::thread reader([&] {
    std::vector<char> buffer(65536);
    while (received < kBytes) {
      const ssize_t got = ::read(server.get(), buffer.data(), buffer.size());
      if (got <= 0) break;
      received += static_cast<std::size_t>(got);
    }
  });
  const std::vector<char> data(kBytes, 'x');
  std::size_t written = 0;
  while (written < kBytes) {
    // write may accept fewer bytes than asked, so the offset advances by what it actually took.
    const ssize_t put = ::write(client.get(), data.data() + written, kBytes - written);
    ASSERT_GT(put, 0);
    written += static_cast<std::size_t>(put);
  }
  reader.join();
  ASSERT_EQ(received, kBytes);

  // The kernel's counters are read just before and just after Dump, so the dumped figures must
  // fall between the two readings.
  CounterRange sender_kernel{KernelTcpInfo(client.get()), {}};
  CounterRange receiver_kernel{KernelTcpInfo(server.get()), {}};
  const TcpSocketDump dump = source.Dump();
  sender_kernel.after = KernelTcpInfo(client.get());
  receiver_kernel.after = KernelTcpInfo(server.get());
  ASSERT_EQ(dump.error, 0);
  const TcpSocketCounters* sender = FindInode(dump.sockets, InodeOf(client.get()));
  const TcpSocketCounters* receiver = FindInode(dump.sockets, InodeOf(server.get()));
  ASSERT_NE(sender, nullptr);
  ASSERT_NE(receiver, nullptr);
  EXPECT_TRUE(sender->has_counters);
  ExpectKernelFigures(*sender, sender_kernel);
  ExpectKernelFigures(*receiver, receiver_kernel);
  // bytes_sent counts every transmission, retransmissions included (a
  // loaded loopback pair does retransmit); what is left is each byte once.
  EXPECT_EQ(sender->bytes_sent - sender->bytes_retrans, kBytes);
  EXPECT_EQ(receiver->bytes_received, kBytes);
  EXPECT_EQ(sender->destination_port, port);
  const TcpSocketCounters sender_in_dump = *sender;
  const std::uint64_t sender_cookie = sender->cookie;
  const std::uint64_t receiver_cookie = receiver->cookie;

  // Closing without a reset lets each side go through its normal close, after which the kernel
  // reports it destroyed. The loop gathers these reports until both cookies appear or the 10 s
  // deadline passes.
  client.reset();
  server.reset();
  std::map<std::uint64_t, TcpSocketCounters> destroyed;
  const auto deadline = SystemClock().SteadyNow() + 10s;
  while ((!destroyed.contains(sender_cookie) || !destroyed.contains(receiver_cookie)) &&
         SystemClock().SteadyNow() < deadline) {
    for (const auto& socket : source.WaitForDestroyed(deadline, SystemClock())) {
      // Keyed by cookie because destroy reports carry inode 0, as checked below, so the cookie is
      // the only link back to the dump.
      destroyed[socket.cookie] = socket;
    }
  }
  ASSERT_TRUE(destroyed.contains(sender_cookie));
  ASSERT_TRUE(destroyed.contains(receiver_cookie));
  EXPECT_EQ(destroyed[sender_cookie].inode, 0u);
  // The final counters: retransmissions may still have been added after the
  // dump, but each byte counts once without them.
  const TcpSocketCounters& sender_final = destroyed[sender_cookie];
  EXPECT_TRUE(sender_final.has_counters);
  EXPECT_GE(sender_final.bytes_sent, sender_in_dump.bytes_sent);
  EXPECT_GE(sender_final.bytes_retrans, sender_in_dump.bytes_retrans);
  EXPECT_EQ(sender_final.bytes_sent - sender_final.bytes_retrans, kBytes);
  // The peer's FIN counts as one more received byte.
  EXPECT_GE(destroyed[receiver_cookie].bytes_received, kBytes);
  EXPECT_LE(destroyed[receiver_cookie].bytes_received, kBytes + 1);
}

// This needs no root: dumping and looking up sockets work without the destroy groups.
TEST(SockDiagLiveTest, OneDumpHoldsTheSocketsOfBothFamiliesAndLookupsFindThem) {
  LinuxSockDiagSource source;
  ASSERT_EQ(source.Open(), 0);
  TcpSocketResult v4 = CreateTcpSocket();
  ASSERT_EQ(v4.error, 0);
  ASSERT_EQ(BindLoopback(v4.fd.get(), 0), 0);
  ASSERT_EQ(ListenForConnections(v4.fd.get()), 0);
  UniqueFd v6(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(v6);
  sockaddr_in6 loopback6{};
  loopback6.sin6_family = AF_INET6;
  loopback6.sin6_addr = in6addr_loopback;
  // Hosts without an IPv6 loopback cannot bind ::1, so the test is skipped rather than failed.
  if (::bind(v6.get(), reinterpret_cast<const sockaddr*>(&loopback6), sizeof(loopback6)) != 0) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  ASSERT_EQ(ListenForConnections(v6.get()), 0);

  const TcpSocketDump dump = source.Dump();
  ASSERT_EQ(dump.error, 0);
  const TcpSocketCounters* found_v4 = FindInode(dump.sockets, InodeOf(v4.fd.get()));
  const TcpSocketCounters* found_v6 = FindInode(dump.sockets, InodeOf(v6.get()));
  ASSERT_NE(found_v4, nullptr);
  ASSERT_NE(found_v6, nullptr);
  EXPECT_EQ(found_v4->family, AF_INET);
  EXPECT_EQ(found_v6->family, AF_INET6);
  EXPECT_EQ(found_v6->source_address[15], 1);  // ::1

  // Each found again by its identity alone.
  const std::vector<TcpSocketCounters> wanted{*found_v4, *found_v6};
  // Lookup finds known sockets again from their earlier entries. Here the results come back in the
  // order they were asked for, with the family kept.
  const auto looked_up = source.Lookup(wanted);
  ASSERT_TRUE(looked_up);
  ASSERT_EQ(looked_up->size(), 2u);
  EXPECT_EQ((*looked_up)[0].inode, InodeOf(v4.fd.get()));
  EXPECT_EQ((*looked_up)[1].inode, InodeOf(v6.get()));
  EXPECT_EQ((*looked_up)[1].family, AF_INET6);
}

TEST(SockDiagLiveTest, LookupsFindOpenSocketsWithTheirCountersAndNotClosedOnes) {
  LinuxSockDiagSource source;
  ASSERT_EQ(source.Open(), 0);
  TcpSocketResult listener;
  std::uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(ListenOnLoopback(listener, port));
  LoopbackPair pair;
  // Reset-on-close sides leave the tables as soon as they are closed, so the lookup after the
  // close cannot find them.
  ASSERT_NO_FATAL_FAILURE(ConnectPair(listener.fd.get(), port, true, pair));

  const TcpSocketDump dump = source.Dump();
  ASSERT_EQ(dump.error, 0);
  const TcpSocketCounters* client = FindInode(dump.sockets, InodeOf(pair.client.get()));
  const TcpSocketCounters* server = FindInode(dump.sockets, InodeOf(pair.server.get()));
  const TcpSocketCounters* listening = FindInode(dump.sockets, InodeOf(listener.fd.get()));
  ASSERT_NE(client, nullptr);
  ASSERT_NE(server, nullptr);
  ASSERT_NE(listening, nullptr);
  const std::vector<TcpSocketCounters> known{*client, *server, *listening};

  constexpr char kData[] = "twelve bytes";
  ASSERT_EQ(::write(pair.client.get(), kData, 12), 12);
  char buffer[12];
  ASSERT_EQ(::read(pair.server.get(), buffer, sizeof(buffer)), 12);
  CounterRange sender_kernel{KernelTcpInfo(pair.client.get()), {}};
  const auto found = source.Lookup(known);
  sender_kernel.after = KernelTcpInfo(pair.client.get());
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 3u);
  EXPECT_EQ((*found)[0].cookie, client->cookie);
  EXPECT_EQ((*found)[1].cookie, server->cookie);
  EXPECT_EQ((*found)[2].cookie, listening->cookie);
  EXPECT_TRUE((*found)[0].has_counters);
  ExpectKernelFigures((*found)[0], sender_kernel);
  // The server side's received count is exactly the 12 bytes read from it.
  EXPECT_EQ((*found)[1].bytes_received, 12u);

  // The kernel counts at least the three open sockets of this test.
  const auto open = source.CountOpen();
  ASSERT_TRUE(open);
  EXPECT_GE(*open, 3u);

  // Reset and closed: neither side is found any more, the listener still is.
  pair.client.reset();
  pair.server.reset();
  const auto after_close = source.Lookup(known);
  ASSERT_TRUE(after_close);
  // Closed sockets are left out of the result, so it shrinks to one entry instead of holding empty
  // ones.
  ASSERT_EQ(after_close->size(), 1u);
  EXPECT_EQ((*after_close)[0].cookie, listening->cookie);
}

// Walks counts full walks of the kernel's tables. A Sweep that leaves the count unchanged was
// answered by per-socket lookups instead.
TEST(SockDiagLiveTest, TheSweeperFindsNewSocketsAndSkipsTheWalkWhileNothingOpens) {
  LinuxSockDiagSource source;
  ASSERT_EQ(source.Open(), 0);
  TcpSocketSweeper sweeper(source);
  TcpSocketResult listener;
  std::uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(ListenOnLoopback(listener, port));
  // The first sweep registers the listener before any pair is made.
  ASSERT_EQ(sweeper.Sweep().error, 0);

  // Other processes open and close sockets in the same tables, and each of
  // theirs makes a sweep walk. A walk lists what holds no socket too (their
  // TIME_WAIT entries), which lookups leave out. Quiet moments come, more
  // rarely on a busy machine: each round takes a new pair until one is
  // swept by lookups both while open and once closed.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  bool skipped_while_open = false;
  bool skipped_once_closed = false;
  while (!skipped_once_closed && std::chrono::steady_clock::now() < deadline) {
    LoopbackPair pair;
    ASSERT_NO_FATAL_FAILURE(ConnectPair(listener.fd.get(), port, true, pair));
    const std::uint64_t client_inode = InodeOf(pair.client.get());
    const std::uint64_t server_inode = InodeOf(pair.server.get());
    const TcpSocketDump with_pair = sweeper.Sweep();
    ASSERT_EQ(with_pair.error, 0);
    EXPECT_NE(FindInode(with_pair.sockets, client_inode), nullptr);
    EXPECT_NE(FindInode(with_pair.sockets, server_inode), nullptr);
    EXPECT_NE(FindInode(with_pair.sockets, InodeOf(listener.fd.get())), nullptr);

    bool skipped = false;
    // Repeats sweeps with the pair open until one of them does not walk, or the shared deadline
    // passes.
    while (!skipped && std::chrono::steady_clock::now() < deadline) {
      const std::uint64_t walks = sweeper.Walks();
      const TcpSocketDump dump = sweeper.Sweep();
      ASSERT_EQ(dump.error, 0);
      EXPECT_NE(FindInode(dump.sockets, server_inode), nullptr);
      skipped = sweeper.Walks() == walks;
    }
    skipped_while_open = skipped_while_open || skipped;
    // No quiet moment came before the deadline, so the outer loop stops; the expectations at the
    // end then report which case failed.
    if (!skipped) break;

    pair.client.reset();
    pair.server.reset();
    const std::uint64_t walks = sweeper.Walks();
    const TcpSocketDump after_close = sweeper.Sweep();
    ASSERT_EQ(after_close.error, 0);
    EXPECT_EQ(FindInode(after_close.sockets, client_inode), nullptr);
    EXPECT_EQ(FindInode(after_close.sockets, server_inode), nullptr);
    EXPECT_NE(FindInode(after_close.sockets, InodeOf(listener.fd.get())), nullptr);
    // If closing the pair caused a walk, the next round tries again with a fresh pair.
    if (sweeper.Walks() != walks) continue;
    skipped_once_closed = true;
    // A sweep answered by lookups holds only entries with a cookie and either an inode or
    // counters.
    for (const TcpSocketCounters& socket : after_close.sockets) {
      EXPECT_NE(socket.cookie, 0u);
      EXPECT_TRUE(socket.inode != 0 || socket.has_counters);
    }
  }
  EXPECT_TRUE(skipped_while_open) << "every sweep walked the kernel's tables";
  EXPECT_TRUE(skipped_once_closed) << "every sweep after a close walked the kernel's tables";
}

TEST(SockDiagLiveTest, InterruptEndsAWaitAtOnce) {
  LinuxSockDiagSource source;
  ASSERT_EQ(source.Open(), 0);
  // The stopper calls Interrupt from another thread about 50 ms after starting.
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    source.Interrupt();
  });
  const auto started = std::chrono::steady_clock::now();
  source.WaitForDestroyed(SystemClock().SteadyNow() + 30s, SystemClock());
  // The wait's deadline is 30 s away; returning in under 10 s shows that Interrupt, not the
  // deadline, ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  stopper.join();
}

}  // namespace
}  // namespace kestrune::platform
