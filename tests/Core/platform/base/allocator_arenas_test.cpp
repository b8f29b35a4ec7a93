/*
 * Checks when LimitAllocatorArenas applies its arena cap. It returns false and leaves the
 * allocator alone when the environment already picks an arena count. It returns true when it
 * applies the cap itself.
 */
#include "Core/platform/base/allocator_arenas.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/fake_environment.h"

namespace kestrune::platform {
namespace {

// An operator who tuned the allocator through its own variables keeps that
// choice: the service does not override it.
TEST(AllocatorArenasTest, LeavesAnArenaCountTheEnvironmentSets) {
  // The count may come from MALLOC_ARENA_MAX or from an arena_max item anywhere in the
  // colon-separated GLIBC_TUNABLES list, not only the first item.
  const std::vector<std::pair<std::string, std::string>> chosen = {
      {"MALLOC_ARENA_MAX", "8"},
      {"GLIBC_TUNABLES", "glibc.malloc.arena_max=16"},
      {"GLIBC_TUNABLES", "glibc.malloc.tcache_count=0:glibc.malloc.arena_max=1"},
  };
  for (const auto& [name, value] : chosen) {
    const testing::FakeEnvironment environment{{name, value}};
    EXPECT_FALSE(LimitAllocatorArenas(2, environment)) << name << "=" << value;
  }
}

TEST(AllocatorArenasTest, AppliesTheCapWhenTheEnvironmentLeavesItOpen) {
#if defined(__SANITIZE_ADDRESS__) || !defined(__GLIBC__)
  GTEST_SKIP() << "the sanitizer's allocator, or another C library, takes no arena setting";
#else
  // A tunables list without arena_max leaves the count open, so the cap of 2 is applied.
  const testing::FakeEnvironment environment{{"GLIBC_TUNABLES", "glibc.malloc.tcache_count=0"}};
  EXPECT_TRUE(LimitAllocatorArenas(2, environment));
#endif
}

}  // namespace
}  // namespace kestrune::platform
