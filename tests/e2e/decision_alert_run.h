#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "tests/e2e/service_runner.h"

namespace kestrune::e2e {

// One alerts row: column name -> value as text (NULL as "<null>").
using AlertRow = std::map<std::string, std::string>;

// The steps of the end-to-end run of a CPU bottleneck alarm in the running
// service, shared by the short run (a synthetic load and a shifted wall
// clock) and the real-time run (real burners and real waits): a learned
// engine is seeded, the saturated CPU raises an alarm with its row, its
// processes and its listings, verdicts are posted on it, and the alarm
// expires once the load is gone.
//
// Each step reports through the test's assertions and tells the length of
// its phases in the test's output; call the void ones through
// ASSERT_NO_FATAL_FAILURE. The runner stops a service left running.
//
// Threading: the test's main thread.
class DecisionAlertRun {
 public:
  static constexpr const char* kProposalKey = "CPU:GLOBAL:cpu_usage";

  // `offset_file`: the file of the service's wall-clock offset, when the
  // run shifts the service's clock past the start-up hold and the expiry
  // instead of waiting for them (the runner's environment names it).
  DecisionAlertRun(ServiceRunner& runner, std::optional<std::filesystem::path> offset_file);

  // The service's options: the engine's lines at TRACE, the host tree at
  // `host_root` and the offset file, when given.
  static ServiceRunnerOptions Options(const std::filesystem::path& host_root,
                                      const std::optional<std::filesystem::path>& offset_file);

  // Starts the service once with the first-run form, stops it, and puts a
  // learned engine's progress in place of the fresh one: phase 4 with full
  // progress, whose status confidence, and every bottleneck proposal's, is
  // 1.0.
  void SeedLearnedEngine();
  // Starts the seeded service and waits until "/api/che/statistics" counts
  // the restored samples; a shifted clock then moves 100 s on, past the
  // start-up hold (which counts from the engine's construction).
  void StartLearned();

  // Once the test loads every CPU: waits until "/api/bottleneck" reports
  // the CPU at `impact` % or more and "/api/processes/cpu" lists the
  // spinner first.
  void WaitForSaturatedCpu(double impact, std::chrono::seconds timeout);
  // Polls "/api/bottleneck" every 2 s (each answer proposes the current
  // load) until `alerts` holds an active row of the CPU key, within
  // `timeout`; checks the row, its processes and every listing of it, then
  // posts three false-alarm verdicts on it and a refused one. The alert id,
  // or "" after a failure.
  std::string RaiseWithVerdicts(std::chrono::seconds timeout);
  // Once the test has taken the CPU load away and put memory at 75 %:
  // waits for the memory bottleneck (not saturated, it raises nothing, but
  // each of its proposals runs the expiry), moves a shifted clock 800 s on
  // and polls until the row of `id` is resolved, within `timeout`; checks
  // the row and that no listing keeps it; stops the service and checks
  // that the row stayed.
  void ExpireAndStop(const std::string& id, std::chrono::seconds timeout);

 private:
  std::filesystem::path Database() const;
  // Starts the service and waits for its engine (sending the first-run
  // form when `first_run`).
  void StartWithEngine(bool first_run);
  void Stop();
  void SetClockOffset(std::int64_t seconds);
  // The service's wall clock now, in seconds.
  std::int64_t ServiceNow() const;
  AlertRow Row(const std::string& id) const;

  void WaitForBottleneck(const std::string& component, double impact,
                         std::chrono::seconds timeout);
  void WaitForBusiestProcess(const std::string& name, std::chrono::seconds timeout);
  void WaitForRaisedAlarm(std::chrono::seconds timeout, std::string& id);
  void ExpectRaisedAlarm(const std::string& id);
  void ExpectFeedback(const std::string& id);
  void WaitForExpiry(const std::string& id, std::chrono::seconds timeout);

  // Marks the end of a phase of the run: its name and real duration go to
  // the test's output and properties.
  void EndPhase(const std::string& name);

  ServiceRunner& runner_;
  std::optional<std::filesystem::path> offset_file_;
  std::int64_t offset_seconds_ = 0;
  pid_t pid_ = 0;
  int port_ = 0;
  std::chrono::steady_clock::time_point phase_start_ = std::chrono::steady_clock::now();
};

}  // namespace kestrune::e2e
