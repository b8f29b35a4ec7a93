#pragma once

// The floor of a process scan: one bare pass that reads /proc/<pid>/stat of
// every process and does nothing with it (see proc_scan_floor.cpp).

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace proc_scan_floor {

struct PassResult {
  std::size_t processes = 0;
  std::size_t bytes = 0;
};

inline bool IsPid(const char* name) {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name) {
    if (!std::isdigit(static_cast<unsigned char>(*name))) return false;
  }
  return true;
}

}  // namespace proc_scan_floor

// Not inlined and with C linkage, so callgrind's --toggle-collect can name it.
extern "C" inline __attribute__((noinline)) proc_scan_floor::PassResult ScanProcOnce() {
  proc_scan_floor::PassResult result;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return result;
  char path[sizeof(dirent::d_name) + 16];
  char buffer[4096];
  while (const dirent* entry = readdir(proc)) {
    if (!proc_scan_floor::IsPid(entry->d_name)) continue;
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

