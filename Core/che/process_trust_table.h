#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

namespace Kestrune::CHE {

// Trust verdicts the engine keeps per process name. Nothing reads it yet.
//
// Threading: every member may be called from any thread; mutex_ guards the
// table.
class ProcessTrustTable {
 public:
  ProcessTrustTable() = default;
  ProcessTrustTable(const ProcessTrustTable&) = delete;
  ProcessTrustTable& operator=(const ProcessTrustTable&) = delete;

  std::size_t Size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, double> trust_;  // guarded by mutex_
};

}  // namespace Kestrune::CHE
