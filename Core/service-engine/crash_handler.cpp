#include "Core/service-engine/crash_handler.h"

#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>

#include "Core/platform/crash/bounded_call.h"
#include "Core/platform/crash/crash_dump_writer.h"
#include "Core/platform/crash/crash_io.h"
#include "Core/platform/crash/crash_signals.h"
#include "Core/platform/crash/crash_time.h"
#include "Core/platform/files/data_folders.h"
#include "Core/platform/base/event_log_sink.h"
#include "Core/platform/base/host_thread.h"
#include "Core/platform/base/process.h"
#include "Core/service-engine/program_data_path.h"
#include "Core/service-engine/service_flags.h"
#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/logger.h"

namespace kestrune::service {

namespace platform = kestrune::platform;

namespace {

constexpr std::size_t kDefaultThreadStackBytes = 8 * 1024 * 1024;
constexpr int kMaxFrames = 64;
constexpr std::size_t kPathCapacity = 4096;
// How long a crash handler waits for a call that may need a lock the
// crashed thread holds.
constexpr auto kCrashCallLimit = std::chrono::milliseconds(100);

constexpr int kTerminateExitCode = 4;
constexpr int kAbortExitCode = 3;

constexpr const char* kCrashLogName = "kestrune_crash.log";
constexpr const char* kCrashEventSource = "Kestrune";

// A path in a fixed buffer, written at start and read by the handlers.
struct PathBuffer {
  char text[kPathCapacity] = {};

