#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Core/platform/base/clock.h"

namespace Kestrune::Database {
class DbOperationsHandler;
}

namespace Kestrune::CHE {

// What one process usually does.
struct BehavioralSignature {
  std::string process_name;  // as reported, case kept
  std::string process_path;  // the path of the first sample of this name
  double avg_cpu_usage = 0.0;
  double avg_memory_mb = 0.0;
  double avg_io_mbps = 0.0;
  double avg_network_mbps = 0.0;
  double trust_score = 0.5;
  std::int32_t execution_count = 0;
  std::int32_t anomaly_count = 0;
  std::int64_t first_seen = 0;  // 100-ns ticks since 1970; 0 when never set
  std::int64_t last_seen = 0;   // 100-ns ticks since 1970; 0 when never set
};

// Per-process behaviour signatures, learned from the engine's per-process
// samples: averages over the latest 1000 samples (once 10 are there) and
// the number of runs, a run being a stretch of samples with gaps of less
// than 31 s. The signatures (not the sample windows) are stored in
// che_behavioral_signatures, one row per (machine, name, path), and loaded
// back by the constructor.
//
// Threading: every member may be called from any thread; mutex_ guards both
// maps and the handler. Nothing that could call back into the collector is
// called while mutex_ is held; the queued writes run later on the
// database's writer thread.
class BehavioralSignatureCollector {
 public:
  // Loads the stored signatures through `database` (null: the process-wide
  // facade); without a database it starts empty, silently.
  explicit BehavioralSignatureCollector(
      const kestrune::platform::Clock& clock = kestrune::platform::SystemClock(),
      Database::DbOperationsHandler* database = nullptr);
  BehavioralSignatureCollector(const BehavioralSignatureCollector&) = delete;
  BehavioralSignatureCollector& operator=(const BehavioralSignatureCollector&) = delete;

  // One sample. A name that is empty or longer than 256 bytes is refused
  // with an ERROR line; the figures are clamped (a NaN becomes the upper
  // limit).
  void RecordProcessBehavior(const std::string& process_name, const std::string& executable_path,
                             double cpu_percent, double memory, double io_rate,
                             double network_rate);
  // A copy of every signature, in the map's order.
  std::vector<BehavioralSignature> GetAllSignatures() const;
  // Queues one write per signature (name cut to 100 bytes, path to 200,
  // figures to 6 significant digits) that updates its row or inserts it
  // when missing; does not wait for the writes.
  void SaveToDatabase();
  // Replaces the signature map with the stored rows of this machine.
  void LoadFromDatabase();
  void SetDatabaseHandler(Database::DbOperationsHandler* handler);

 private:
  // The latest clamped values of one process name, never persisted.
  struct SampleWindow {
    std::deque<double> cpu_samples;
    std::deque<double> memory_samples;
    std::deque<double> io_samples;
    std::deque<double> network_samples;
    bool active = false;
    std::int64_t run_start = 0;    // 100-ns ticks since 1970
    std::int64_t last_sample = 0;  // 100-ns ticks since 1970; 0 = none
  };

  const kestrune::platform::Clock& clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, BehavioralSignature> signatures_;  // guarded by mutex_
  std::unordered_map<std::string, SampleWindow> sample_windows_;     // guarded by mutex_
  Database::DbOperationsHandler* db_ = nullptr;                      // guarded by mutex_
};

}  // namespace Kestrune::CHE
