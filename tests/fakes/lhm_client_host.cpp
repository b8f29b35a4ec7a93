// A small service stand-in for tests of how the companion program ends with
// the process that started it. It starts the companion through the client,
// writes the companion's pid to a file and then, by mode:
//   wait  blocks until a signal ends it (SIGKILL, SIGHUP, ...);
//   exit  returns from main without stopping the client, so only the exit
//         clean-up can end the companion.
// Usage: <program> <wait|exit> <pid file> [executable folder]
// Exit codes: 0 normal, 2 bad arguments, 3 the client did not start.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "LHMService/integration/lhm_process_record.h"
#include "LHMService/integration/lhm_service_loader.h"

namespace {

// Reachable from a global, so a leak check at exit ignores it; the client
// is never destroyed on purpose.
kestrune::hardware::LHMServiceWrapper* g_client = nullptr;

bool WritePidFile(const std::string& path, std::uint32_t pid) {
  const std::string partial = path + ".partial";
  std::FILE* file = std::fopen(partial.c_str(), "w");
  if (file == nullptr) return false;
  std::fprintf(file, "%u\n", pid);
  std::fclose(file);
  return std::rename(partial.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  if (mode != "wait" && mode != "exit") return 2;

  kestrune::hardware::LHMServiceWrapperOptions options;
  if (argc > 3) options.executable_folder = argv[3];
  g_client = new kestrune::hardware::LHMServiceWrapper(std::move(options));
  if (!g_client->Initialize()) return 3;

  const auto ids = kestrune::hardware::RecordedLHMProcessIds();
  if (ids.empty() || !WritePidFile(argv[2], ids.front())) return 3;
  if (mode == "exit") return 0;
  for (;;) ::pause();
}
