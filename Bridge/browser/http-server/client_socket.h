#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string_view>

#include "Core/platform/net/socket_io.h"
#include "Core/platform/base/unique_fd.h"

namespace kestrune::service {

// One accepted connection of the HTTP server, shared between the thread
// that answers it, the live-event lists that may keep it, and Stop, which
// must be able to end transfers blocked on it. The descriptor is closed
// exactly once: by Close or by the destructor of the last owner, never
// while another thread may still use its number.
//
// Threading:
//  - write_mutex_ serialises writes, so two messages never interleave on
//    the wire; Close takes it too and so waits for a write in progress.
//  - state_mutex_ guards the descriptor's validity; Shutdown takes only
//    this one, so it ends a blocked write at once instead of waiting for it.
//  - dead_ is atomic: once a write failed, later writes fail at once.
class ClientSocket {
 public:
  explicit ClientSocket(kestrune::platform::UniqueFd fd);
  ~ClientSocket() = default;

  ClientSocket(const ClientSocket&) = delete;
  ClientSocket& operator=(const ClientSocket&) = delete;

  // The descriptor for the answering thread's own reads and writes; -1 once
  // closed.
  int fd() const;

  // Sends all bytes by `deadline`; false (and dead from then on) when the
  // peer is gone, an error occurs or the time runs out. A deadline already
  // passed still sends what fits into the socket buffer at once.
  bool Write(std::string_view bytes, kestrune::platform::IoDeadline deadline);

  // For a caller that must keep others out across several writes.
  std::unique_lock<std::mutex> LockWrites() { return std::unique_lock(write_mutex_); }
  bool WriteLocked(std::string_view bytes, kestrune::platform::IoDeadline deadline);

  bool dead() const { return dead_.load(); }
  void MarkDead() { dead_.store(true); }

  // shutdown(SHUT_RDWR): blocked reads and writes return, the peer sees the
  // end of the stream. The descriptor stays open until Close.
  void Shutdown();

  // Shuts the write side down, discards what already arrived and closes, so
  // that unread input does not turn the close into a reset. Idempotent.
  void CloseGracefully();

 private:
  mutable std::mutex state_mutex_;
  std::mutex write_mutex_;
  kestrune::platform::UniqueFd fd_;  // guarded by state_mutex_ (closed also under write_mutex_)
  std::atomic<bool> dead_{false};
};

}  // namespace kestrune::service
