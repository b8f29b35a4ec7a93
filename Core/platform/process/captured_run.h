#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrune::platform {

// What one captured run of an outside program gave.
struct CapturedRunResult {
  int spawn_error = 0;      // errno of a failed start (0: it started)
  bool timed_out = false;   // the deadline passed; the child was killed
  bool overflowed = false;  // the output passed the cap; the child was killed
  int exit_code = -1;       // exit status, or 128 + signal; -1 if not started
  std::string output;       // stdout and stderr as they came, through one pipe
};

struct CapturedRunLimits {
  std::chrono::milliseconds deadline{10000};  // spawn to exit, output included
  std::size_t output_cap = 8u * 1024u * 1024u;
};

// Runs `program` with `argv` (argv[0] included) and `envp`, no shell, with
// stdin on /dev/null, stdout and stderr on one close-on-exec pipe and no
// other descriptor inherited (ChildProcess). Output is read with poll in
// chunks of at most 4095 bytes; each chunk is kept up to its first NUL
// byte. One deadline covers the whole run; on expiry, or once the output
// passes the cap, the child is killed through its pidfd and reaped. No
// child outlives the call.
//
// Threading: reentrant; blocks the calling thread for at most the deadline
// (plus the reap of a killed child).
CapturedRunResult RunCaptured(const std::filesystem::path& program,
                              const std::vector<std::string>& argv,
                              const std::vector<std::string>& envp,
                              const CapturedRunLimits& limits = {});

}  // namespace kestrune::platform
