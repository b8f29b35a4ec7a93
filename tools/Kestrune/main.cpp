// Kestrune: the stand-in for the desktop program. It runs until asked to
// end (SIGTERM or SIGINT) and then exits 0, so that an update has a
// desktop program to end before replacing its file.
//
//   Kestrune             wait for SIGTERM or SIGINT
//   Kestrune --version   print the version and exit
#include <signal.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kDesktopStandinVersion = "1.0.0";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("Kestrune %s (desktop stand-in)\n", kDesktopStandinVersion);
    return 0;
  }
  if (argc != 1) {
    std::fprintf(stderr, "usage: Kestrune [--version]\n");
    return 2;
  }
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  // Blocked, so that they stay pending for sigwait instead of ending us.
  if (sigprocmask(SIG_BLOCK, &ending, nullptr) != 0) return 1;
  int received = 0;
  while (sigwait(&ending, &received) != 0) {
  }
  return 0;
}
