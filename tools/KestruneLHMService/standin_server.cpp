#include "tools/KestruneLHMService/standin_server.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Core/platform/net/socket_io.h"

namespace kestrune::lhm_standin {

using platform::UniqueFd;

Request ParseRequest(std::string_view record) {
  // The limit is checked before the line ending is stripped, so it counts the "\n" too: 256 bytes
  // of text plus "\n" is kIgnored.
  if (record.size() > kMaxRequestBytes) return Request::kIgnored;
  if (!record.empty() && record.back() == '\n') {
    record.remove_suffix(1);
    // A "\r" is removed only after a "\n": "BATCH:ALL\r\n" becomes "BATCH:ALL", while
    // "BATCH:ALL\r" matches nothing and is kIgnored.
    if (!record.empty() && record.back() == '\r') record.remove_suffix(1);
  }
  if (record == "BATCH:ALL") return Request::kBatchAll;
  if (record == "SHUTDOWN") return Request::kShutdown;
  return Request::kIgnored;
}

StandinServer::StandinServer(UniqueFd listener, UniqueFd parent_pidfd, UniqueFd signal_fd,
                             const ReplyBoard& board)
    : listener_(std::move(listener)),
      parent_pidfd_(std::move(parent_pidfd)),
      signal_fd_(std::move(signal_fd)),
      board_(board) {}

StandinServer::Exit StandinServer::Run() {
  for (;;) {
    // Fixed slots first, then one per connection.
    std::vector<pollfd> fds = {
        {signal_fd_.get(), POLLIN, 0}, {parent_pidfd_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
    for (const auto& connection : connections_) fds.push_back({connection.get(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return Exit::kPollFailed;
    }
    // The fixed slots are checked in this order, so a signal wins over the parent's end, and both
    // end Run before any connection of this pass is served.
    if (fds[0].revents != 0) return Exit::kSignal;
    if (fds[1].revents != 0) return Exit::kParentEnded;
    if (fds[2].revents != 0) AcceptPending();

    std::vector<int> to_close;
    for (std::size_t i = 3; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      bool shutdown = false;
      if (!Serve(fds[i].fd, shutdown)) to_close.push_back(fds[i].fd);
      if (shutdown) {
        connections_.clear();
        return Exit::kShutdownRequest;
      }
    }
    // Removal waits until every ready connection of this pass is served, because erasing inside
    // the loop would shift connections_ away from the fds built from it.
    std::erase_if(connections_, [&](const UniqueFd& fd) {
      return std::find(to_close.begin(), to_close.end(), fd.get()) != to_close.end();
    });
  }
}

void StandinServer::AcceptPending() {
  for (;;) {
    auto accepted = platform::AcceptConnection(listener_.get());
    if (!accepted.fd) return;  // EAGAIN: nothing more waiting (or a transient error)
    const auto peer = platform::GetPeerCredentials(accepted.fd.get());
    // A dropped peer does not end the loop, so every pending connection is still taken off the
    // backlog.
    if (!peer || peer->uid != ::geteuid()) continue;  // closed unheard
    if (connections_.size() >= kMaxConnections) continue;
    connections_.push_back(std::move(accepted.fd));
  }
}

bool StandinServer::Serve(int fd, bool& shutdown) {
  // One byte more than the longest request tells an over-long record apart.
  char buffer[kMaxRequestBytes + 1];
  // A deadline of now takes what poll already found waiting without blocking the loop, and each
  // receive is parsed as one whole record.
  const auto received = platform::ReceiveOnce(fd, buffer, sizeof(buffer), std::chrono::steady_clock::now());
  if (received.timed_out) return true;  // woken without data after all
  if (!received.ok() || received.bytes == 0) return false;  // error or the peer closed
  switch (ParseRequest(std::string_view(buffer, received.bytes))) {
    case Request::kBatchAll: {
      const auto reply = board_.Latest();
      const auto sent = platform::SendAll(fd, *reply, std::chrono::steady_clock::now() + kSendDeadline);
      return sent.ok();
    }
    case Request::kShutdown:
      shutdown = true;
      // Returning false with the flag set makes Run clear every connection and return
      // kShutdownRequest.
      return false;
    case Request::kIgnored:
      return true;
  }
  return true;
}

}  // namespace kestrune::lhm_standin
