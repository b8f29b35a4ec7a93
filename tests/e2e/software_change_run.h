#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/service_runner.h"
#include "tests/support/temp_dir.h"

namespace kestrune::testing {
class HostTreeCopy;
}

namespace kestrune::e2e {

// The steps of the end-to-end run of the software monitor in the running
// service, shared by the short run (the wall clock shifted past the
// five-minute throttle) and the real-time run (which also waits out the
// ten-minute impact measurement).
//
// The service's host root is this machine (MirrorHostRoot) at 40 % memory
// with a package database of its own: "var/lib/dpkg" starts empty, and the
// run installs, upgrades and removes three tiny packages in it with the
// real dpkg. dpkg always gets that database as its admin folder, a scratch
// folder as its install root and a scratch log, so it writes nothing of the
// machine's.
//
// Each step reports through the test's assertions; call the void ones
// through ASSERT_NO_FATAL_FAILURE. The runner stops a service left running.
//
// Threading: the test's main thread.
class SoftwareChangeRun {
 public:
  static constexpr const char* kMaintainer = "Kestrune Test <test@example.invalid>";

  // Why the run cannot be made on this machine, or "" when it can.
  static std::string MissingTool();

  // `offset_file`: the file of the service's wall-clock offset, when the
  // run shifts the service's clock past the throttle instead of waiting.
  explicit SoftwareChangeRun(std::optional<std::filesystem::path> offset_file);
  ~SoftwareChangeRun();

  SoftwareChangeRun(const SoftwareChangeRun&) = delete;
  SoftwareChangeRun& operator=(const SoftwareChangeRun&) = delete;

  ServiceRunner& Runner() { return *runner_; }
  std::filesystem::path Database() const;

  // Builds the three packages and installs A 1.0 and B 1.0; starts the
  // service and checks, within 30 s, the worker's and the monitor's
  // start-up lines and the two baseline rows; then installs C 1.0,
  // upgrades A to 1.1 and removes B (its conffile keeps it as
  // config-files).
  void StartWithBaselineThenChange();
  // Starts the service (again) and records its pid.
  void Start();
  void SetClockOffset(std::int64_t seconds);
  // Waits up to `timeout` for the check that finds the three changes and
  // checks its lines and rows. Returns once the rows are stored.
  void WaitForDetection(std::chrono::seconds timeout);
  // Replaces the mirror's meminfo with one at `percent` % used.
  void SetMemoryPercent(int percent);
  // Checks that `performance_degradation_events` is still empty 590 s
  // after the detection, then waits until it holds a row per change of the
  // detection, up to `timeout` after the detection, and checks the rows and
  // that they were stored 600 s after it.
  void WaitForImpactRows(std::chrono::seconds timeout);
  // Stops the service with kestrune-sc and checks the clean stop: exit
  // status 0 within 15 s, STOPPED, the worker's "Monitoring stopped
  // cleanly" line and no sanitizer report.
  void Stop();

 private:
  std::filesystem::path Admin() const;
  std::filesystem::path Deb(const std::string& name, const std::string& version) const;
  void BuildPackage(const std::string& name, const std::string& version, bool with_conffile);
  void RunDpkg(const std::vector<std::string>& action);
  void InstallFirstPackages();
  void StartWithBaseline();
  void ChangePackages();

  std::optional<std::filesystem::path> offset_file_;
  std::unique_ptr<testing::HostTreeCopy> host_;
  testing::TempDir scratch_{"kestrune-e2e-dpkg"};
  std::unique_ptr<ServiceRunner> runner_;
  pid_t pid_ = 0;
  std::int64_t baseline_timestamp_ = 0;
  std::int64_t detection_timestamp_ = 0;
  std::vector<std::string> change_ids_;
  std::chrono::steady_clock::time_point detected_at_;
};

}  // namespace kestrune::e2e