  void Set(std::string_view path) {
    const std::size_t n = path.size() < kPathCapacity - 1 ? path.size() : kPathCapacity - 1;
    std::memcpy(text, path.data(), n);
    text[n] = '\0';
  }
  bool empty() const { return text[0] == '\0'; }
};

PathBuffer g_crash_dump_folder;  // the filter's folder
PathBuffer g_full_dump_folder;   // WriteFullMinidump's folder
PathBuffer g_executable_folder;  // with a trailing "/"
pthread_t g_main_thread{};
std::atomic<bool> g_main_thread_known{false};

// The thread that is reporting a crash (its kernel id; 0 while none is).
// One latch for the fault filter, the terminate handler and the SIGABRT
// handler together, so that two threads crashing at once can never wait for
// each other: the second one always finds the first one's id.
std::atomic<int> g_reporter{0};

// Reports run one at a time, so their buffers can be static (a crash
// handler's alternate stack is small).
platform::CrashText g_text;
platform::CrashText g_path;
platform::CrashText g_scratch;
PathBuffer g_crash_log;
PathBuffer g_log_folder;
void* g_frames[kMaxFrames];

enum class Claim { kFirst, kSameThread, kOtherThread };

Claim ClaimReport() {
  const int self = platform::CurrentThreadId();
  int expected = 0;
  if (g_reporter.compare_exchange_strong(expected, self)) return Claim::kFirst;
  return expected == self ? Claim::kSameThread : Claim::kOtherThread;
}

bool IsStopping() { return ProcessServiceFlags().IsStopping(); }

platform::CrashTime LocalNow() {
  auto refresh = [] { platform::CacheLocalTimeOffset(); };
  platform::RunBounded(refresh, kCrashCallLimit);
  return platform::CrashLocalNow();
}

// "[dd.mm.yyyy HH:MM:SS.mmm]", the stamp the logger strips again.
void AppendStamp(platform::CrashText& text, const platform::CrashTime& t) {
  text.Append('[').AppendPadded(t.day, 2).Append('.').AppendPadded(t.month, 2).Append('.');
  text.AppendPadded(t.year, 4).Append(' ').AppendPadded(t.hour, 2).Append(':');
  text.AppendPadded(t.minute, 2).Append(':').AppendPadded(t.second, 2).Append('.');
  text.AppendPadded(t.millisecond, 3).Append(']');
}

// folder + "/kestrune_crash_DDMMYYYY_HHMMSS" + suffix + ".dmp" into g_path.
void BuildDumpPath(const char* folder, const platform::CrashTime& t, std::string_view suffix) {
  g_path.Clear();
  g_path.Append(folder);
  if (g_path.size() > 0 && g_path.view().back() != '/') g_path.Append('/');
  g_path.Append("kestrune_crash_").AppendPadded(t.day, 2).AppendPadded(t.month, 2);
  g_path.AppendPadded(t.year, 4).Append('_').AppendPadded(t.hour, 2).AppendPadded(t.minute, 2);
  g_path.AppendPadded(t.second, 2);
  if (!suffix.empty()) g_path.Append('_').Append(suffix);
  g_path.Append(".dmp");
}

// Opens the dump under its dated name, or else under the pid-named one. On
// success g_path holds the path that was opened.
int OpenDump(const char* folder, const platform::CrashTime& t, std::string_view reason) {
  platform::CreateFolderChain(folder);
  BuildDumpPath(folder, t, reason);
  int fd = platform::OpenCrashFile(g_path.c_str(), /*exclusive=*/true);
  if (fd >= 0) return fd;
  g_scratch.Clear();
  g_scratch.AppendDecimal(static_cast<std::uint64_t>(::getpid()));
  BuildDumpPath(folder, t, g_scratch.view());
  return platform::OpenCrashFile(g_path.c_str(), /*exclusive=*/false);
}

const char* DumpFolderOr(const PathBuffer& preferred) {
  return preferred.empty() ? g_executable_folder.text : preferred.text;
}

std::string_view ExceptionText(std::uint32_t code) {
  switch (code) {
    case platform::kExceptionAccessViolation:
      return " (ACCESS VIOLATION - Memory access error)";
    case platform::kExceptionIntDivideByZero:
      return " (DIVIDE BY ZERO)";
    case platform::kExceptionStackOverflow:
      return " (STACK OVERFLOW)";
    default:
      return " (Unknown exception type)";
  }
}

// Chooses the crash log for one record: the logger's folder when it writes
// files, else `fallback_folder` when LOG_TO_FILES is on (or the settings
// cannot be read); nothing otherwise. The chosen path is left in
// g_crash_log.
bool ChooseCrashLog(const char* fallback_folder) {
  bool file_logging = false;
  g_log_folder.Set("");
  auto ask_logger = [&] {
    Logger& logger = Logger::Instance();
    file_logging = logger.IsFileLoggingEnabled();
    if (file_logging) g_log_folder.Set(logger.GetLogDirectory().string());
  };
  const char* folder = nullptr;
  if (platform::RunBounded(ask_logger, kCrashCallLimit) && file_logging) {
    folder = g_log_folder.text;
  } else {
    bool log_to_files = true;  // a read that cannot run counts as true
    auto read_settings = [&] {
      log_to_files = Kestrune::ConfigManager::Instance().GetSettings().logToFiles;
    };
    if (!platform::RunBounded(read_settings, kCrashCallLimit)) log_to_files = true;
    if (!log_to_files) return false;
    folder = fallback_folder;
  }
  if (folder == nullptr || folder[0] == '\0') return false;
  g_scratch.Clear();
  g_scratch.Append(folder);
  if (g_scratch.view().back() != '/') g_scratch.Append('/');
  g_scratch.Append(kCrashLogName);
  g_crash_log.Set(g_scratch.view());
  return true;
}

void AppendToCrashLog(std::string_view first, std::string_view second) {
  const int fd = platform::OpenForAppend(g_crash_log.text);
  if (fd < 0) return;
  platform::WriteFully(fd, first);
  platform::WriteFully(fd, second);
  ::close(fd);
}

void LogBounded(LogLevel level, std::string_view text) {
  auto log = [&] {
    try {
      Logger::Instance().Log(LogCategory::service_main, level, text);
    } catch (...) {
      std::string retry = "\n[CRASH] ";
      retry += text;
      Logger::Instance().Log(LogCategory::service_main, level, retry);
    }
  };
  platform::RunBounded(log, kCrashCallLimit);
}

void ReportEventBounded(std::string_view text) {
  auto report = [&] {
    platform::SystemEventLogSink().Report(kCrashEventSource, platform::EventLogType::kError, text);
  };
  platform::RunBounded(report, kCrashCallLimit);
}

// The reason word of a full dump as narrow text ("_" for anything that is
// not printable ASCII).
void NarrowReason(const wchar_t* reason, char* out, std::size_t capacity) {
  std::size_t n = 0;
  for (; reason != nullptr && reason[n] != L'\0' && n + 1 < capacity; ++n) {
    const wchar_t c = reason[n];
    out[n] = (c > 0x20 && c < 0x7f && c != L'/') ? static_cast<char>(c) : '_';
  }
  out[n] = '\0';
}

}  // namespace

void SetCrashDumpFolder(const std::filesystem::path& folder) { g_crash_dump_folder.Set(folder.string()); }

void InstallCrashProtection() {
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) == 0) {
    ::pthread_attr_setstacksize(&attributes, kDefaultThreadStackBytes);
    ::pthread_setattr_default_np(&attributes);
    ::pthread_attr_destroy(&attributes);
  }
  platform::PrepareThreadForCrashHandling();
  platform::InstallBoundedCallSignal();
  platform::CacheLocalTimeOffset();
  g_main_thread = ::pthread_self();
  g_main_thread_known.store(true);

  if (const auto executable = platform::ExecutablePath()) {
    std::string folder = executable->parent_path().string();
    if (folder.empty() || folder.back() != '/') folder += '/';
    g_executable_folder.Set(folder);
  }
  if (const auto root = platform::ProgramDataFolder()) {
    g_full_dump_folder.Set((*root / platform::kProductFolderName / "crash-dumps").string());
  }

  // Loads the unwinder now, not inside the first crash.
  void* frames[4];
  ::backtrace(frames, 4);

  const std::string_view notes =
      "[CRASH_HANDLER] Enhanced crash protection installed\n"
      "[CRASH_HANDLER] Stack size increased to 8MB\n"
      "[CRASH_HANDLER] Heap corruption detection enabled\n";
  platform::WriteFully(STDERR_FILENO, notes);
}

