// Linked into the engine test executables that build engines of their own:
// before any test runs, the cloud exchange gets hooks that do nothing, so
// the process-wide exporter those engines feed never builds the
// process-wide engine as a side effect.
#include <memory>

#include "Core/che/cloud_engine_hooks.h"

namespace Kestrune::CHE {
namespace {

class QuietCloudEngineHooks final : public CloudEngineHooks {
 public:
  std::string GetCurrentActivityLabel() override { return "Working"; }
  std::string GetLikelyCauseProcess() override { return ""; }
  void RecordAdviceResult(bool, std::int32_t, bool, const std::string&) override {}
  void RecordCloudResult(bool) override {}
  void RecordCloudConnectivity(bool) override {}
  void RecordRollupFlush(std::int32_t, std::int32_t) override {}
  std::string ExportBehavioralSignatureJson(std::uint64_t) override { return ""; }
  void SetKnownProcesses(std::int32_t,
                         const std::unordered_map<std::int32_t, std::vector<std::string>>&) override {}
};

const bool quiet_cloud_hooks_installed = [] {
  CloudEngineHooks::InstallProcessWide(std::make_unique<QuietCloudEngineHooks>());
  return true;
}();

}  // namespace
}  // namespace Kestrune::CHE
