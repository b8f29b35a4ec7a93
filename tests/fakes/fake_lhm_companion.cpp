// A stand-in for the companion sensor program, for tests of the client. It
// speaks the companion's protocol on the same endpoint and misbehaves on
// request.
//
// Usage: <program> <parent pid>. Like the real companion it exits when the
// parent pid ends (unless parent_watch=0). Its behaviour comes from the file
// "<program>.conf" beside it, one "key=value" per line:
//   exit=N             exit with code N at once
//   never_listen=1     never create the endpoint (wait for the parent)
//   listen_after_ms=T  create the endpoint after T ms
//   reply_after_ms=T   answer each BATCH:ALL T ms late
//   reply_file=PATH    answer with the bytes of PATH (default: a small reply)
//   die_after=N        end abruptly right after the N-th reply
//   ignore_shutdown=1  stay on SHUTDOWN
//   drop_uid=U         switch to uid and gid U before listening
//   record=PATH        append every record received as "<length>:<bytes>\n";
//                      a request that arrives while another is unanswered
//                      appends "-1:overlap\n"
//   parent_watch=0     do not exit with the parent
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Core/platform/base/file_system.h"
#include "Core/platform/net/pipe_path.h"
#include "Core/platform/process/process_watch.h"
#include "Core/platform/net/socket_io.h"
#include "Core/platform/base/unique_fd.h"

namespace {

using kestrune::platform::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPipeName = "\\\\.\\pipe\\KestruneLHMService";
constexpr int kBacklog = 8;
constexpr std::size_t kMaxRequest = 4096;
constexpr int kBadArguments = 2;
constexpr std::size_t kMaxFileBytes = 1u << 20;

std::string ReadWholeFile(const std::string& path) {
  return kestrune::platform::ReadTextFile(path, kMaxFileBytes).value_or(std::string());
}

constexpr std::string_view kDefaultReply =
    "CPU:{\"Sensors\":[{\"Name\":\"CPU Total\",\"Identifier\":\"/cpu/0/load/0\",\"Hardware\":"
    "\"Fake CPU\",\"Type\":\"Load\",\"Value\":12.5}]}\n"
    "GPU:{\"Sensors\":[]}\n"
    "MEMORY:{\"Sensors\":[{\"Name\":\"Memory\",\"Identifier\":\"/ram/load/0\",\"Hardware\":"
    "\"Generic Memory\",\"Type\":\"Load\",\"Value\":40}]}\n"
    "STORAGE:{\"Sensors\":[]}\n"
    "MOTHERBOARD:{\"Sensors\":[]}\n"
    "BATTERY:{\"Sensors\":[]}\n";

std::map<std::string, std::string> ReadConfig(const std::string& path) {
  std::map<std::string, std::string> config;
  const std::string text = ReadWholeFile(path);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (const auto eq = line.find('='); eq != std::string::npos) {
      config[line.substr(0, eq)] = line.substr(eq + 1);
    }
    start = end + 1;
  }
  return config;
}

class FakeCompanion {
 public:
  FakeCompanion(std::map<std::string, std::string> config, int parent_pidfd)
      : config_(std::move(config)), parent_(parent_pidfd) {}

