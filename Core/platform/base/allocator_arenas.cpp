/*
 * Caps malloc arenas through mallopt, unless MALLOC_ARENA_MAX or an arena_max entry in
 * GLIBC_TUNABLES already sets them.
 */
#include "Core/platform/base/allocator_arenas.h"

#include <malloc.h>

#include <string>

namespace kestrune::platform {

bool LimitAllocatorArenas(int count, const Environment& environment) {
  if (environment.Get("MALLOC_ARENA_MAX")) return false;
  if (const auto tunables = environment.Get("GLIBC_TUNABLES");
      tunables && tunables->find("glibc.malloc.arena_max") != std::string::npos) {
    return false;
  }
#if defined(M_ARENA_MAX)
  // mallopt returns 1 on success.
  return ::mallopt(M_ARENA_MAX, count) == 1;
#else
  (void)count;
  return false;
#endif
}

}  // namespace kestrune::platform
