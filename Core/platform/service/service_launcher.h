#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kestrune::platform {

// What to run for a service: the program (an absolute path, executed
// directly: no shell, so blanks in it are never split), its argv and
// environment ("NAME=value"), and its working folder.
struct LaunchPlan {
  std::string program;
  std::vector<std::string> argv;
  std::vector<std::string> envp;
  std::string working_directory;
};

// Starts `plan` as a detached background process and returns once it
// exists: fork, setsid in the middle child, fork again, and the middle
// child exits at once, so the program is nobody's child here and has no
// controlling terminal. The middle child passes the final pid up a pipe;
// `before_release(pid)` then runs in the caller while the final process
// waits on a second pipe, so whatever it records about that pid exists
// before the program can run. Returning false makes the final process exit
// without running the program.
//
// The final process makes only async-signal-safe calls: chdir to the
// working folder, stdio onto /dev/null, close every other descriptor
// (close_range), an empty signal mask and default actions for every
// signal, then execve.
//
// Returns 0, or the errno of the failure (fork, pipe, a lost middle child;
// ECANCELED when before_release refused).
//
// Threading: any thread; everything the children need is prepared before
// the first fork.
int LaunchDetached(const LaunchPlan& plan, const std::function<bool(int pid)>& before_release);

// Replaces this process with `plan` (the pid stays): working folder,
// descriptors above 2 closed, empty signal mask, default signal actions,
// execve. Standard input, output and error are kept. Returns only on
// failure, with the errno.
//
// Threading: call while this process runs a single thread.
int ExecInPlace(const LaunchPlan& plan);

}  // namespace kestrune::platform
