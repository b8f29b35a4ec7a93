#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "LHMService/integration/lhm_pipe_transport.h"

namespace kestrune::hardware::testing {

// A scripted transport: each Open, Write and ReadOnce takes the next
// scripted result (open succeeds, writes succeed and reads fail with 109
// once a script runs out). It hands out made-up handles, tracks which are
// open, and records what was written.
//
// Threading: one test thread.
class FakePipeTransport final : public LHMPipeTransport {
 public:
  struct ReadResult {
    std::uint32_t code = kPipeOk;
    std::string bytes;
  };

  std::deque<bool> opens;
  std::deque<std::uint32_t> writes;
  std::deque<ReadResult> reads;
  platform::PeerCredentials peer{0, ::geteuid(), ::getegid()};

  std::set<int> open_handles;
  std::vector<std::string> written;
  int open_calls = 0;

  void QueueReply(std::string bytes) { reads.push_back({kPipeOk, std::move(bytes)}); }

  int Open() override {
    ++open_calls;
    if (!opens.empty()) {
      const bool ok = opens.front();
      opens.pop_front();
      if (!ok) return -1;
    }
    const int handle = next_handle_++;
    open_handles.insert(handle);
    return handle;
  }

  std::uint32_t Write(int handle, std::string_view bytes, std::chrono::milliseconds) override {
    if (open_handles.count(handle) == 0) return kErrorPipeNotConnected;
    written.emplace_back(bytes);
    if (writes.empty()) return kPipeOk;
    const std::uint32_t result = writes.front();
    writes.pop_front();
    return result;
  }

  std::uint32_t ReadOnce(int handle, char* buffer, std::size_t capacity, std::chrono::milliseconds,
                         std::size_t& bytes_read) override {
    bytes_read = 0;
    if (open_handles.count(handle) == 0) return kErrorPipeNotConnected;
    if (reads.empty()) return kErrorBrokenPipe;
    ReadResult result = std::move(reads.front());
    reads.pop_front();
    bytes_read = std::min(capacity, result.bytes.size());
    std::memcpy(buffer, result.bytes.data(), bytes_read);
    return result.code;
  }

  std::optional<platform::PeerCredentials> Peer(int) override { return peer; }

  void Close(int handle) override { open_handles.erase(handle); }

 private:
  int next_handle_ = 100;
};

}  // namespace kestrune::hardware::testing
