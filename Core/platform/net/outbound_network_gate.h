#pragma once

#include <string_view>

#include "Core/platform/base/environment.h"

struct sockaddr;

namespace kestrune::platform {

// Every connection to a non-loopback address asks this gate first. It is
// closed unless KESTRUNE_ALLOW_EXTERNAL_NETWORK is exactly "1"; while closed
// only loopback destinations pass, and anything else fails at once, before
// any name lookup.
//
// The checks are virtual so that a test can see what a client asked.
//
// Threading: immutable after construction; safe to share.
class OutboundNetworkGate {
 public:
  // Error text callers report for a destination the closed gate refused.
  static constexpr const char* kRefusedError = "unreachable";

  explicit OutboundNetworkGate(const Environment& env);
  virtual ~OutboundNetworkGate() = default;

  // The process-wide gate; reads the environment once, at first use.
  static const OutboundNetworkGate& Instance();

  bool IsOpen() const { return open_; }

  // Before any name lookup: true when `host` may be contacted. Loopback
  // names always pass: "localhost" (any case), 127.0.0.0/8, "::1", "[::1]"
  // and "::ffff:127.x.x.x" (with or without brackets).
  virtual bool CheckHost(std::string_view host) const;

  // For sockets opened on a resolved address (raw and ping sockets, the
  // open-socket hook of the HTTP client). A null address is refused.
  virtual bool CheckAddress(const sockaddr* address) const;

  static bool IsLoopbackHost(std::string_view host);
  static bool IsLoopbackAddress(const sockaddr* address);

 private:
  bool open_;
};

}  // namespace kestrune::platform
