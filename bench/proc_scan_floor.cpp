// The floor of a process scan: one bare pass that reads /proc/<pid>/stat of
// every process and does nothing with it. The benchmark runs it under
// callgrind with collection limited to ScanProcOnce, so its instruction
// count is what the cheapest possible collection cycle of per-process
// figures costs on this machine, to compare the service's cycle with.
//
// Usage: proc_scan_floor [passes, default 1]
// Prints the processes and bytes read by the last pass.

#include <cstdio>
#include <cstdlib>

#include "bench/proc_scan_floor.h"

int main(int argc, char** argv) {
  const long passes = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1;
  proc_scan_floor::PassResult last;
  for (long pass = 0; pass < passes; ++pass) last = ScanProcOnce();
  std::printf("%zu processes, %zu bytes\n", last.processes, last.bytes);
  return 0;
}
