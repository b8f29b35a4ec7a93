#pragma once

#include <sys/socket.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Core/platform/net/sock_diag_source.h"
#include "Core/platform/net/socket_owner_lookup.h"

namespace kestrune::testing {

// A TCP socket with counters, for the fakes below.
inline platform::TcpSocketCounters TcpSocket(std::uint64_t cookie, std::uint64_t inode,
                                             std::uint64_t sent, std::uint64_t received,
                                             std::uint64_t retrans = 0,
                                             std::uint8_t family = AF_INET) {
  platform::TcpSocketCounters socket;
  socket.cookie = cookie;
  socket.inode = inode;
  socket.family = family;
  socket.has_counters = true;
  socket.bytes_sent = sent;
  socket.bytes_retrans = retrans;
  socket.bytes_received = received;
  return socket;
}

// Socket diagnostics scripted by the test: every dump returns the sockets
// last set, destroy messages are handed to the waiting sampler as they are
// pushed, and waits end on the injected clock.
//
// Threading: every member is safe from any thread.
class FakeSockDiagSource final : public platform::SockDiagSource {
 public:
  void SetOpenError(int error) {
    std::lock_guard lock(mutex_);
    open_error_ = error;
  }
  void SetSockets(std::vector<platform::TcpSocketCounters> sockets) {
    std::lock_guard lock(mutex_);
    sockets_ = std::move(sockets);
  }
  void PushDestroyed(std::vector<platform::TcpSocketCounters> sockets) {
    {
      std::lock_guard lock(mutex_);
      destroyed_.insert(destroyed_.end(), sockets.begin(), sockets.end());
    }
    cv_.notify_all();
  }
  int Dumps() const {
    std::lock_guard lock(mutex_);
    return dumps_;
  }
  bool IsOpen() const {
    std::lock_guard lock(mutex_);
    return open_;
  }

  int Open() override {
    std::lock_guard lock(mutex_);
    open_ = open_error_ == 0;
    return open_error_;
  }
  platform::TcpSocketDump Dump() override {
    std::lock_guard lock(mutex_);
    ++dumps_;
    return {0, sockets_};
  }
  std::vector<platform::TcpSocketCounters> WaitForDestroyed(platform::Clock::SteadyTime deadline,
                                                            const platform::Clock& clock) override {
    std::unique_lock lock(mutex_);
    clock.WaitUntil(cv_, lock, deadline, [this] { return interrupted_ || !destroyed_.empty(); });
    interrupted_ = false;
    return std::exchange(destroyed_, {});
  }
  void Interrupt() override {
    {
      std::lock_guard lock(mutex_);
      interrupted_ = true;
    }
    cv_.notify_all();
  }
  void Close() override {
    std::lock_guard lock(mutex_);
    open_ = false;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  int open_error_ = 0;
  bool open_ = false;
  bool interrupted_ = false;
  int dumps_ = 0;
  std::vector<platform::TcpSocketCounters> sockets_;
  std::vector<platform::TcpSocketCounters> destroyed_;
};

// An owner cache over a scripted truth: a lookup that misses an inode walks
// (copies the truth into the cache) unless the test has spent the walk.
//
// Threading: every member is safe from any thread.
class FakeSocketOwnerLookup final : public platform::SocketOwnerLookup {
 public:
  void SetHolders(std::uint64_t inode, std::vector<std::uint32_t> pids) {
    std::lock_guard lock(mutex_);
    truth_[inode] = std::move(pids);
  }
  void SetWalkAllowed(bool allowed) {
    std::lock_guard lock(mutex_);
    walk_allowed_ = allowed;
  }

  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> OwnersOf(
      const std::vector<std::uint64_t>& inodes) override {
    std::lock_guard lock(mutex_);
    bool missing = false;
    for (const auto inode : inodes) missing = missing || !cache_.contains(inode);
    if (missing && walk_allowed_) {
      cache_ = truth_;
      ++walks_;
    }
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> owners;
    for (const auto inode : inodes) {
      if (const auto found = cache_.find(inode); found != cache_.end()) owners.insert(*found);
    }
    return owners;
  }
  std::uint64_t WalkCount() const override {
    std::lock_guard lock(mutex_);
    return walks_;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> truth_;
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> cache_;
  bool walk_allowed_ = true;
  std::uint64_t walks_ = 0;
};

}  // namespace kestrune::testing
