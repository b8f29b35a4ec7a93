#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace Kestrune::CHE {

// Default trust scores of well-known process names: trusted system and
// browser processes, and suspicious miners. Nothing reads it to seed or
// bound a signature's trust score.
//
// Threading: every member may be called from any thread; mutex_ guards both
// maps.
class ProcessTrustTable {
 public:
  // Fills the table (InitializeTrustTable).
  ProcessTrustTable();
  ProcessTrustTable(const ProcessTrustTable&) = delete;
  ProcessTrustTable& operator=(const ProcessTrustTable&) = delete;

  // Clears both maps and fills them with the built-in scores.
  void InitializeTrustTable();
  // Names in both maps together.
  std::size_t Size() const;
  // The default score of a name (exact, case kept), from either map.
  std::optional<double> TrustedScore(const std::string& process_name) const;
  std::optional<double> SuspiciousScore(const std::string& process_name) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, double> trusted_;     // guarded by mutex_
  std::unordered_map<std::string, double> suspicious_;  // guarded by mutex_
};

}  // namespace Kestrune::CHE
