/*
 * Checks SignalSafePidfdSet, a set of pidfds with a fixed capacity. KillAll ends only the children
 * whose descriptors are still stored, and Add refuses once kCapacity entries are held, until one
 * is removed. Real children are sleep processes from Sleeper; every one the test starts is killed
 * and waited for before the test ends.
 */
#include "Core/platform/process/console_control.h"

#include <gtest/gtest.h>

#include <chrono>

#include "Core/platform/process/child_process.h"

namespace kestrune::platform {
namespace {

ChildProcess Sleeper() {
  SpawnRequest request;
  request.program = "/usr/bin/sleep";
  request.argv = {"/usr/bin/sleep", "30"};
  request.envp = EnvironmentWith({});
  ChildProcess child;
  EXPECT_EQ(ChildProcess::Spawn(request, child), 0);
  return child;
}

TEST(SignalSafePidfdSetTest, KillsExactlyTheStoredChildren) {
  static SignalSafePidfdSet set;  // zero-initialised, as the service's is
  ChildProcess first = Sleeper();
  ChildProcess second = Sleeper();
  UniqueFd first_fd = first.DuplicatePidfd();
  UniqueFd second_fd = second.DuplicatePidfd();
  ASSERT_TRUE(set.Add(first_fd.get()));
  ASSERT_TRUE(set.Add(second_fd.get()));
  set.Remove(second_fd.get());

  set.KillAll();
  EXPECT_TRUE(first.WaitForExit(std::chrono::seconds(10)));
  // The 50 ms wait running out shows the removed child outlived KillAll. It is then killed
  // directly so no sleeper is left behind.
  EXPECT_FALSE(second.WaitForExit(std::chrono::milliseconds(50))) << "removed, so spared";
  set.Remove(first_fd.get());
  second.Kill();
  EXPECT_TRUE(second.WaitForExit(std::chrono::seconds(10)));
}

TEST(SignalSafePidfdSetTest, RefusesWhenFull) {
  static SignalSafePidfdSet set;
  for (std::size_t i = 0; i < SignalSafePidfdSet::kCapacity; ++i) {
    // Only the count of stored numbers matters here: 1000 up to 1000 + kCapacity − 1 fill every
    // slot, so 5000 is the first one refused.
    EXPECT_TRUE(set.Add(1000 + static_cast<int>(i)));
  }
  EXPECT_FALSE(set.Add(5000));
  set.Remove(1000);
  EXPECT_TRUE(set.Add(5000));
}

}  // namespace
}  // namespace kestrune::platform