  int Run() {
    auto endpoint = kestrune::platform::PipeSocketPath(kPipeName);
    if (!endpoint.path) return kBadArguments;
    path_ = *endpoint.path;
    std::string error;
    kestrune::platform::EnsurePipesFolder(path_.parent_path(), error);

    if (Flag("never_listen")) return WaitForParent(-1);
    if (const long delay = Number("listen_after_ms", 0); delay > 0) {
      if (WaitForParent(static_cast<int>(delay)) == 0) return 0;
    }
    if (!Listen()) return 1;

    for (;;) {
      std::vector<pollfd> fds;
      fds.push_back({listen_.get(), POLLIN, 0});
      fds.push_back({parent_.get(), POLLIN, 0});
      for (const UniqueFd& c : connections_) fds.push_back({c.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), PollTimeout()) < 0 && errno != EINTR) return 1;
      if (fds[1].revents != 0) Exit(0);
      if (fds[0].revents & POLLIN) {
        auto accepted = kestrune::platform::AcceptConnection(listen_.get());
        if (accepted.fd.valid()) connections_.push_back(std::move(accepted.fd));
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents != 0 && !Serve(fds[i].fd)) CloseConnection(fds[i].fd);
      }
      if (pending_ && Clock::now() >= pending_->due) {
        const int fd = pending_->fd;
        pending_.reset();
        char probe;
        if (::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) > 0) Record("overlap", true);
        Reply(fd);
      }
    }
  }

 private:
  struct PendingReply {
    int fd;
    Clock::time_point due;
  };

  bool Flag(const std::string& key) const {
    auto it = config_.find(key);
    return it != config_.end() && it->second == "1";
  }
  long Number(const std::string& key, long fallback) const {
    auto it = config_.find(key);
    return it == config_.end() ? fallback : std::strtol(it->second.c_str(), nullptr, 10);
  }
  std::string Text(const std::string& key) const {
    auto it = config_.find(key);
    return it == config_.end() ? std::string() : it->second;
  }

  int PollTimeout() const {
    if (!pending_) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(pending_->due - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
  }

  // 0 when the parent ended, 1 when the time ran out.
  int WaitForParent(int timeout_ms) {
    pollfd entry{parent_.get(), POLLIN, 0};
    for (;;) {
      const int rc = ::poll(&entry, parent_.valid() ? 1 : 0, timeout_ms);
      if (rc > 0) return 0;
      if (rc == 0) return 1;
      if (errno != EINTR) return 1;
    }
  }

  bool Listen() {
    ::umask(077);
    ::unlink(path_.c_str());
    const long drop_uid = Number("drop_uid", -1);
    if (drop_uid < 0) {
      auto listening = kestrune::platform::ListenSeqPacket(path_, kBacklog);
      listen_ = std::move(listening.fd);
      return listen_.valid();
    }
    // The kernel records a listener's credentials when it starts listening,
    // so switch users between bind and listen.
    listen_.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    if (::bind(listen_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return false;
    const auto id = static_cast<uid_t>(drop_uid);
    if (::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0) return false;
    return ::listen(listen_.get(), kBacklog) == 0;
  }

  void Record(std::string_view bytes, bool overlap = false) {
    const std::string file = Text("record");
    if (file.empty()) return;
    const std::string entry = overlap ? std::string("-1:overlap\n")
                                      : std::to_string(bytes.size()) + ":" + std::string(bytes) + "\n";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    [[maybe_unused]] ssize_t written = ::write(fd, entry.data(), entry.size());
    ::close(fd);
  }

  // False when the connection should be closed.
  bool Serve(int fd) {
    char buffer[kMaxRequest];
    const ssize_t got = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (got < 0) return errno == EAGAIN || errno == EINTR;
    if (got == 0) return false;
    std::string_view request(buffer, static_cast<std::size_t>(got));
    Record(request);
    if (!request.empty() && request.back() == '\n') request.remove_suffix(1);
    if (!request.empty() && request.back() == '\r') request.remove_suffix(1);
    if (request == "SHUTDOWN") {
      if (!Flag("ignore_shutdown")) Exit(0);
      return true;
    }
    if (request != "BATCH:ALL") return true;
    if (const long delay = Number("reply_after_ms", 0); delay > 0) {
      if (pending_) Record("overlap", true);
      pending_ = PendingReply{fd, Clock::now() + std::chrono::milliseconds(delay)};
      return true;
    }
    Reply(fd);
    return true;
  }

  void Reply(int fd) {
    const std::string file = Text("reply_file");
    const std::string reply = file.empty() ? std::string(kDefaultReply) : ReadWholeFile(file);
    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    ++replies_;
    if (replies_ == Number("die_after", -1)) ::_exit(0);  // abruptly, socket left behind
  }

  void CloseConnection(int fd) {
    if (pending_ && pending_->fd == fd) pending_.reset();
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
      if (it->get() == fd) {
        connections_.erase(it);
        return;
      }
    }
  }

  [[noreturn]] void Exit(int code) {
    ::unlink(path_.c_str());
    ::_exit(code);
  }

  std::map<std::string, std::string> config_;
  UniqueFd parent_;
  std::filesystem::path path_;
  UniqueFd listen_;
  std::vector<UniqueFd> connections_;
  std::optional<PendingReply> pending_;
  long replies_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return kBadArguments;
  char* end = nullptr;
  const long parent = std::strtol(argv[1], &end, 10);
  if (end == argv[1] || *end != '\0' || parent <= 0) return kBadArguments;

  auto config = ReadConfig(std::string(argv[0]) + ".conf");
  if (auto it = config.find("exit"); it != config.end()) return std::atoi(it->second.c_str());

  int parent_pidfd = -1;
  if (config["parent_watch"] != "0") {
    auto watch = kestrune::platform::WatchProcess(static_cast<int>(parent));
    if (!watch.pidfd.valid()) return kBadArguments;
    parent_pidfd = watch.pidfd.release();
  }
  return FakeCompanion(std::move(config), parent_pidfd).Run();
}
