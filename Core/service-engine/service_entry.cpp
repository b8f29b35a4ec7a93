#include "Core/service-engine/service_entry.h"

#include <signal.h>

#include <cstddef>
#include <exception>
#include <string>

#include "Core/platform/base/allocator_tuning.h"
#include "Core/platform/base/environment.h"
#include "Core/service-engine/crash_handler.h"
#include "Core/service-engine/service_identity.h"
#include "Core/service-engine/service_manager.h"
#include "Core/shared-utils/logger.h"

namespace kestrune::service {
namespace {

// How long a console start waits for the service to reach RUNNING.
constexpr std::uint32_t kInstallStartTimeoutMs = 30000;

// The allocator arenas the whole process shares. With one per busy thread
// (the default), resident memory kept climbing for hours under process
// churn and HTTP bursts while the live heap stayed near 8 MB; two arenas
// keep it near the live size.
constexpr int kAllocatorArenas = 2;

// From this size a block gets pages of its own, and free space above it at
// the heap's top goes back to the system: the allocator's starting values,
// held there. Left to move, they climbed after the first large buffers
// freed at start-up and kept 7 to 12 MB of freed pages resident at idle.
constexpr std::size_t kAllocatorReturnThreshold = 128 * 1024;

void LogFatal(const std::string& text) {
  Logger::Instance().Log(LogCategory::service_main, LogLevel::FATAL, text);
}

}  // namespace

int RunServiceEntry(Kestrune::ServiceManager::ServiceHooks hooks) {
  // A peer that closes a socket must not end the process; children get the
  // default back when they start.
  ::signal(SIGPIPE, SIG_IGN);
  platform::LimitAllocatorArenas(kAllocatorArenas, platform::SystemEnvironment());
  platform::FixAllocatorReturnThresholds(kAllocatorReturnThreshold, platform::SystemEnvironment());
  try {
    InstallCrashHandlers();
    Kestrune::ServiceManager::SetServiceHooks(std::move(hooks));
    if (Kestrune::ServiceManager::Run(kServiceName) == 0) return 0;

    Kestrune::ServiceManager::Install(kServiceName, kServiceDisplayName, kServiceDescription);
    Kestrune::EnsureServiceRunning(kServiceName, kInstallStartTimeoutMs);
    return 0;
  } catch (const std::exception& error) {
    LogFatal(std::string("\n[FATAL] Application crashed during initialization: ") + error.what());
    LogFatal("[FATAL] Please report this error!");
    return -3;
  } catch (...) {
    LogFatal("\n[FATAL] Application crashed with unknown exception during initialization!");
    LogFatal("[FATAL] This should never happen - please report!");
    return -4;
  }
}

}  // namespace kestrune::service
