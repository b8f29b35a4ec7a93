// KestruneLHMService: the Linux stand-in for the companion sensor program.
//
//   KestruneLHMService <service pid>
//
// Serves the companion protocol (see reply_format.h) on
// <data root>/Kestrune/pipes/KestruneLHMService with readings from the
// host's /proc and /sys (or the tree named by KESTRUNE_HOST_ROOT), and exits
// when the service whose pid it was given ends, when asked "SHUTDOWN", or on
// SIGTERM or SIGINT. It writes nothing on standard output or error; setup
// failures go to the system log.
//
// Exit codes: 0 after an orderly end, 1 when the endpoint cannot be set up
// or serving fails, 2 when the argument is missing, malformed or names no
// live process.
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "Core/platform/base/clock.h"
#include "Core/platform/base/event_log_sink.h"
#include "Core/platform/base/file_system.h"
#include "Core/platform/files/host_root.h"
#include "Core/platform/net/pipe_path.h"
#include "Core/platform/process/process_watch.h"
#include "Core/platform/net/socket_io.h"
#include "Core/platform/files/sysfs.h"
#include "tools/KestruneLHMService/reply_board.h"
#include "tools/KestruneLHMService/sampler_loop.h"
#include "tools/KestruneLHMService/section_builders.h"
#include "tools/KestruneLHMService/standin_server.h"

namespace {

namespace fs = std::filesystem;
namespace platform = kestrune::platform;
using kestrune::lhm_standin::StandinServer;

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitBadArguments = 2;
constexpr std::string_view kPipeName = "\\\\.\\pipe\\KestruneLHMService";
constexpr std::string_view kLogSource = "KestruneLHMService";
// The service opens and closes one connection during its old-instance
// check and then keeps one; a few more may queue while the loop is busy.
constexpr int kListenBacklog = 8;

void ReportFailure(const std::string& text) {
  platform::SystemEventLogSink().Report(kLogSource, platform::EventLogType::kError, text);
}

// Identity of the socket file this instance bound, so that it never removes
// the socket of a newer instance that replaced it.
struct SocketFile {
  fs::path path;
  dev_t device = 0;
  ino_t inode = 0;
};

void RemoveOwnSocket(const SocketFile& socket) {
  struct stat st {};
  if (::lstat(socket.path.c_str(), &st) == 0 && st.st_dev == socket.device && st.st_ino == socket.inode) {
    ::unlink(socket.path.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return kExitBadArguments;
  const auto pid = platform::ParseInteger(argv[1]);
  if (!pid || *pid <= 0 || *pid > INT32_MAX) return kExitBadArguments;
  auto parent = platform::WatchProcess(static_cast<int>(*pid));
  if (!parent.pidfd) return kExitBadArguments;

  // SIGTERM and SIGINT arrive through a signalfd in the poll loop; they are
  // blocked before any thread starts so that no thread takes them instead.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  platform::UniqueFd signal_fd(::signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signal_fd) {
    ReportFailure("signalfd failed: " + platform::SystemErrorText(errno));
    return kExitFailure;
  }
  ::signal(SIGPIPE, SIG_IGN);  // every send uses MSG_NOSIGNAL as well

  const auto endpoint = platform::PipeSocketPath(kPipeName);
  if (!endpoint.path) {
    ReportFailure("no companion endpoint: " + endpoint.error);
    return kExitFailure;
  }
  std::string why;
  if (!platform::EnsurePipesFolder(endpoint.path->parent_path(), why)) {
    ReportFailure("refusing the pipes folder: " + why);
    return kExitFailure;
  }

  // The newest instance owns the name: a socket left by an earlier one
  // (even a live one) is replaced. The service checks the peer's pid, so it
  // still talks only to the child it started.
  // Sockets are created with 0777 less the umask, so 0177 gives 0600.
  ::umask(0177);
  SocketFile socket{*endpoint.path};
  auto listening = platform::ListenSeqPacket(socket.path, kListenBacklog);
  for (int attempt = 0; !listening.fd && listening.error == EADDRINUSE && attempt < 2; ++attempt) {
    ::unlink(socket.path.c_str());
    listening = platform::ListenSeqPacket(socket.path, kListenBacklog);
  }
  if (!listening.fd) {
    ReportFailure("cannot listen on " + socket.path.string() + ": " + platform::SystemErrorText(listening.error));
    return kExitFailure;
  }
  struct stat st {};
  if (::lstat(socket.path.c_str(), &st) == 0) {
    socket.device = st.st_dev;
    socket.inode = st.st_ino;
  }

  kestrune::lhm_standin::ReplyBoard board(kestrune::lhm_standin::BuildReply(nullptr, nullptr));
  kestrune::lhm_standin::SamplerLoop sampler(platform::HostRoot::FromEnvironment(), platform::SystemClock(), board);
  sampler.Start();

  StandinServer server(std::move(listening.fd), std::move(parent.pidfd), std::move(signal_fd), board);
  const StandinServer::Exit reason = server.Run();
  RemoveOwnSocket(socket);
  // Leave at once: a sample in progress may block on a slow sensor read,
  // and nothing is left to save.
  ::_exit(reason == StandinServer::Exit::kPollFailed ? kExitFailure : kExitOk);
}
