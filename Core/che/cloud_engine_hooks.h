#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace Kestrune::CHE {

// The engine operations the cloud exchange calls: the activity label and
// the cause process for advice, the exchange reports for the cloud
// statistics, the signature export for the upload and the known-process
// lists of the priors. The process-wide hooks forward to the process-wide
// engine, resolved at call time (never while constructing), so the cloud
// pieces can be built from the engine's own constructor.
//
// Threading: the forwarding hooks are as thread-safe as the engine's own
// operations; an installed replacement states its own contract.
class CloudEngineHooks {
 public:
  virtual ~CloudEngineHooks() = default;

  virtual std::string GetCurrentActivityLabel() = 0;
  virtual std::string GetLikelyCauseProcess() = 0;
  virtual void RecordAdviceResult(bool success, std::int32_t elapsed_ms, bool cache_hit,
                                  const std::string& text) = 0;
  virtual void RecordCloudResult(bool success) = 0;
  virtual void RecordCloudConnectivity(bool reachable) = 0;
  virtual void RecordRollupFlush(std::int32_t states, std::int32_t samples) = 0;
  virtual std::string ExportBehavioralSignatureJson(std::uint64_t limit) = 0;
  virtual void SetKnownProcesses(
      std::int32_t ttl_s, const std::unordered_map<std::int32_t, std::vector<std::string>>& lists) = 0;

  // The installed hooks, or the ones that forward to the process-wide engine.
  static CloudEngineHooks& Instance();

  // Replaces the process-wide hooks. Throws std::logic_error when called a
  // second time or after Instance() was first used.
  static void InstallProcessWide(std::unique_ptr<CloudEngineHooks> hooks);
};

}  // namespace Kestrune::CHE
