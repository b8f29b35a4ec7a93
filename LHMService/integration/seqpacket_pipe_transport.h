#pragma once

#include <filesystem>

#include "LHMService/integration/lhm_pipe_transport.h"

namespace kestrune::hardware {

// The companion endpoint on Linux: an AF_UNIX SOCK_SEQPACKET socket, which
// keeps record boundaries as the Windows message pipe does. One send is one
// record; one receive returns one whole record, and the kernel discards
// whatever does not fit the buffer. Sends never raise SIGPIPE. ENOENT,
// ECONNREFUSED, EAGAIN and every other connect failure mean "cannot open".
//
// Threading: as LHMPipeTransport.
class SeqPacketPipeTransport final : public LHMPipeTransport {
 public:
  explicit SeqPacketPipeTransport(std::filesystem::path socket_path);

  int Open() override;
  std::uint32_t Write(int handle, std::string_view bytes,
                      std::chrono::milliseconds deadline) override;
  std::uint32_t ReadOnce(int handle, char* buffer, std::size_t capacity,
                         std::chrono::milliseconds deadline, std::size_t& bytes_read) override;
  std::optional<platform::PeerCredentials> Peer(int handle) override;
  void Close(int handle) override;

 private:
  std::filesystem::path socket_path_;
};

}  // namespace kestrune::hardware
