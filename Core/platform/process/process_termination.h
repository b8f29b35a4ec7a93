#pragma once

#include <chrono>
#include <string_view>

#include "Core/platform/base/clock.h"
#include "Core/platform/process/process_source.h"

namespace kestrune::platform {

// Ends (SIGKILL) every process of `source`'s snapshot whose executable is
// named `name`, waiting up to `wait_limit` on `clock` for each to end before
// the next. A process matches when its snapshot name (the exe link's base
// name, " (deleted)" stripped) equals `name`, or `name` without a trailing
// ".exe", ignoring ASCII case; so "Kestrune.exe" also names "kestrune".
// This process is never among them.
//
// Each match is held through a pidfd and confirmed against the snapshot's
// start time before it is signalled, so a pid reused since the snapshot is
// never touched. A match that has gone by then counts as ended.
//
// True when every match still running could be signalled (also when none
// matched); false when the snapshot cannot be taken or a process could not
// be held or signalled. A process still running at the limit does not make
// the result false.
//
// Threading: no shared state; any thread. Blocks up to `wait_limit` per
// matching process.
bool EndProcessesByName(std::string_view name, std::chrono::milliseconds wait_limit,
                        const ProcessSource& source = SystemProcessSource(),
                        const Clock& clock = SystemClock());

}  // namespace kestrune::platform
