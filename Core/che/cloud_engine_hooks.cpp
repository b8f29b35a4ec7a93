/*
 * Supplies the process-wide hooks through which cloud exchanges read from and report to the
 * analysis engine. By default every hook forwards to the service's engine. A replacement can be
 * installed once, but only before Instance is first called, because Instance fixes its reference
 * on first use. The install state lives in a function-local static guarded by a mutex. The hooks
 * object it owns lives until static destruction.
 */
#include "Core/che/cloud_engine_hooks.h"

#include <mutex>
#include <stdexcept>
#include <utility>

#include "Core/che/che_engine.h"

namespace Kestrune::CHE {
namespace {

// Forwards every call to the engine the service runs; errors reach the
// caller, which decides what the exchange swallows.
class EngineForwardingHooks final : public CloudEngineHooks {
 public:
  // Each call looks up the service's engine afresh rather than holding a reference to it.
  std::string GetCurrentActivityLabel() override {
    return kestrune::service::GetCheEngine().GetCurrentActivityLabel();
  }
  std::string GetLikelyCauseProcess() override {
    return kestrune::service::GetCheEngine().GetLikelyCauseProcess();
  }
  void RecordAdviceResult(bool success, std::int32_t elapsed_ms, bool cache_hit,
                          const std::string& text) override {
    kestrune::service::GetCheEngine().RecordAdviceResult(success, elapsed_ms, cache_hit, text);
  }
  void RecordCloudResult(bool success) override {
    kestrune::service::GetCheEngine().RecordCloudResult(success);
  }
  void RecordCloudConnectivity(bool reachable) override {
    kestrune::service::GetCheEngine().RecordCloudConnectivity(reachable);
  }
  void RecordRollupFlush(std::int32_t states, std::int32_t samples) override {
    kestrune::service::GetCheEngine().RecordRollupFlush(states, samples);
  }
  std::string ExportBehavioralSignatureJson(std::uint64_t limit) override {
    return kestrune::service::GetCheEngine().ExportBehavioralSignatureJson(limit);
  }
  void SetKnownProcesses(
      std::int32_t ttl_s,
      const std::unordered_map<std::int32_t, std::vector<std::string>>& lists) override {
    kestrune::service::GetCheEngine().SetKnownProcesses(ttl_s, lists);
  }
};

struct ProcessWideHooksState {
  std::mutex mutex;
  // Once used is set, Instance has handed out a reference to *hooks. After that,
  // InstallProcessWide refuses, so the object is never replaced.
  bool used = false;                         // guarded by mutex
  std::unique_ptr<CloudEngineHooks> hooks;   // guarded by mutex until used
};

ProcessWideHooksState& HooksInstallState() {
  static ProcessWideHooksState state;
  return state;
}

}  // namespace

CloudEngineHooks& CloudEngineHooks::Instance() {
  // The lambda runs once. If nothing was installed, or an empty pointer was installed, forwarding
  // hooks are created here.
  static CloudEngineHooks& hooks = []() -> CloudEngineHooks& {
    ProcessWideHooksState& state = HooksInstallState();
    std::lock_guard lock(state.mutex);
    state.used = true;
    if (!state.hooks) state.hooks = std::make_unique<EngineForwardingHooks>();
    return *state.hooks;
  }();
  return hooks;
}

void CloudEngineHooks::InstallProcessWide(std::unique_ptr<CloudEngineHooks> hooks) {
  ProcessWideHooksState& state = HooksInstallState();
  std::lock_guard lock(state.mutex);
  // The check refuses a second install, and any install after Instance has run.
  if (state.used || state.hooks) {
    throw std::logic_error("the process-wide cloud engine hooks are already set or in use");
  }
  state.hooks = std::move(hooks);
}

}  // namespace Kestrune::CHE
