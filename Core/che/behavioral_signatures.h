#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace Kestrune::Database {
class DbOperationsHandler;
}

namespace Kestrune::CHE {

// What one process usually does.
struct BehavioralSignature {
  std::string process_name;
  std::string executable_path;
  double avg_cpu_usage = 0.0;
  double avg_memory_mb = 0.0;
  double avg_io_rate = 0.0;
  double avg_network_rate = 0.0;
  double trust_score = 0.0;
  std::int32_t execution_count = 0;
  std::int32_t anomaly_count = 0;
  std::int64_t last_seen = 0;  // 100-ns ticks since 1970; 0 when never set
};

// Per-process behaviour signatures. In this form it restores nothing,
// records nothing and saves nothing.
//
// Threading: every member may be called from any thread; mutex_ guards the
// signatures.
class BehavioralSignatureCollector {
 public:
  BehavioralSignatureCollector() = default;
  BehavioralSignatureCollector(const BehavioralSignatureCollector&) = delete;
  BehavioralSignatureCollector& operator=(const BehavioralSignatureCollector&) = delete;

  void RecordProcessBehavior(const std::string& process_name, const std::string& executable_path,
                             double cpu_percent, double memory, double io_rate,
                             double network_rate);
  std::vector<BehavioralSignature> GetAllSignatures() const;
  void SaveToDatabase();
  void SetDatabaseHandler(Database::DbOperationsHandler* handler);

 private:
  mutable std::mutex mutex_;
  std::vector<BehavioralSignature> signatures_;   // guarded by mutex_
  Database::DbOperationsHandler* db_ = nullptr;   // guarded by mutex_
};

}  // namespace Kestrune::CHE
