// The floor of a process scan: one bare pass that reads /proc/<pid>/stat of
// every process and does nothing with it. The benchmark runs it under
// callgrind with collection limited to ScanProcOnce, so its instruction
// count is what the cheapest possible collection cycle of per-process
// figures costs on this machine, to compare the service's cycle with.
//
// Usage: proc_scan_floor [passes, default 1]
// Prints the processes and bytes read by the last pass.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace {

struct PassResult {
  std::size_t processes = 0;
  std::size_t bytes = 0;
};

bool IsPid(const char* name) {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name) {
    if (!std::isdigit(static_cast<unsigned char>(*name))) return false;
  }
  return true;
}

}  // namespace

// Not inlined and with C linkage, so callgrind's --toggle-collect can name it.
extern "C" __attribute__((noinline)) PassResult ScanProcOnce() {
  PassResult result;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return result;
  char path[sizeof(dirent::d_name) + 16];
  char buffer[4096];
  while (const dirent* entry = readdir(proc)) {
    if (!IsPid(entry->d_name)) continue;
    std::snprintf(path, sizeof(path), "/proc/%s/stat", entry->d_name);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // the process ended meanwhile
    const ssize_t got = read(fd, buffer, sizeof(buffer));
    close(fd);
    if (got <= 0) continue;
    ++result.processes;
    result.bytes += static_cast<std::size_t>(got);
  }
  closedir(proc);
  return result;
}

int main(int argc, char** argv) {
  const long passes = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1;
  PassResult last;
  for (long pass = 0; pass < passes; ++pass) last = ScanProcOnce();
  std::printf("%zu processes, %zu bytes\n", last.processes, last.bytes);
  return 0;
}
