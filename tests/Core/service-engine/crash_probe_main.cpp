// A process that installs the service's crash handling, sets up its
// configuration and logging the way the service does, and then crashes as
// its argument says. Built without sanitizers, so that its own handlers see
// the faults.
//
//   null-write, null-read, divide-by-zero, recursion (on a host thread),
//   kill-segv (SIGSEGV sent with kill), abort, terminate (an uncaught
//   std::runtime_error("boom") on the main thread), worker-throw (an
//   exception escaping a host thread), collide (every dump name of the next
//   seconds already taken, then a null write), settings-locked (another
//   thread holds the configuration's lock forever, then a null write),
//   double-fault (two threads write through null at the same moment);
//   "stopping-" before a mode sets the stop flag first.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "Core/platform/base/host_thread.h"
#include "Core/service-engine/crash_handler.h"
#include "Core/service-engine/logging_setup.h"
#include "Core/service-engine/program_data_path.h"
#include "Core/service-engine/service_flags.h"
#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/log_sink.h"
#include "Core/shared-utils/logger.h"

namespace {

namespace fs = std::filesystem;

volatile int* volatile g_null = nullptr;
volatile int g_zero = 0;
volatile int g_dividend = 7;  // 1 / x is folded into compares: keep a real division
volatile bool g_forever = true;

int Recurse(int depth) {
  volatile char frame[128];
  frame[0] = static_cast<char>(depth);
  if (g_forever) return Recurse(depth + 1) + frame[0];
  return frame[0];
}

// Parks the thread that logs the refused configuration update, which holds
// the configuration's lock while it logs.
class ParkingSink final : public LogSink {
 public:
  void OnLogLine(LogCategory, LogLevel, std::string_view text, std::string_view) override {
    if (text.find("Failed to write configuration") == std::string_view::npos) return;
    parked.store(true);
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  std::atomic<bool> parked{false};
};

// Takes every dated dump name from now to a few seconds ahead, so that the
// crash must fall back to the pid-named dump.
void TakeDumpNames() {
  const fs::path folder = kestrune::service::ProgramDataPath(L"Kestrune\\crash-dumps");
  const std::time_t now = std::time(nullptr);
  for (int offset = -1; offset <= 10; ++offset) {
    const std::time_t t = now + offset;
    std::tm local{};
    localtime_r(&t, &local);
    char name[64];
    std::strftime(name, sizeof name, "kestrune_crash_%d%m%Y_%H%M%S.dmp", &local);
    std::FILE* file = std::fopen((folder / name).c_str(), "w");
    if (file != nullptr) std::fclose(file);
  }
}

void Crash(const std::string& mode) {
  if (mode == "null-write") *g_null = 1;
  if (mode == "null-read") std::printf("%d\n", *g_null);
  if (mode == "divide-by-zero") std::printf("%d\n", g_dividend / g_zero);
  if (mode == "recursion") {
    kestrune::platform::StartHostThread([] { std::printf("%d\n", Recurse(0)); }).join();
  }
  if (mode == "kill-segv") ::kill(::getpid(), SIGSEGV);
  if (mode == "abort") std::abort();
  if (mode == "terminate") throw std::runtime_error("boom");
  if (mode == "worker-throw") {
    kestrune::platform::StartHostThread([] { throw std::runtime_error("worker boom"); }).join();
  }
  if (mode == "collide") {
    TakeDumpNames();
    *g_null = 1;
  }
  if (mode == "double-fault") {
    std::atomic<bool> go{false};
    auto fault = [&] {
      while (!go.load()) {
      }
      *g_null = 1;
    };
    std::thread first = kestrune::platform::StartHostThread(fault);
    std::thread second = kestrune::platform::StartHostThread(fault);
    go.store(true);
    first.join();
    second.join();
  }
  if (mode == "settings-locked") {
    static ParkingSink sink;
    Logger::Instance().AttachSink(&sink);
    std::thread([] {
      Kestrune::ConfigManager::Instance().WriteCanonicalConfig({{"BAD\nKEY", "x"}});
    }).detach();
    while (!sink.parked.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    *g_null = 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  kestrune::service::InstallCrashHandlers();

  auto& config = Kestrune::ConfigManager::Instance();
  const fs::path config_folder = kestrune::service::ProgramDataPath(L"Kestrune\\config");
  fs::create_directories(config_folder);
  config.Initialize(config_folder);
  kestrune::service::ApplyLoggingSettings(config.GetSettings());

  const std::string stopping = "stopping-";
  if (mode.starts_with(stopping)) {
    kestrune::service::ProcessServiceFlags().stop.store(true);
    mode = mode.substr(stopping.size());
  }
  Crash(mode);
  std::fprintf(stderr, "unknown mode or no crash: %s\n", mode.c_str());
  return 2;
}
