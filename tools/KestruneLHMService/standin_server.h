#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>
#include <vector>

#include "Core/platform/base/unique_fd.h"
#include "tools/KestruneLHMService/reply_board.h"

namespace kestrune::lhm_standin {

// What a request record asks for.
enum class Request { kBatchAll, kShutdown, kIgnored };

// Longest request record the stand-in reads; longer ones are ignored.
inline constexpr std::size_t kMaxRequestBytes = 256;

// One record without one trailing "\n" and one "\r" before it; records
// longer than kMaxRequestBytes, and any other text, are kIgnored.
Request ParseRequest(std::string_view record);

// Serves the companion socket from one poll loop: the listening socket, up
// to kMaxConnections connections, the parent's pidfd and a signalfd for
// SIGTERM and SIGINT. A connection whose peer runs under another uid than
// this process's effective uid is closed at once, before it can ask
// anything.
//
// Threading: Run is called on the main thread; the board is the only state
// shared with the sampler thread.
class StandinServer {
 public:
  enum class Exit { kShutdownRequest, kParentEnded, kSignal, kPollFailed };

  static constexpr std::size_t kMaxConnections = 16;
  static constexpr std::chrono::milliseconds kSendDeadline{1000};

  StandinServer(platform::UniqueFd listener, platform::UniqueFd parent_pidfd, platform::UniqueFd signal_fd,
                const ReplyBoard& board);

  // Serves until a stop reason occurs, then closes every connection.
  Exit Run();

 private:
  void AcceptPending();
  // False when the connection is to be closed.
  bool Serve(int fd, bool& shutdown);

  platform::UniqueFd listener_;
  platform::UniqueFd parent_pidfd_;
  platform::UniqueFd signal_fd_;
  const ReplyBoard& board_;
  std::vector<platform::UniqueFd> connections_;
};

}  // namespace kestrune::lhm_standin
