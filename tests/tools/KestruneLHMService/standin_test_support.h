#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "LHMService/integration/lhm_sensor_data.h"

#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"
#include "tools/KestruneLHMService/host_sample.h"

namespace kestrune::lhm_standin::testing {

// A writable copy of a fixture host tree (tests/fixtures/host/<tree>), so a
// test can move its counters between two samples the way one busy second
// on the machine would.
//
// Threading: test thread only.
class HostFixture {
 public:
  explicit HostFixture(std::string_view tree);
  // An empty root for trees built in code.
  HostFixture();

  const std::filesystem::path& root() const { return dir_.path(); }

  // Per-CPU ticks (cpu<k> gains 10 + 10·(k mod 9) busy ticks of 100), RAPL
  // energy (+15 J, wrapping at its range) and block counters (+250 ms busy,
  // +1 MiB read, +2 MiB written), each where the tree has them.
  void AdvanceCounters();

  // Rescans, samples, advances the counters and the clock by one second,
  // and samples again.
  std::pair<HostSample, HostSample> TwoSamples();

 private:
  kestrune::testing::TempDir dir_{"lhm"};
  kestrune::testing::FakeClock clock_;
};

// A machine with `packages` × `cores` × `threads` logical CPUs numbered as
// Linux does (first threads of all cores, then their siblings), coretemp
// chips with per-core labels, cpufreq and /proc files.
void BuildSmtTree(const std::filesystem::path& root, int packages, int cores, int threads);

// The six lists the service's own client makes of `reply`.
hardware::AllSensorData ParseWithClient(const std::string& reply);

// The stand-in executable as built beside the test binaries.
std::filesystem::path StandinPath();

// One running stand-in, started by this test process and therefore reaped
// by it: the destructor kills and reaps it if it is still there, so no test
// leaves a process behind.
//
// Threading: test thread only.
class StandinProcess {
 public:
  // Starts the stand-in with `args` and this process's environment plus
  // `environment`; with `run_as_uid`, a forked child first drops to that
  // uid and gid (tests run as root) and then executes it.
  StandinProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& environment,
                 std::optional<uid_t> run_as_uid = std::nullopt);
  ~StandinProcess();
  StandinProcess(const StandinProcess&) = delete;
  StandinProcess& operator=(const StandinProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The exit code once the process ended within `timeout` (128 + signal
  // for a signal), else nothing.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout);

  void Signal(int signal_number) const;

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

}  // namespace kestrune::lhm_standin::testing
