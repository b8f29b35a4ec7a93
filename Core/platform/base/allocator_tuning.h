#pragma once

#include <cstddef>

#include "Core/platform/base/environment.h"

namespace kestrune::platform {

// Settings of the C library allocator for a long-running process. Each
// leaves alone a choice the environment already makes through the
// allocator's own variables (MALLOC_*_ or the matching glibc.malloc.*
// entry of GLIBC_TUNABLES): an operator who tuned it keeps that tuning.
// Each returns true when the setting was applied; false when the
// environment chose, or where the allocator has no such setting.
//
// Threading: call once from the main thread before any other thread starts.

// Caps the allocator at `count` arenas for the whole process.
//
// By default the allocator gives busy threads arenas of their own, up to
// eight per core. The service's threads come and go (update passes, HTTP
// workers under a burst) and each arena keeps the pages of the large,
// short-lived buffers it once held, so resident memory climbs for hours
// while the live heap stays flat. A small cap keeps those pages in a few
// arenas that reuse them.
bool LimitAllocatorArenas(int count, const Environment& environment);

// Fixes at `bytes` both the size from which a block gets pages of its own
// (and gives them back when freed) and the free space at the top of the
// heap above which the heap shrinks.
//
// By default the allocator raises both after every large block it frees,
// up to tens of megabytes, so that the next block of that size comes from
// the heap instead. For a service whose large buffers are few and short
// (a package list read once, a process snapshot every cycle, a learning
// run now and then) that keeps megabytes of freed pages resident between
// them for the whole life of the process. Fixed thresholds return them.
bool FixAllocatorReturnThresholds(std::size_t bytes, const Environment& environment);

}  // namespace kestrune::platform