void InstallCrashHandlers() {
  InstallCrashProtection();
  platform::InstallFaultSignalHandler(KestruneUnhandledExceptionFilter);
  std::set_terminate(KestruneTerminateHandler);
  struct sigaction action{};
  action.sa_handler = SigAbortHandler;
  action.sa_flags = SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGABRT, &action, nullptr);
  try {
    const std::filesystem::path data = ProgramDataPath(L"Kestrune");
    const std::filesystem::path dumps = ProgramDataPath(L"Kestrune\\crash-dumps");
    std::error_code ec;
    platform::CreateFolders(data, data, ec);
    platform::CreateFolders(dumps, data, ec);
    SetCrashDumpFolder(dumps);
    SetLogDirectory(data);
  } catch (...) {
    // The process goes on without the folders; the handlers fall back to
    // the executable's folder.
  }
}

void KestruneUnhandledExceptionFilter(int signal_number, siginfo_t* info, void* ucontext) {
  if (IsStopping()) {
    platform::RaiseWithDefaultAction(signal_number);
    return;
  }
  const Claim claim = ClaimReport();
  if (claim == Claim::kSameThread) {
    // A fault inside a report of this thread: no second report.
    platform::RaiseWithDefaultAction(signal_number);
    return;
  }
  if (claim == Claim::kOtherThread) platform::SleepForever();

  const int frame_count = ::backtrace(g_frames, kMaxFrames);
  const platform::FaultDescription fault = platform::DescribeFault(signal_number, info, ucontext);
  const platform::CrashTime now = LocalNow();

  g_text.Clear();
  AppendStamp(g_text, now);
  g_text.Append(" FATAL CRASH DETECTED!\n");

  // 1. The dump.
  const char* dump_folder = DumpFolderOr(g_crash_dump_folder);
  const int fd = OpenDump(dump_folder, now, "");
  if (fd >= 0) {
    g_scratch.Clear();
    g_scratch.Append("exception 0x").AppendHexLower(fault.exception_code);
    platform::CrashDumpContent content;
    content.kind = platform::CrashDumpKind::kException;
    content.reason = g_scratch.c_str();
    content.info = info;
    content.ucontext = ucontext;
    content.frames = g_frames;
    content.frame_count = frame_count;
    const bool written = platform::WriteCrashDump(fd, content);
    ::close(fd);
    if (written) g_text.Append("Crash dump created: ").Append(g_path.view()).Append('\n');
  }

  // 2. The crash text.
  g_text.Append("Exception code: 0x").AppendHexLower(fault.exception_code);
  g_text.Append(ExceptionText(fault.exception_code));
  if (fault.exception_code == platform::kExceptionAccessViolation && fault.has_access_info) {
    g_text.Append("\n  ").Append(fault.is_write ? "Write" : "Read").Append(" at address: 0x");
    g_text.AppendHexLower(fault.fault_address);
  }
  g_text.Append("\nException at address: 0x").AppendHexUpper(fault.exception_address, 16);
  g_text.Append("\n\n=== STACK TRACE ===\n");
  for (int i = 0; i < frame_count; ++i) {
    g_text.Append("Frame ").AppendHexLower(static_cast<std::uint64_t>(i)).Append(": 0x");
    g_text.AppendHexUpper(reinterpret_cast<std::uintptr_t>(g_frames[i]), 16).Append('\n');
  }

  // 3. The crash log, 4. the logger, 5. the event log: the calls that may
  // need locks come last, each bounded.
  if (ChooseCrashLog(dump_folder)) AppendToCrashLog(g_text.view(), "\n");
  LogBounded(LogLevel::ERROR, g_text.view());
  ReportEventBounded(g_text.view());

  platform::RaiseWithDefaultAction(signal_number);
}

