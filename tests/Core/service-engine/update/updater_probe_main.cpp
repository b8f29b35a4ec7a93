// Stands in for the updater in the hand-off tests (copied into a test's
// executable folder as "KestruneUpdater"). Beside its own file it writes:
//   probe-argv  its argv, argv[0] included, each ended by a NUL byte
//   probe-fds   its open descriptors in ascending order, blank-separated
//   probe-plan  the bytes read from the --plan-handle descriptor to its end
//   probe-done  empty, once the others are complete
// With a file "probe-exit-unread" beside it, it writes no plan and exits
// without reading. With a file "probe-hold" beside it, it stays after
// "probe-done" until that file is removed (at most a minute), as an updater
// still at work. Exit codes: 0 done, 2 no --plan-handle, 3 a write or read
// failed.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/own_descriptors.h"

namespace {

bool WriteProbeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<int> descriptors = kestrune::testing::OwnOpenDescriptors();
  const std::filesystem::path folder = std::filesystem::path(argv[0]).parent_path();
  int plan_fd = -1;
  std::string arguments;
  for (int i = 0; i < argc; ++i) {
    arguments += argv[i];
    arguments += '\0';
    if (std::string(argv[i]) == "--plan-handle" && i + 1 < argc) plan_fd = std::atoi(argv[i + 1]);
  }
  std::string listing;
  for (std::size_t i = 0; i < descriptors.size(); ++i) {
    if (i > 0) listing += ' ';
    listing += std::to_string(descriptors[i]);
  }
  if (!WriteProbeFile(folder / "probe-argv", arguments) ||
      !WriteProbeFile(folder / "probe-fds", listing)) {
    return 3;
  }
  if (plan_fd < 0) return 2;
  if (!std::filesystem::exists(folder / "probe-exit-unread")) {
    std::string plan;
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(plan_fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return 3;
      if (n == 0) break;
      plan.append(buffer, static_cast<std::size_t>(n));
    }
    if (!WriteProbeFile(folder / "probe-plan", plan)) return 3;
  }
  if (!WriteProbeFile(folder / "probe-done", "")) return 3;
  for (int waited = 0; waited < 6000 && std::filesystem::exists(folder / "probe-hold"); ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}
