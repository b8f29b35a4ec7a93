/*
 * Turns the errno values of socket calls into the Windows-style pipe result codes that the
 * client's rules are written in.
 */
#include "LHMService/integration/lhm_pipe_transport.h"

#include <cerrno>

namespace kestrune::hardware {

std::uint32_t PipeErrorFromErrno(int error_number) {
  switch (error_number) {
    case EPIPE:
    case ECONNRESET:
      return kErrorBrokenPipe;
    case ENOTCONN:
      return kErrorPipeNotConnected;
    default:
      return static_cast<std::uint32_t>(error_number);
  }
}

}  // namespace kestrune::hardware