void KestruneTerminateHandler() {
  if (!g_main_thread_known.load() || !::pthread_equal(::pthread_self(), g_main_thread)) {
    // Only the thread that runs main reports a terminate; elsewhere it is
    // an abort, as the runtime's default would make it.
    std::abort();
  }
  if (IsStopping()) ::_exit(kTerminateExitCode);
  if (ClaimReport() == Claim::kOtherThread) platform::SleepForever();

  platform::CrashText& line = g_text;
  line.Clear();
  AppendStamp(line, LocalNow());
  line.Append(" TERMINATE HANDLER CALLED - Unhandled C++ exception!\n");

  if (ChooseCrashLog(g_executable_folder.text)) {
    platform::CrashText& detail = g_scratch;
    detail.Clear();
    if (std::exception_ptr in_flight = std::current_exception()) {
      auto classify = [&] {
        try {
          std::rethrow_exception(in_flight);
        } catch (const std::exception& error) {
          detail.Append("Exception: ").Append(error.what()).Append('\n');
        } catch (...) {
          detail.Append("Unknown exception type\n");
        }
      };
      if (!platform::RunBounded(classify, kCrashCallLimit)) detail.Clear();
    }
    AppendToCrashLog(line.view(), detail.view());
  }
  LogBounded(LogLevel::ERROR, line.view());
  WriteFullMinidump(L"terminate");
  ::_exit(kTerminateExitCode);
}

void SigAbortHandler(int) {
  const Claim claim = ClaimReport();
  if (claim == Claim::kSameThread) return;
  if (claim == Claim::kOtherThread) platform::SleepForever();
  if (IsStopping()) ::_exit(kAbortExitCode);

  LogBounded(LogLevel::FATAL, "[ABORT] SIGABRT intercepted; generating minidump before exit");
  WriteFullMinidump(L"abort");
  ::_exit(kAbortExitCode);
}

void WriteFullMinidump(const wchar_t* reason) noexcept {
  const char* folder = DumpFolderOr(g_full_dump_folder);
  if (folder[0] == '\0') return;
  char reason_text[64];
  NarrowReason(reason, reason_text, sizeof reason_text);
  const int fd = OpenDump(folder, LocalNow(), reason_text);
  if (fd < 0) return;
  void* frames[kMaxFrames];
  const int frame_count = ::backtrace(frames, kMaxFrames);
  platform::CrashDumpContent content;
  content.kind = platform::CrashDumpKind::kFull;
  content.reason = reason_text[0] != '\0' ? reason_text : "full";
  content.frames = frames;
  content.frame_count = frame_count;
  platform::WriteCrashDump(fd, content);
  ::close(fd);
}

}  // namespace kestrune::service
