// The probe with which the end-to-end tests tell a process that can still
// run its own code from one the kernel is only tearing down.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "Core/platform/process/child_process.h"
#include "tests/e2e/host_probes.h"
#include "tests/support/eventually.h"

namespace kestrune::e2e {
namespace {

using kestrune::platform::ChildProcess;
using kestrune::platform::SpawnRequest;

// A python3 child of two threads whose first thread ends on its own: the
// process's leader is then a zombie while the second thread still runs,
// which is not an ending process. Killed, every thread ends.
TEST(HostProbesTest, AProcessIsExitingOnlyOnceEveryThreadIs) {
  const std::string script =
      "import ctypes, threading, time\n"
      "threading.Thread(target=time.sleep, args=(600,)).start()\n"
      "ctypes.CDLL(None).syscall(" + std::to_string(SYS_exit) + ", 0)\n";
  SpawnRequest request;
  request.program = "/usr/bin/python3";
  request.argv = {"python3", "-c", script};
  ChildProcess child;
  ASSERT_EQ(ChildProcess::Spawn(request, child), 0);
  const pid_t pid = child.pid();

  // Wait for the leader to end its own thread (it is then a zombie).
  const auto leader_ended = [pid] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && line.compare(close, 3, ") Z") == 0;
  };
  ASSERT_TRUE(testing::Eventually(leader_ended, std::chrono::seconds(30)));
  EXPECT_FALSE(AllThreadsExiting(pid)) << "the second thread still runs";

  ::kill(pid, SIGKILL);
  EXPECT_TRUE(testing::Eventually([pid] { return AllThreadsExiting(pid); }, std::chrono::seconds(30)));
  ASSERT_TRUE(child.WaitForExit(std::chrono::seconds(60)));
  EXPECT_TRUE(AllThreadsExiting(pid)) << "a process that is gone";
}

}  // namespace
}  // namespace kestrune::e2e
