#include "Core/platform/base/allocator_tuning.h"

#include <malloc.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/fake_environment.h"

namespace kestrune::platform {
namespace {

// An operator who tuned the allocator through its own variables keeps that
// choice: the service does not override it.
TEST(AllocatorTuningTest, LeavesWhatTheEnvironmentSets) {
  const std::function<bool(const Environment&)> arenas = [](const Environment& environment) {
    return LimitAllocatorArenas(2, environment);
  };
  const std::function<bool(const Environment&)> thresholds = [](const Environment& environment) {
    return FixAllocatorReturnThresholds(128 * 1024, environment);
  };
  struct Case {
    const std::function<bool(const Environment&)>* setting;
    std::string name;
    std::string value;
  };
  const std::vector<Case> chosen = {
      {&arenas, "MALLOC_ARENA_MAX", "8"},
      {&arenas, "GLIBC_TUNABLES", "glibc.malloc.arena_max=16"},
      {&arenas, "GLIBC_TUNABLES", "glibc.malloc.tcache_count=0:glibc.malloc.arena_max=1"},
      {&thresholds, "MALLOC_MMAP_THRESHOLD_", "1048576"},
      {&thresholds, "MALLOC_TRIM_THRESHOLD_", "0"},
      {&thresholds, "GLIBC_TUNABLES", "glibc.malloc.mmap_threshold=65536"},
      {&thresholds, "GLIBC_TUNABLES", "glibc.malloc.arena_max=1:glibc.malloc.trim_threshold=1"},
  };
  for (const auto& [setting, name, value] : chosen) {
    const testing::FakeEnvironment environment{{name, value}};
    EXPECT_FALSE((*setting)(environment)) << name << "=" << value;
  }
}

#if defined(__SANITIZE_ADDRESS__) || !defined(__GLIBC__)
constexpr bool kGlibcAllocator = false;
#else
constexpr bool kGlibcAllocator = true;
#endif

TEST(AllocatorTuningTest, AppliesTheArenaCapWhenTheEnvironmentLeavesItOpen) {
  if (!kGlibcAllocator) GTEST_SKIP() << "the sanitizer's allocator, or another C library";
  const testing::FakeEnvironment environment{{"GLIBC_TUNABLES", "glibc.malloc.tcache_count=0"}};
  EXPECT_TRUE(LimitAllocatorArenas(2, environment));
}

// Left to move, the threshold climbs to the size of a large block once it is
// freed, and the next block of that size stays on the heap after its free.
// Fixed, such a block keeps pages of its own, which go back when it is freed.
TEST(AllocatorTuningTest, LargeBlocksKeepPagesOfTheirOwnAfterALargerOneWasFreed) {
  if (!kGlibcAllocator) GTEST_SKIP() << "the sanitizer's allocator, or another C library";
  const testing::FakeEnvironment environment{};
  ASSERT_TRUE(FixAllocatorReturnThresholds(128 * 1024, environment));

  // volatile: a malloc and free of the same block may otherwise be left out.
  void* volatile larger = std::malloc(4 * 1024 * 1024);
  std::free(larger);
  const std::size_t own_pages_before = ::mallinfo2().hblkhd;
  void* volatile block = std::malloc(1024 * 1024);
  ASSERT_NE(block, nullptr);
  EXPECT_GE(::mallinfo2().hblkhd, own_pages_before + 1024 * 1024);
  std::free(block);
  EXPECT_EQ(::mallinfo2().hblkhd, own_pages_before);
}

}  // namespace
}  // namespace kestrune::platform
