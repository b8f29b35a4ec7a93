#pragma once

#include <netinet/in.h>

#include <chrono>

#include "Core/platform/net/socket_io.h"

namespace kestrune::platform {

// One ICMP echo to an IPv4 address: a ping socket, else a raw socket (root)
// when the system forbids ping sockets. The 32-byte payload is "Data Buffer"
// and zeros. Only an echo reply from the destination with our identifier
// and sequence counts.
//
// Threading: safe from any thread (one socket per call).
class IcmpEcho {
 public:
  enum class Outcome { kReply, kNoSocket, kNoReply };
  struct Result {
    Outcome outcome = Outcome::kNoReply;
    std::chrono::milliseconds round_trip{0};  // whole ms, truncated
  };

  // Opens the socket kind that works here; both CLOEXEC.
  static SocketResult OpenSocket(bool& raw);

  static Result Send(const sockaddr_in& destination, std::chrono::milliseconds timeout);
};

}  // namespace kestrune::platform
