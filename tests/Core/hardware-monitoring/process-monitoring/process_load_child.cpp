// A child for the live process-monitor test:
//   process_load_child spin       keeps one thread busy
//   process_load_child hold <N>   holds N MiB of touched private memory
//   process_load_child listen [F] holds one listening IPv4 TCP socket on
//                                 127.0.0.1 and reads every connection to
//                                 its end; with F, writes its port to file F
//                                 (whole, through a rename)
//   process_load_child send <port> <bytes/s> <seconds>
//                                 connects to 127.0.0.1:<port>, writes
//                                 bytes/s ÷ 50 bytes every 20 ms for the
//                                 seconds given, keeps the connection 3 s
//                                 more, then exits
//   process_load_child udp        sends a datagram to itself on 127.0.0.1
//                                 every 100 ms
// Each ends by itself after a minute, so a test that dies early leaves
// nothing running for long.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr auto kLifetime = std::chrono::seconds(60);

// A socket of `type` bound to 127.0.0.1 on a port the system picks.
int LoopbackSocket(int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  return fd;
}

// Writes the bound port of `fd` to `path`, whole or not at all.
bool PublishPort(int fd, const std::string& path) {
  sockaddr_in self{};
  socklen_t length = sizeof self;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length) != 0) return false;
  const std::string partial = path + ".partial";
  {
    std::ofstream out(partial);
    out << ntohs(self.sin_port) << "\n";
    if (!out.flush()) return false;
  }
  return std::rename(partial.c_str(), path.c_str()) == 0;
}

int Listen(std::chrono::steady_clock::time_point deadline, const std::string& port_file) {
  const int listener = LoopbackSocket(SOCK_STREAM);
  if (listener < 0 || ::listen(listener, 8) != 0) return 1;
  if (!port_file.empty() && !PublishPort(listener, port_file)) return 1;
  std::vector<pollfd> fds = {{listener, POLLIN, 0}};
  char buffer[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      if (i == 0) {
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) fds.push_back({connection, POLLIN, 0});
      } else if (::read(fds[i].fd, buffer, sizeof buffer) <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;  // poll skips it from now on
      }
    }
  }
  return 0;
}

// Writes all of `size` bytes (a blocking socket may take them in parts).
bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(fd, data, size);
    if (put <= 0) return false;
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

int SendPaced(int port, std::size_t bytes_per_second, int seconds) {
  constexpr auto kTick = std::chrono::milliseconds(20);
  constexpr int kTicksPerSecond = 50;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<std::uint16_t>(port));
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) return 1;
  const std::vector<char> chunk(bytes_per_second / kTicksPerSecond, 's');
  auto next = std::chrono::steady_clock::now();
  for (int tick = 0; tick < seconds * kTicksPerSecond; ++tick) {
    if (!WriteAll(fd, chunk.data(), chunk.size())) return 1;
    next += kTick;
    std::this_thread::sleep_until(next);
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ::close(fd);
  return 0;
}

int SendDatagrams(std::chrono::steady_clock::time_point deadline) {
  const int fd = LoopbackSocket(SOCK_DGRAM);
  sockaddr_in self{};
  socklen_t length = sizeof self;
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length) != 0) return 1;
  char buffer[512] = {};
  while (std::chrono::steady_clock::now() < deadline) {
    ::sendto(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&self), length);
    ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto deadline = std::chrono::steady_clock::now() + kLifetime;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "spin") {
    volatile unsigned long counter = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      for (int i = 0; i < 1'000'000; ++i) counter = counter + 1;
    }
    return 0;
  }
  if (mode == "hold" && argc > 2) {
    const std::size_t mib = std::strtoul(argv[2], nullptr, 10);
    std::vector<char> block(mib * 1024 * 1024);
    // Touch every page so that it is resident, with a value the compiler
    // cannot skip.
    std::memset(block.data(), 0x5a, block.size());
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return block[block.size() / 2] == 0x5a ? 0 : 1;
  }
  if (mode == "listen") return Listen(deadline, argc > 2 ? argv[2] : "");
  if (mode == "send" && argc > 4) {
    return SendPaced(std::atoi(argv[2]), std::strtoul(argv[3], nullptr, 10), std::atoi(argv[4]));
  }
  if (mode == "udp") return SendDatagrams(deadline);
  return 2;
}
