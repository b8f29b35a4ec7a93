#include "Core/platform/net/tcp_socket_sweeper.h"

#include <optional>
#include <utility>

namespace kestrune::platform {
namespace {

// A socket with a process side: one the kernel counts as open. TIME_WAIT
// and half-open entries have neither an inode nor counters.
bool IsOpen(const TcpSocketCounters& socket) { return socket.inode != 0 || socket.has_counters; }

}  // namespace

TcpSocketDump TcpSocketSweeper::Sweep() {
  if (known_ && open_.size() <= kMaxLookups) {
    std::optional<std::vector<TcpSocketCounters>> found = source_.Lookup(open_);
    if (found) {
      // A connection closed since may answer as its TIME_WAIT entry.
      std::erase_if(*found, [](const TcpSocketCounters& socket) { return !IsOpen(socket); });
      // Counted after the lookups: a socket opened before this count and
      // not among the last sweep's makes the count larger than the found.
      const std::optional<std::uint64_t> open = source_.CountOpen();
      if (open && *open == found->size()) {
        open_ = std::move(*found);
        return TcpSocketDump{0, open_};
      }
    }
  }
  ++walks_;
  TcpSocketDump dump = source_.Dump();
  known_ = dump.error == 0;
  open_.clear();
  if (known_) {
    for (const TcpSocketCounters& socket : dump.sockets) {
      if (IsOpen(socket)) open_.push_back(socket);
    }
  }
  return dump;
}

}  // namespace kestrune::platform
