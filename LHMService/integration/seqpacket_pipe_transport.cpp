/*
 * Implements LHMPipeTransport with the platform's SOCK_SEQPACKET helpers: each call turns its
 * relative deadline into a steady_clock point when it starts, and maps timeouts and errno values
 * onto the pipe status codes the client compares against.
 */
#include "LHMService/integration/seqpacket_pipe_transport.h"

#include <unistd.h>

namespace kestrune::hardware {

SeqPacketPipeTransport::SeqPacketPipeTransport(std::filesystem::path socket_path)
    : socket_path_(std::move(socket_path)) {}

int SeqPacketPipeTransport::Open() {
  platform::SocketResult connection = platform::ConnectSeqPacket(socket_path_);
  if (!connection.fd.valid()) return -1;
  // Ownership of the descriptor passes to the caller, who must give it back through Close.
  return connection.fd.release();
}

std::uint32_t SeqPacketPipeTransport::Write(int handle, std::string_view bytes,
                                            std::chrono::milliseconds deadline) {
  // The whole record must go out before the deadline; a timeout is reported ahead of any errno.
  const auto result = platform::SendAll(handle, bytes, std::chrono::steady_clock::now() + deadline);
  if (result.timed_out) return kErrorTimeout;
  if (result.error != 0) return PipeErrorFromErrno(result.error);
  return kPipeOk;
}

std::uint32_t SeqPacketPipeTransport::ReadOnce(int handle, char* buffer, std::size_t capacity,
                                               std::chrono::milliseconds deadline,
                                               std::size_t& bytes_read) {
  // Zeroed first, so every failure reports 0 bytes.
  bytes_read = 0;
  const auto result =
      platform::ReceiveOnce(handle, buffer, capacity, std::chrono::steady_clock::now() + deadline);
  if (result.timed_out) return kErrorTimeout;
  if (result.error != 0) return PipeErrorFromErrno(result.error);
  // A SEQPACKET peer that closed reads as 0 bytes; so does an empty record,
  // which the companion never sends.
  if (result.bytes == 0) return kErrorBrokenPipe;
  bytes_read = result.bytes;
  return kPipeOk;
}

std::optional<platform::PeerCredentials> SeqPacketPipeTransport::Peer(int handle) {
  return platform::GetPeerCredentials(handle);
}

void SeqPacketPipeTransport::Close(int handle) {
  // Negative handles, such as the -1 sentinel, are ignored.
  if (handle >= 0) ::close(handle);
}

}  // namespace kestrune::hardware
