#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "Core/platform/net/socket_io.h"

namespace kestrune::hardware {

// Results of pipe operations, as Windows error codes (the client's rules
// are written in them).
inline constexpr std::uint32_t kPipeOk = 0;
inline constexpr std::uint32_t kErrorBrokenPipe = 109;        // ERROR_BROKEN_PIPE
inline constexpr std::uint32_t kErrorPipeNotConnected = 233;  // ERROR_PIPE_NOT_CONNECTED
inline constexpr std::uint32_t kErrorTimeout = 1460;          // ERROR_TIMEOUT

// The errno of a socket operation as a pipe result: EPIPE and ECONNRESET
// are a broken pipe, ENOTCONN a pipe that is not connected, anything else
// keeps its own number.
std::uint32_t PipeErrorFromErrno(int error_number);

// The connection to the companion program's endpoint: open, write one
// record, read one record, ask who is on the other end, close. The client
// holds connections as integer handles (-1 for none), like the pipe HANDLE
// they stand for.
//
// Threading: used by one client, which serialises its calls.
class LHMPipeTransport {
 public:
  virtual ~LHMPipeTransport() = default;

  // A new connection, or -1 when the endpoint cannot be opened.
  virtual int Open() = 0;
  // Sends `bytes` as one record within `deadline`.
  virtual std::uint32_t Write(int handle, std::string_view bytes,
                              std::chrono::milliseconds deadline) = 0;
  // Reads one record of at most `capacity` bytes within `deadline`. An
  // end of stream is a broken pipe.
  virtual std::uint32_t ReadOnce(int handle, char* buffer, std::size_t capacity,
                                 std::chrono::milliseconds deadline, std::size_t& bytes_read) = 0;
  // Who the kernel says is on the other end.
  virtual std::optional<platform::PeerCredentials> Peer(int handle) = 0;
  virtual void Close(int handle) = 0;
};

}  // namespace kestrune::hardware
