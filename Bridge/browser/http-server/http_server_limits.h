#pragma once

#include <chrono>
#include <cstddef>

namespace kestrune::service {

// The handler pool has one thread per online processor, within these
// bounds: two keep a slow route from holding up every other request, and
// more than sixteen only add switching for what are short, mostly
// memory-bound answers.
inline constexpr std::size_t kMinHandlerThreads = 2;
inline constexpr std::size_t kMaxHandlerThreads = 16;

// The pool's size for `online_processors` (any count, a failed read's 0
// included).
constexpr std::size_t HandlerThreadsFor(int online_processors) {
  const std::size_t wanted = online_processors > 0 ? static_cast<std::size_t>(online_processors) : 0;
  return wanted < kMinHandlerThreads   ? kMinHandlerThreads
         : wanted > kMaxHandlerThreads ? kMaxHandlerThreads
                                       : wanted;
}

// Every bound the HTTP server puts on its clients, in one place. The
// defaults are the service's; tests set short time-outs before Start.
struct HttpServerLimits {
  // Request line plus headers plus the blank line; more is answered 431.
  std::size_t max_header_bytes = 16 * 1024;
  // Content-Length above this is answered 413 without reading the body.
  std::size_t max_body_bytes = 64 * 1024;
  // The whole request must arrive within this time after the connection
  // was accepted; a slow or silent client is then dropped.
  std::chrono::milliseconds request_timeout{10000};
  // Kernel send/receive time-outs on accepted connections, and the longest
  // an answer may go without progress before the connection is closed.
  std::chrono::milliseconds io_timeout{10000};
  // Complete requests waiting for a handler thread; the next one is
  // answered 503 "Server busy" at once.
  std::size_t max_waiting_requests = 64;
  // Threads of the handler pool; 0 means HandlerThreadsFor(the online
  // processors).
  std::size_t handler_threads = 0;
  // Open clients per live-event stream; the next one is answered 503.
  std::size_t max_stream_clients = 32;
  // The longest one live-event message may take to reach one client; a
  // client that does not take it in time is dropped.
  std::chrono::milliseconds stream_write_timeout{2000};
};

}  // namespace kestrune::service
