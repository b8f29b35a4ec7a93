#pragma once

#include <cstdint>
#include <vector>

#include "Core/platform/base/unique_fd.h"

namespace kestrune::hardware {

// The process-wide record of the companion programs this service started,
// connected to and has not stopped yet: RecordedLHMProcessIds, a set of
// process ids guarded by RecordedLHMProcessIdsMutex. Beside each id the
// record keeps its own pidfd, so that killing a recorded id can never reach
// an unrelated process that reused the number, and a lock-free mirror of
// those pidfds for the console control handler, which runs inside a signal
// handler.
//
// Set up during static initialisation, in this order: the empty record with
// its destruction registered to run at exit; KillRecordedLHMProcesses
// registered to run at exit (so it runs before the record goes); the
// console control handler installed for SIGHUP and SIGQUIT.
//
// Threading: RecordLHMProcess, ForgetLHMProcess, RecordedLHMProcessIds and
// KillRecordedLHMProcesses take RecordedLHMProcessIdsMutex; no other lock
// is taken while it is held. LHMConsoleCtrlHandler takes no lock.

// Adds `pid` with its pidfd (a no-op when the id is recorded already).
void RecordLHMProcess(std::uint32_t pid, platform::UniqueFd pidfd);
// Removes `pid` and closes its pidfd.
void ForgetLHMProcess(std::uint32_t pid);
// The recorded ids, ascending.
std::vector<std::uint32_t> RecordedLHMProcessIds();

// Kills every recorded companion through its pidfd, in ascending id order
// (twice: the forced end, then the second kill that stands for taskkill),
// then empties the record. Runs at process exit.
void KillRecordedLHMProcesses();

// For CTRL_C, CTRL_BREAK, CTRL_CLOSE and CTRL_SHUTDOWN: kills every
// recorded companion. Always returns false, so the default action ends the
// process. Async-signal-safe: it walks the lock-free mirror and leaves the
// record itself alone.
bool LHMConsoleCtrlHandler(std::uint32_t event) noexcept;

}  // namespace kestrune::hardware
