#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "Core/che/cloud_engine_hooks.h"

namespace Kestrune::CHE::testing {

// Engine hooks for the cloud clients' tests: the two queries give settable
// answers (or throw) and are counted; every other call is recorded in call
// order, before it throws where an error text is set.
//
// Threading: every member may be called from any thread; mutex_ guards the
// answers and the records.
class RecordingCloudHooks final : public CloudEngineHooks {
 public:
  struct AdviceReport {
    bool success = false;
    std::int32_t elapsed_ms = 0;
    bool cache_hit = false;
    std::string text;

    bool operator==(const AdviceReport&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const AdviceReport& r) {
      return out << "(" << r.success << ", " << r.elapsed_ms << ", " << r.cache_hit << ", \""
                 << r.text << "\")";
    }
  };
  struct RollupFlush {
    std::int32_t states = 0;
    std::int32_t samples = 0;

    bool operator==(const RollupFlush&) const = default;
  };
  struct KnownProcesses {
    std::int32_t ttl_s = 0;
    std::unordered_map<std::int32_t, std::vector<std::string>> lists;
  };

  // The query answers; a non-empty error text makes the query throw
  // std::runtime_error with it.
  void SetActivityLabel(std::string label, std::string error = "");
  void SetCauseProcess(std::string process, std::string error = "");
  // What ExportBehavioralSignatureJson returns, or with a non-empty error
  // text throws as std::runtime_error.
  void SetSignatureJson(std::string json, std::string error = "");
  // A non-empty error text makes SetKnownProcesses throw it as
  // std::runtime_error.
  void SetKnownProcessesError(std::string error);

  std::vector<AdviceReport> AdviceReports() const;
  std::vector<bool> CloudResults() const;
  std::vector<bool> ConnectivityReports() const;
  std::vector<RollupFlush> RollupFlushes() const;
  std::vector<std::uint64_t> SignatureExports() const;  // the limits asked for
  std::vector<KnownProcesses> KnownProcessCalls() const;
  // Every call but SetKnownProcesses, the queries included; for clients that
  // must hand the engine nothing else.
  std::size_t CallsOtherThanKnownProcesses() const;

  std::string GetCurrentActivityLabel() override;
  std::string GetLikelyCauseProcess() override;
  void RecordAdviceResult(bool success, std::int32_t elapsed_ms, bool cache_hit,
                          const std::string& text) override;
  void RecordCloudResult(bool success) override;
  void RecordCloudConnectivity(bool reachable) override;
  void RecordRollupFlush(std::int32_t states, std::int32_t samples) override;
  std::string ExportBehavioralSignatureJson(std::uint64_t limit) override;
  void SetKnownProcesses(
      std::int32_t ttl_s,
      const std::unordered_map<std::int32_t, std::vector<std::string>>& lists) override;

 private:
  mutable std::mutex mutex_;
  std::string label_ = "Working";             // guarded by mutex_
  std::string label_error_;                   // guarded by mutex_
  std::string cause_;                         // guarded by mutex_
  std::string cause_error_;                   // guarded by mutex_
  std::string signature_json_;                // guarded by mutex_
  std::string signature_error_;               // guarded by mutex_
  std::string known_error_;                   // guarded by mutex_
  std::size_t queries_ = 0;                   // guarded by mutex_
  std::vector<AdviceReport> advice_;          // guarded by mutex_
  std::vector<bool> cloud_results_;           // guarded by mutex_
  std::vector<bool> connectivity_;            // guarded by mutex_
  std::vector<RollupFlush> flushes_;          // guarded by mutex_
  std::vector<std::uint64_t> signature_limits_;  // guarded by mutex_
  std::vector<KnownProcesses> known_;         // guarded by mutex_
};

}  // namespace Kestrune::CHE::testing
