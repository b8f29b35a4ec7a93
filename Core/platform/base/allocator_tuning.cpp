/*
 * Applies the arena cap and the fixed mmap and trim thresholds through mallopt. Each one is
 * skipped when the environment already sets the matching variable or GLIBC_TUNABLES entry.
 */
#include "Core/platform/base/allocator_tuning.h"

#include <malloc.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace kestrune::platform {
namespace {

// Whether the environment sets any of `variables` or any of the GLIBC_TUNABLES
// entries `tunables` (given as "glibc.malloc.<name>").
bool EnvironmentChooses(const Environment& environment,
                        std::initializer_list<const char*> variables,
                        std::initializer_list<std::string_view> tunables) {
  // A variable that is set counts even when its value is empty.
  for (const char* variable : variables) {
    if (environment.Get(variable)) return true;
  }
  const auto chosen = environment.Get("GLIBC_TUNABLES");
  if (!chosen) return false;
  // A plain substring search, so any GLIBC_TUNABLES text containing the name counts as a choice.
  for (const std::string_view tunable : tunables) {
    if (chosen->find(tunable) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool LimitAllocatorArenas(int count, const Environment& environment) {
  if (EnvironmentChooses(environment, {"MALLOC_ARENA_MAX"}, {"glibc.malloc.arena_max"})) {
    return false;
  }
#if defined(M_ARENA_MAX)
  return ::mallopt(M_ARENA_MAX, count) == 1;
#else
  (void)count;
  return false;
#endif
}

bool FixAllocatorReturnThresholds(std::size_t bytes, const Environment& environment) {
  if (EnvironmentChooses(environment, {"MALLOC_MMAP_THRESHOLD_", "MALLOC_TRIM_THRESHOLD_"},
                         {"glibc.malloc.mmap_threshold", "glibc.malloc.trim_threshold"})) {
    return false;
  }
#if defined(M_MMAP_THRESHOLD) && defined(M_TRIM_THRESHOLD)
  // Setting either one already stops the allocator from moving both.
  const int value = static_cast<int>(bytes);
  // The && stops at the first failed call: when the mmap threshold is refused, the trim threshold
  // is never set and false is returned.
  return ::mallopt(M_MMAP_THRESHOLD, value) == 1 && ::mallopt(M_TRIM_THRESHOLD, value) == 1;
#else
  (void)bytes;
  return false;
#endif
}

}  // namespace kestrune::platform
