#pragma once

#include "Core/platform/base/unique_fd.h"

namespace kestrune::platform {

// A pidfd for any process, not only a child of ours, so that poll can tell
// when it ends: the descriptor turns readable once the process has exited.
// Unlike a pid, the descriptor cannot come to mean another process that
// reused the id.
//
// Threading: free function without shared state.
struct ProcessWatch {
  UniqueFd pidfd;
  int error = 0;  // errno when there is no descriptor (ESRCH: no such process)
};

ProcessWatch WatchProcess(int pid);

}  // namespace kestrune::platform
