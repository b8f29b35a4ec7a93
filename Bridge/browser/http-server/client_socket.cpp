/*
 * Implements ClientSocket's two locks: writes are serialised on write_mutex_, and access to the
 * descriptor on state_mutex_. A failed send or a close sets dead_, so later writes return false
 * before any system call.
 */
#include "Bridge/browser/http-server/client_socket.h"

#include <utility>

#include "Core/platform/net/socket_io.h"
#include "Core/platform/net/tcp_socket.h"

namespace kestrune::service {
namespace {

// What a graceful close reads away before it closes; more than any request
// the server accepts.
constexpr std::size_t kDrainLimit = 256 * 1024;

}  // namespace

ClientSocket::ClientSocket(kestrune::platform::UniqueFd fd) : fd_(std::move(fd)) {}

int ClientSocket::fd() const {
  // Locked so that reading the number cannot race with the reset in CloseGracefully.
  std::lock_guard lock(state_mutex_);
  return fd_.get();
}

bool ClientSocket::Write(std::string_view bytes, kestrune::platform::IoDeadline deadline) {
  std::lock_guard lock(write_mutex_);
  return WriteLocked(bytes, deadline);
}

bool ClientSocket::WriteLocked(std::string_view bytes, kestrune::platform::IoDeadline deadline) {
  if (dead_.load()) return false;
  // state_mutex_ is held only while fd() reads the number. The send runs without it, so Shutdown
  // can interrupt a blocked send.
  const int fd = this->fd();
  // A negative number means CloseGracefully already ran.
  if (fd < 0) {
    dead_.store(true);
    return false;
  }
  const auto result = kestrune::platform::SendAll(fd, bytes, deadline);
  if (!result.ok()) dead_.store(true);
  return result.ok();
}

void ClientSocket::Shutdown() {
  std::lock_guard lock(state_mutex_);
  kestrune::platform::ShutdownBoth(fd_.get());
}

void ClientSocket::CloseGracefully() {
  // Taken in the order write lock, then state lock. Shutdown takes only the state lock, so it
  // never waits behind a write.
  std::lock_guard write_lock(write_mutex_);
  std::lock_guard lock(state_mutex_);
  // A second call finds the descriptor already reset and returns here.
  if (!fd_) return;
  kestrune::platform::ShutdownWrite(fd_.get());
  kestrune::platform::DrainInput(fd_.get(), kDrainLimit);
  fd_.reset();
  dead_.store(true);
}

}  // namespace kestrune::service
