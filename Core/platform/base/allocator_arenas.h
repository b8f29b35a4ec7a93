#pragma once

#include "Core/platform/base/environment.h"

namespace kestrune::platform {

// Caps the C library allocator at `count` arenas for the whole process.
//
// By default the allocator gives busy threads arenas of their own, up to
// eight per core. The service's threads come and go (update passes, HTTP
// workers under a burst) and each arena keeps the pages of the large,
// short-lived buffers it once held, so resident memory climbs for hours
// while the live heap stays flat. A small cap keeps those pages in a few
// arenas that reuse them.
//
// An arena count the environment already sets (MALLOC_ARENA_MAX, or
// glibc.malloc.arena_max in GLIBC_TUNABLES) is left as it is. Returns true
// when the cap was applied; false when the environment chose, or where the
// allocator has no such setting.
//
// Threading: call once from the main thread before any other thread starts.
bool LimitAllocatorArenas(int count, const Environment& environment);

}  // namespace kestrune::platform
